// OS image writer: the loaded image from block 6 on, bad blocks skipped, then slot 3 of the TOC.
#include <cstring>

#include "common/common.h"
#include "osupdate/osupdate.h"
#include "toc/toc.h"

namespace {

constexpr DWORD NK_IMAGE_VERSION = 1;
constexpr DWORD NK_IMAGE_TYPE = 8;

bool IsSkippedBlock(HANDLE hFlash, DWORD block) {
  DWORD status = 0;  // a status that cannot be read leaves the block counted as good
  (void)NandGetBlockStatus(hFlash, block, &status);
  return (status & (BLOCK_STATUS_BAD | BLOCK_STATUS_RESERVED)) != 0;
}

// The first block from `block` on that is not skipped; NAND_BLOCK_LIMIT when none is left. The
// end of the chip shows as a failed transfer of the block returned.
DWORD NextGoodBlock(HANDLE hFlash, DWORD block) {
  for (; block < NAND_BLOCK_LIMIT; ++block) {
    if (!IsSkippedBlock(hFlash, block)) return block;
    DbgLog(u"[TeskShell] WriteNK: %d block is bad block. So skip it \r\n", block);
  }
  DbgLog(u"[TeskShell] WriteNK: no good block left \r\n");
  return NAND_BLOCK_LIMIT;
}

BOOL EraseBlock(HANDLE hFlash, DWORD block) {
  if (!NandEraseBlock(hFlash, block)) {
    DbgLog(u"[TeskShell] WriteNK: NandEraseBlock fail \r\n");
    return 0;
  }
  return 1;
}

BOOL WriteBlockFromWork(HANDLE hFlash, DWORD block, BYTE* work, const BYTE* sectorInfo) {
  DbgLog(u"NandWriteBlock: %d block \r\n", block);
  if (!NandWriteBlock(hFlash, block, work, sectorInfo)) {
    DbgLog(u"[TeskShell] WriteNK: NandWriteBlock fail \r\n");
    return 0;
  }
  return 1;
}

BOOL ReadBlock(HANDLE hFlash, DWORD block, BYTE* data, BYTE* sectorInfo) {
  if (!NandReadBlock(hFlash, block, data, sectorInfo)) {
    DbgLog(u"[TeskShell] WriteNK: NandReadBlock fail \r\n");
    return 0;
  }
  return 1;
}

BOOL WriteNKBlocks(HANDLE hFlash, const BYTE* image, BYTE* sectorInfo, BYTE* work, DWORD imageLength) {
  // First OS block: page 0 goes back as it was, pages 1-63 take the image's first 0x1F800 bytes.
  DWORD block = NextGoodBlock(hFlash, NK_FIRST_BLOCK);
  if (block == NAND_BLOCK_LIMIT || !ReadBlock(hFlash, block, work, sectorInfo) ||
      !EraseBlock(hFlash, block))
    return 0;
  std::memcpy(work + PAGE_SIZE, image, NK_FIRST_BLOCK_BYTES);
  if (!WriteBlockFromWork(hFlash, block, work, sectorInfo)) return 0;

  const DWORD blocks = NKFollowingBlocks(imageLength);
  DbgLog(u"[TeskShell] WriteNK NumBlocks %d block from %d block \r\n", blocks, block + 1);
  DWORD position = NK_FIRST_BLOCK_BYTES;
  DWORD remaining = imageLength > NK_FIRST_BLOCK_BYTES ? imageLength - NK_FIRST_BLOCK_BYTES : 0;
  for (DWORD written = 0; written < blocks; ++written) {
    block = NextGoodBlock(hFlash, block + 1);
    if (block == NAND_BLOCK_LIMIT || !ReadBlock(hFlash, block, nullptr, sectorInfo) ||
        !EraseBlock(hFlash, block))
      return 0;
    const DWORD piece = remaining < BLOCK_SIZE ? remaining : BLOCK_SIZE;
    std::memcpy(work, image + position, piece);
    std::memset(work + piece, 0xFF, BLOCK_SIZE - piece);
    if (!WriteBlockFromWork(hFlash, block, work, sectorInfo)) return 0;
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
  if (!written) DbgLog(u"[TeskShell] WriteNK: TOC_Write fail, the new image is not recorded \r\n");
  (void)TOC_Read(hFlash);
  TOC_Print();
  return written;
}

}  // namespace

DWORD NKFollowingBlocks(DWORD imageLength) {
  const DWORD rest = imageLength > NK_FIRST_BLOCK_BYTES ? imageLength - NK_FIRST_BLOCK_BYTES : 0;
  const DWORD blocks = rest / BLOCK_SIZE + (rest % BLOCK_SIZE != 0 ? 1 : 0);
  return blocks == 0 ? 1 : blocks;
}

BOOL WriteNK(HANDLE hFlash, BYTE* image, BYTE* sectorInfo, DWORD imageStart, DWORD imageLength,
             DWORD launchAddress) {
  DbgLog(u"[TeskShell] WriteNK ++ ImageStart:0x%X ImageLen:0x%X \r\n", imageStart, imageLength);
  BOOL result = 0;
  BYTE* work = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, BLOCK_SIZE));
  if (work == nullptr) {
    DbgLog(u"[TeskShell] WriteNK malloc fail \r\n");
  } else {
    SetNKFlag(hFlash, 1);
    result = WriteNKBlocks(hFlash, image, sectorInfo, work, imageLength) &&
             RecordNKImage(hFlash, imageStart, imageLength, launchAddress);
    LocalFree(work);
  }
  SetNKFlag(hFlash, 0);
  DbgLog(u"[TeskShell] WriteNK -- \r\n");
  return result;
}
