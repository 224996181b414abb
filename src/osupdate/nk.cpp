// OS image writer: the loaded image from block 6 on, bad blocks skipped, then slot 3 of the TOC.
#include "common/common.h"
#include "osupdate/osupdate.h"
#include "toc/toc.h"

namespace {

const DWORD NK_IMAGE_VERSION = 1;
const DWORD NK_IMAGE_TYPE = 8;

// Every block of the longest image the buffer holds: the first OS block and its following ones.
const DWORD NK_MAX_BLOCKS = 1 + NK_FOLLOWING_BLOCKS(IMAGE_BUFFER_SIZE);

// The blocks the image goes to, in order, all found before the first erase.
struct NKBlocks {
  DWORD dwCount;
  DWORD dwBlock[NK_MAX_BLOCKS];
};

enum NKBlockState { NK_BLOCK_GOOD, NK_BLOCK_SKIPPED, NK_BLOCK_NONE, NK_BLOCK_UNKNOWN };

// The driver tells no chip size, and past the chip's end every call is refused: a block whose
// first page cannot be read either is one no block write gets past, so the search ends there.
// A refused query of a block that is there tells nothing: taking it for good could put the
// image into a block the boot loader skips when it reads the chip.
NKBlockState QueryBlock(HANDLE hFlash, DWORD block) {
  DWORD status = 0;
  if (NandGetBlockStatus(hFlash, block, &status))
    return (status & (BLOCK_STATUS_BAD | BLOCK_STATUS_RESERVED)) != 0 ? NK_BLOCK_SKIPPED : NK_BLOCK_GOOD;
  return NandReadPage(hFlash, block * PAGES_PER_BLOCK, NULL, NULL) ? NK_BLOCK_UNKNOWN : NK_BLOCK_NONE;
}

// An image that does not fit, or a block whose status is unknown, must be refused before the
// old image is erased.
bool FindNKBlocks(HANDLE hFlash, DWORD needed, NKBlocks& blocks) {
  blocks.dwCount = 0;
  for (DWORD block = NK_FIRST_BLOCK; blocks.dwCount < needed && block < NAND_BLOCK_LIMIT; ++block) {
    const NKBlockState state = QueryBlock(hFlash, block);
    if (state == NK_BLOCK_UNKNOWN) {
      DbgLog(TEXT("[TeskShell] WriteNK: NandGetBlockStatus %d block fail. So nothing is written \r\n"), block);
      return false;
    }
    if (state == NK_BLOCK_NONE) break;
    if (state == NK_BLOCK_GOOD) blocks.dwBlock[blocks.dwCount++] = block;
  }
  if (blocks.dwCount == needed) return true;
  DbgLog(TEXT("[TeskShell] WriteNK: only %d good blocks from block %d, the image needs %d \r\n"),
         blocks.dwCount, NK_FIRST_BLOCK, needed);
  return false;
}

// The blocks between two found ones are those the search found skipped.
void LogSkippedBlocks(DWORD from, DWORD to) {
  for (DWORD block = from; block < to; ++block)
    DbgLog(TEXT("[TeskShell] WriteNK: %d block is bad block. So skip it \r\n"), block);
}

BOOL EraseBlock(HANDLE hFlash, DWORD block) {
  if (!NandEraseBlock(hFlash, block)) {
    DbgLog(TEXT("[TeskShell] WriteNK: NandEraseBlock fail \r\n"));
    return 0;
  }
  return 1;
}

// Page 0 from firstPage when given, then `bytes` of the image, the rest of the block erased.
BOOL WriteImageBlock(HANDLE hFlash, DWORD block, const BYTE* firstPage, const BYTE* data, DWORD bytes,
                     const BYTE* sectorInfo) {
  DbgLog(TEXT("NandWriteBlock: %d block \r\n"), block);
  if (!NandWriteImageBlock(hFlash, block, firstPage, data, bytes, sectorInfo)) {
    DbgLog(TEXT("[TeskShell] WriteNK: NandWriteBlock fail \r\n"));
    return 0;
  }
  return 1;
}

BOOL ReadBlock(HANDLE hFlash, DWORD block, BYTE* data, BYTE* sectorInfo) {
  if (!NandReadBlock(hFlash, block, data, sectorInfo)) {
    DbgLog(TEXT("[TeskShell] WriteNK: NandReadBlock fail \r\n"));
    return 0;
  }
  return 1;
}

// The pages go to the driver straight from the image; work only holds the first block as read.
BOOL WriteNKBlocks(HANDLE hFlash, const BYTE* image, BYTE* sectorInfo, BYTE* work, DWORD imageLength,
                   const NKBlocks& blocks) {
  // First OS block: page 0 goes back as it was, pages 1-63 take the image's first 0x1F800 bytes.
  DWORD block = blocks.dwBlock[0];
  LogSkippedBlocks(NK_FIRST_BLOCK, block);
  if (!ReadBlock(hFlash, block, work, sectorInfo) || !EraseBlock(hFlash, block)) return 0;
  if (!WriteImageBlock(hFlash, block, work, image, NK_FIRST_BLOCK_BYTES, sectorInfo)) return 0;

  DbgLog(TEXT("[TeskShell] WriteNK NumBlocks %d block from %d block \r\n"), blocks.dwCount - 1, block + 1);
  DWORD position = NK_FIRST_BLOCK_BYTES;
  DWORD remaining = imageLength > NK_FIRST_BLOCK_BYTES ? imageLength - NK_FIRST_BLOCK_BYTES : 0;
  for (DWORD i = 1; i < blocks.dwCount; ++i) {
    LogSkippedBlocks(block + 1, blocks.dwBlock[i]);
    block = blocks.dwBlock[i];
    if (!ReadBlock(hFlash, block, NULL, sectorInfo) || !EraseBlock(hFlash, block)) return 0;
    const DWORD piece = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
    if (!WriteImageBlock(hFlash, block, NULL, image + position, piece, sectorInfo)) return 0;
    position += piece;
    remaining -= piece;
  }
  return 1;
}

// Without a TOC that names it the new image is not what the device boots: not a success.
BOOL RecordNKImage(HANDLE hFlash, DWORD imageStart, DWORD imageLength, DWORD launchAddress) {
  ImageDescriptor& nk = g_State.g_TOC.id[NK_SLOT];
  nk.dwVersion = NK_IMAGE_VERSION;
  nk.dwSignature = IMAGE_RAM_SIG;
  nk.dwImageType = NK_IMAGE_TYPE;
  nk.dwLoadAddress = imageStart;
  nk.dwJumpAddress = launchAddress;
  nk.dwStoreOffset = 0;
  nk.dwTtlSectors = imageLength / PAGE_SIZE + (imageLength % PAGE_SIZE != 0 ? 1 : 0);

  const BOOL written = TOC_Write(hFlash);
  if (!written) DbgLog(TEXT("[TeskShell] WriteNK: TOC_Write fail, the new image is not recorded \r\n"));
  (void)TOC_Read(hFlash);
  TOC_Print();
  return written;
}

BOOL WriteNKWithWork(HANDLE hFlash, BYTE* image, BYTE* sectorInfo, DWORD imageStart, DWORD imageLength,
                     DWORD launchAddress) {
  BYTE* work = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, BLOCK_SIZE));
  if (work == NULL) {
    DbgLog(TEXT("[TeskShell] WriteNK malloc fail \r\n"));
    return 0;
  }
  SetNKFlag(hFlash, 1);
  NKBlocks blocks;
  const BOOL result = FindNKBlocks(hFlash, 1 + NKFollowingBlocks(imageLength), blocks) &&
                      WriteNKBlocks(hFlash, image, sectorInfo, work, imageLength, blocks) &&
                      RecordNKImage(hFlash, imageStart, imageLength, launchAddress);
  LocalFree(work);
  return result;
}

}  // namespace

BOOL WriteNK(HANDLE hFlash, BYTE* image, BYTE* sectorInfo, DWORD imageStart, DWORD imageLength,
             DWORD launchAddress) {
  DbgLog(TEXT("[TeskShell] WriteNK ++ ImageStart:0x%X ImageLen:0x%X \r\n"), imageStart, imageLength);
  BOOL result = 0;
  if (imageLength > IMAGE_BUFFER_SIZE)  // the image is read from the buffer, never past it
    DbgLog(TEXT("[TeskShell] WriteNK: ImageLen 0x%X is larger than the image buffer \r\n"), imageLength);
  else
    result = WriteNKWithWork(hFlash, image, sectorInfo, imageStart, imageLength, launchAddress);
  SetNKFlag(hFlash, 0);
  DbgLog(TEXT("[TeskShell] WriteNK -- \r\n"));
  return result;
}
