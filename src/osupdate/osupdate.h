// The system image update (OSUPDATE): finds the update files on the flash disk, checks the OS
// image trailer and the boot loader's check value, loads the BIN records into RAM and writes the
// boot loader and the OS image into raw NAND. Every operation returns 1 on success and 0 on
// failure, having logged why.
#pragma once

#include "flash/flash.h"
#include "platform/platform.h"

// ---- names and patterns of the update ----------------------------------------------------

const WCHAR MEDIA_ROOT[] = TEXT("flashdisk");
const WCHAR UPDATE_FOLDER_NAME[] = TEXT("\\R718C-Update");
const WCHAR NK_IMAGE_PATTERN[] = TEXT("\\R7nk_*.bin");
const WCHAR EBOOT_IMAGE_PATTERN[] = TEXT("\\R7boot_*.nb0");
const WCHAR CRC_EXTENSION[] = TEXT(".crc");
const WCHAR FIRMWARE_SOUND[] = TEXT("\\windows\\firmware.wav");

const DWORD MEDIA_FLASHDISK = 1;
const DWORD MEDIA_PROBES = 29;
const DWORD MEDIA_PROBE_WAIT_MS = 100;
const SIZE_T VERSION_KEY_LEN = 6;  // characters after the first '_' that order the files

// ---- sizes and addresses -----------------------------------------------------------------

const DWORD IMAGE_BUFFER_SIZE = 0x2AE0000;  // RAM buffer of one update, both images
const DWORD IMAGE_RAM_BASE = 0x80020000;    // RAM address of buffer byte 0
const DWORD BIN_READ_PIECE = 0x20000;       // largest single file read of the BIN loader
const DWORD CRC_PIECE_SIZE = 32768;         // the check value is chained over these pieces
const DWORD CRC_MIN_IMAGE_SIZE = 5;         // smaller boot loader files are refused
const DWORD EBOOT_IMAGE_BYTES = STEPLOADER_SIZE + (EBOOT_BLOCKS - 1) * BLOCK_SIZE;
C_ASSERT(EBOOT_IMAGE_BYTES == 540672);
const DWORD NK_FIRST_BLOCK_BYTES = BLOCK_SIZE - PAGE_SIZE;  // pages 1-63 of the first OS block
C_ASSERT(NK_FIRST_BLOCK_BYTES == 0x1F800);
// Page numbers are 32-bit: a block number from here on would wrap onto block 0.
const DWORD NAND_BLOCK_LIMIT = 0xFFFFFFFFu / PAGES_PER_BLOCK + 1;

// ---- records of the update files ---------------------------------------------------------

// BIN file: the signature, image start and image length, then records up to the terminating one.
const BYTE BIN_SIGNATURE[7] = {'B', '0', '0', '0', 'F', 'F', '\n'};
const DWORD BIN_HEADER_SIZE = sizeof(BIN_SIGNATURE) + 8;

struct BinRecord {
  DWORD dwAddress;   // RAM address of the first data byte; 0 with dwChecksum 0 ends the image
  DWORD dwLength;    // data bytes that follow; the launch address in the terminating record
  DWORD dwChecksum;  // 32-bit sum of the data bytes
};
C_ASSERT(sizeof(BinRecord) == 12);

// The last 30 bytes of an OS image file.
struct ImageSignature {
  char Company[4];
  char Separator1;
  char Product[10];  // zero-ended when shorter than the field
  char Separator2;
  char Version[6];
  char Separator3;
  char Language[4];
  char Unused[3];
};
C_ASSERT(sizeof(ImageSignature) == 30);
C_ASSERT(offsetof(ImageSignature, Product) == 5 && offsetof(ImageSignature, Version) == 16);
C_ASSERT(offsetof(ImageSignature, Language) == 23);
const DWORD SIGNATURE_TRAILER_SIZE = sizeof(ImageSignature);

// ---- update source discovery -------------------------------------------------------------

