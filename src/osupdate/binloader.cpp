// BIN image loader: header, then records read straight to their place in the image buffer and
// summed there, up to the terminating record.
#include <string.h>

#include "common/common.h"
#include "osupdate/osupdate.h"

BOOL ReadData(HANDLE hFile, DWORD count, BYTE* dest) {
  const DWORD total = count;
  while (count > 0) {
    const DWORD want = count < BIN_READ_PIECE ? count : BIN_READ_PIECE;
    DWORD got = 0;
    if (!ReadFile(hFile, dest, want, &got, NULL) || got < want) {
      DbgLog(TEXT("ERROR(%d)- File Read Error cbData=0x%X dwReadByte=0x%X!\r\n"), GetLastError(), total, got);
      return 0;
    }
    dest += got;
    count -= got;
  }
  return 1;
}

namespace {

// 16-bit lanes, a step of kSumLanes bytes from each of two places at once: loops the compiler
// turns into vector adds, and two streams of reads keep the memory busy. A lane takes 257
// bytes of 0xFF before it must be emptied into the 32-bit sum.
const DWORD kSumLanes = 64;
const DWORD kSumStreams = 2;
const DWORD kSumStepsPerFlush = 0xFFFF / 0xFF / kSumStreams;

DWORD SumStreams(const BYTE* a, const BYTE* b, DWORD steps) {
  DWORD sum = 0;
  while (steps > 0) {
    const DWORD run = steps < kSumStepsPerFlush ? steps : kSumStepsPerFlush;
    WORD lane[kSumLanes] = {0};
    for (DWORD s = 0; s < run; ++s, a += kSumLanes, b += kSumLanes)
      for (DWORD k = 0; k < kSumLanes; ++k) lane[k] = WORD(lane[k] + a[k] + b[k]);
    for (DWORD k = 0; k < kSumLanes; ++k) sum += lane[k];
    steps -= run;
  }
  return sum;
}

}  // namespace

DWORD RecordChecksum(const BYTE* data, DWORD count) {
  // A 32-bit sum wraps the same whatever the grouping: the two halves, then what is left.
  const DWORD steps = count / (kSumStreams * kSumLanes);
  const DWORD half = steps * kSumLanes;
  DWORD sum = SumStreams(data, data + half, steps);
  data += 2 * half;
  count -= 2 * half;
  while (count-- > 0) sum += *data++;
  return sum;
}

BOOL ReadAndVerify(HANDLE hFile, BYTE* dest, DWORD address, DWORD length, DWORD checksum) {
  if (!ReadData(hFile, length, dest)) {
    DbgLog(TEXT("ReadAndVerify ReadData fail 3\r\n"));
    return 0;
  }
  const DWORD sum = RecordChecksum(dest, length);
  if (sum != checksum) {
    DbgLog(TEXT("Checksum fail 02 Addr:0x%X Len:0x%X Chksum:0x%X real:0x%X \r\n"), address, length,
           checksum, sum);
    return 0;
  }
  return 1;
}