// 1 when the media root appears within 29 probes 100 ms apart.
TESK_NODISCARD BOOL WaitForMediaRoot();
// Zero-fills dir, builds "\flashdisk\R718C-Update" in it and logs whether that folder exists.
TESK_NODISCARD BOOL FindUpdateFolder(WCHAR (&dir)[MAX_PATH]);
// Zero-fills out, builds dir + pattern in it (NK_IMAGE_PATTERN, EBOOT_IMAGE_PATTERN).
TESK_NODISCARD BOOL BuildImagePattern(WCHAR (&out)[MAX_PATH], const WCHAR* dir, const WCHAR* pattern);
// Builds the OS image pattern in out and logs whether a file matches it.
TESK_NODISCARD BOOL FindNKImagePattern(WCHAR (&out)[MAX_PATH], const WCHAR* dir);
// 1 when the update folder holds a file matching the OS image pattern.
TESK_NODISCARD BOOL IsExistImageFile(DWORD media);
// Searches the pattern held in g_State.g_szImagePath and leaves dir + "\" + the name with the
// greatest version key in out (260 characters); out is left empty when nothing usable is found.
void FindLatestImage(WCHAR* out, const WCHAR* dir);

// ---- image package checks ----------------------------------------------------------------

// One piece of the chained check value: complement v, run the reflected CRC-32 over the bytes,
// no final complement.
TESK_NODISCARD DWORD CalcCRC32(const BYTE* data, DWORD count, DWORD v);
// 1 when the OS image trailer carries this build's company and product tags.
TESK_NODISCARD BOOL CheckImageSignature(LPCWSTR path);
// 1 when the boot loader file's check value equals the one in its ".crc" companion.
TESK_NODISCARD BOOL CheckCRCFile(LPCWSTR path);

// ---- BIN image loader --------------------------------------------------------------------

// Reads exactly count bytes into dest, in pieces of at most 128 KiB.
TESK_NODISCARD BOOL ReadData(HANDLE hFile, DWORD count, BYTE* dest);
// The record checksum: the bytes added as unsigned values into a wrapping 32-bit sum.
TESK_NODISCARD DWORD RecordChecksum(const BYTE* data, DWORD count);
// Reads one record's data into dest and checks its sum; address only serves the log.
TESK_NODISCARD BOOL ReadAndVerify(HANDLE hFile, BYTE* dest, DWORD address, DWORD length,
                                 DWORD checksum);
// Loads the BIN file named in g_State.g_szImagePath into buffer (IMAGE_BUFFER_SIZE bytes) and
// sets g_dwImageStart, g_dwImageLen and g_dwLaunchAddr.
TESK_NODISCARD BOOL LoadBinImage(BYTE* buffer);

// ---- writers -----------------------------------------------------------------------------

// Writes the boot loader file named in g_State.g_szImagePath into blocks 0-4. sectorInfo: 512 bytes.
TESK_NODISCARD BOOL WriteEBootImage(HANDLE hFlash, BYTE* image, BYTE* sectorInfo);
// Writes imageLength bytes of image from block 6 on, skipping bad blocks, and records the image
// in slot 3 of the TOC. 1 only when every block and the TOC were written. Nothing is erased
// unless the chip has enough good blocks for the whole image.
TESK_NODISCARD BOOL WriteNK(HANDLE hFlash, BYTE* image, BYTE* sectorInfo, DWORD imageStart,
                           DWORD imageLength, DWORD launchAddress);
// Blocks after the first OS block that an image of imageLength bytes takes (at least 1).
#define NK_FOLLOWING_BLOCKS(imageLength)                                     \
  ((imageLength) <= NK_FIRST_BLOCK_BYTES                                    \
       ? DWORD(1)                                                           \
       : ((imageLength) - NK_FIRST_BLOCK_BYTES) / BLOCK_SIZE +              \
             (((imageLength) - NK_FIRST_BLOCK_BYTES) % BLOCK_SIZE != 0 ? 1 : 0))
TESK_NODISCARD inline DWORD NKFollowingBlocks(DWORD imageLength) { return NK_FOLLOWING_BLOCKS(imageLength); }

// ---- the update driver -------------------------------------------------------------------

// The whole system image update of one boot. 1 when a new OS image is in flash and in the TOC.
TESK_NODISCARD BOOL UpdateSystemImage(DWORD media);