namespace {

// A number of the file: four bytes, low byte first.
BOOL ReadDword(HANDLE hFile, DWORD* value) {
  BYTE raw[4];
  if (!ReadData(hFile, sizeof(raw), raw)) return 0;
  *value = LoadLE32(raw);
  return 1;
}

BOOL ReadBinHeader(HANDLE hFile) {
  BYTE signature[sizeof(BIN_SIGNATURE)] = {0};
  if (!ReadData(hFile, sizeof(signature), signature) ||
      memcmp(signature, BIN_SIGNATURE, sizeof(signature)) != 0) {
    DbgLog(TEXT("ERROR - This is not a .BIN file %x %x %x %x %x %x %x\r\n"), signature[0], signature[1],
           signature[2], signature[3], signature[4], signature[5], signature[6]);
    return 0;
  }
  if (!ReadDword(hFile, &g_State.g_dwImageStart) || !ReadDword(hFile, &g_State.g_dwImageLen)) {
    DbgLog(TEXT("ERROR - Unable to read image start/length\r\n"));
    return 0;
  }
  DbgLog(TEXT("ImageStart: 0x%X ImageLen: 0x%X \r\n"), g_State.g_dwImageStart, g_State.g_dwImageLen);
  // The OS image writer stores ImageLen bytes from the buffer's start; an image of no bytes
  // would be recorded with no pages, and the device could not start.
  if (g_State.g_dwImageLen == 0) {
    DbgLog(TEXT("ERROR - Image length is 0, there is no image to write\r\n"));
    return 0;
  }
  if (g_State.g_dwImageLen > IMAGE_BUFFER_SIZE) {
    DbgLog(TEXT("ERROR - Image length 0x%X is larger than the image buffer (0x%X bytes)\r\n"),
           g_State.g_dwImageLen, IMAGE_BUFFER_SIZE);
    return 0;
  }
  return 1;
}

// 64-bit sums: address + length must not wrap around into the buffer.
bool RecordInBuffer(const BinRecord& rec) {
  return rec.dwAddress >= IMAGE_RAM_BASE &&
         ULONGLONG(rec.dwAddress) + rec.dwLength <= ULONGLONG(IMAGE_RAM_BASE) + IMAGE_BUFFER_SIZE;
}

// The record's three numbers in one read, not three: a read call costs more than the bytes.
// A short read logs what reading them one by one would have logged: the number it cut into.
BOOL ReadRecordHeader(HANDLE hFile, BinRecord& rec) {
  BYTE raw[sizeof(BinRecord)];
  DWORD got = 0;
  if (ReadFile(hFile, raw, sizeof(raw), &got, NULL) && got == sizeof(raw)) {
    rec.dwAddress = LoadLE32(raw);
    rec.dwLength = LoadLE32(raw + 4);
    rec.dwChecksum = LoadLE32(raw + 8);
    return 1;
  }
  DbgLog(TEXT("ERROR(%d)- File Read Error cbData=0x%X dwReadByte=0x%X!\r\n"), GetLastError(), DWORD(sizeof(DWORD)),
         got < sizeof(raw) ? got % DWORD(sizeof(DWORD)) : 0);
  return 0;
}

BOOL ReadBinRecords(HANDLE hFile, BYTE* buffer) {
  for (DWORD recNum = 0;;) {
    BinRecord rec = {0, 0, 0};
    if (!ReadRecordHeader(hFile, rec)) {
      DbgLog(TEXT("\r\n"));
      return 0;
    }
    ++recNum;
    DbgLog(TEXT("RecNum:%d RecAddr:0x%X RecLen:0x%X RecChk:0x%X \r\n"), recNum, rec.dwAddress,
           rec.dwLength, rec.dwChecksum);
    if (rec.dwAddress == 0 && rec.dwChecksum == 0) {
      g_State.g_dwLaunchAddr = rec.dwLength;
      DbgLog(TEXT("\r\nOS Image End!\r\n"));
      return 1;
    }
    if (!RecordInBuffer(rec)) {
      DbgLog(TEXT("ERROR - Record %d at 0x%X of 0x%X bytes lies outside the image buffer 0x%X-0x%X\r\n"),
             recNum, rec.dwAddress, rec.dwLength, IMAGE_RAM_BASE, IMAGE_RAM_BASE + IMAGE_BUFFER_SIZE);
      return 0;
    }
    if (!ReadAndVerify(hFile, buffer + (rec.dwAddress - IMAGE_RAM_BASE), rec.dwAddress,
                       rec.dwLength, rec.dwChecksum)) {
      DbgLog(TEXT("**** ReadAndVerify fail \r\n"));
      return 0;
    }
  }
}

}  // namespace

BOOL LoadBinImage(BYTE* buffer) {
  DbgLog(TEXT("Open OS update image file... %s \r\n"), g_State.g_szImagePath);
  HANDLE hFile = CreateFile(g_State.g_szImagePath, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) {
    DbgLog(TEXT("ERROR(%d)- Cannot open OS update image file\r\n"), GetLastError());
    return 0;
  }
  const BOOL result = ReadBinHeader(hFile) && ReadBinRecords(hFile, buffer);
  CloseHandle(hFile);
  return result;
}
