// Image package checks: the OS image signature trailer and the boot loader's chained check
// value against its ".crc" companion.
#include <string.h>

#include "common/common.h"
#include "osupdate/osupdate.h"

// ---- the OS image trailer ----------------------------------------------------------------

namespace {

// One character per byte, up to the first zero byte of the field.
template <SIZE_T N>
void FieldToWide(const char (&field)[N], WCHAR (&out)[N + 1]) {
  for (SIZE_T i = 0; i <= N; ++i) out[i] = 0;
  for (SIZE_T i = 0; i < N && field[i] != 0; ++i) out[i] = WCHAR(BYTE(field[i]));
}

BOOL CheckTrailer(HANDLE hFile) {
  const DWORD size = GetFileSize(hFile, NULL);
  if (size == INVALID_FILE_SIZE) return 0;
  if (size < SIGNATURE_TRAILER_SIZE) {
    DbgLog(TEXT("OSUPDATE: CheckImageSignature file of %u bytes is too short for a signature \r\n"), size);
    return 0;
  }

  ImageSignature sig;
  memset(&sig, 0, sizeof(sig));
  LONG high = 0;  // the distance is unsigned 32-bit; a file past 2 GiB must not seek backwards
  DWORD read = 0;
  const bool ok =
      SetFilePointer(hFile, static_cast<LONG>(size - SIGNATURE_TRAILER_SIZE), &high, FILE_BEGIN) !=
          INVALID_SET_FILE_POINTER &&
      ReadFile(hFile, &sig, SIGNATURE_TRAILER_SIZE, &read, NULL) && read == SIGNATURE_TRAILER_SIZE;
  if (!ok) {
    DbgLog(TEXT("OSUPDATE: CheckImageSignature Getting Signature Data from image is fail \r\n"));
    return 0;
  }

  WCHAR company[sizeof(sig.Company) + 1];
  WCHAR product[sizeof(sig.Product) + 1];
  WCHAR version[sizeof(sig.Version) + 1];
  WCHAR language[sizeof(sig.Language) + 1];
  FieldToWide(sig.Company, company);
  FieldToWide(sig.Product, product);
  FieldToWide(sig.Version, version);
  FieldToWide(sig.Language, language);
  DbgLog(TEXT("OSUPDATE: CheckImageSignature Company:%s Product:%s Version:%s Language:%s \r\n"),
         company, product, version, language);

  if (WCompare(company, TESK_COMPANY_TAG) != 0) {
    DbgLog(TEXT("OSUPDATE: CheckImageSignature Company Signature is not match. exp:%s real:%s \r\n"),
           TESK_COMPANY_TAG, company);
    return 0;
  }
  if (WCompare(product, TESK_PRODUCT_TAG) != 0) {
    DbgLog(TEXT("OSUPDATE: CheckImageSignature Product Signature is not match. exp:%s real:%s \r\n"),
           TESK_PRODUCT_TAG, product);
    return 0;
  }
  DbgLog(TEXT("OSUPDATE: CheckImageSignature Company and Product signature is matched. Company: %s Product: %s \r\n"),
         company, product);
  return 1;
}

}  // namespace

BOOL CheckImageSignature(LPCWSTR path) {
  DbgLog(TEXT("OSUPDATE: CheckImageSignature ++ %s \r\n"), path);
  BOOL result = 0;
  HANDLE hFile = CreateFile(path, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) {
    DbgLog(TEXT("OSUPDATE: CheckImageSignature Open file handle fail \r\n"));
  } else {
    result = CheckTrailer(hFile);
    CloseHandle(hFile);
  }
  DbgLog(TEXT("OSUPDATE: CheckImageSignature -- %s \r\n"), path);
  return result;
}

// ---- the boot loader's check value -------------------------------------------------------

namespace {

// The image and its companion are opened, and their reads fail, with the same lines.
HANDLE OpenForCheck(LPCWSTR path) {
  HANDLE h = CreateFile(path, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) DbgLog(TEXT("CheckCRCFile: CreateFile %s fail \r\n"), path);
  return h;
}

BOOL ReadForCheck(HANDLE h, BYTE* dest, DWORD count, DWORD* got, LPCWSTR path) {
  if (ReadFile(h, dest, count, got, NULL)) return 1;
  DbgLog(TEXT("CheckCRCFile: ReadFile %s fail \r\n"), path);
  return 0;
}

BOOL CompareWithCompanion(HANDLE hImage, DWORD size, LPCWSTR path, HANDLE hCrc, LPCWSTR crcPath) {
  BYTE piece[CRC_PIECE_SIZE];  // only the bytes read are used
  DWORD crc = 0;
  for (DWORD remaining = size; remaining > 0;) {
    const DWORD want = remaining < CRC_PIECE_SIZE ? remaining : CRC_PIECE_SIZE;
    remaining -= want;
    DWORD got = 0;
    if (!ReadForCheck(hImage, piece, want, &got, path)) return 0;
    if (got == 0) {
      DbgLog(TEXT("CheckCRCFile: ReadFile %s fail. dwRead is 0 \r\n"), path);
      return 0;
    }
    crc = CalcCRC32(piece, got, crc);
  }

  BYTE stored[4] = {0};  // a shorter companion leaves the high-order bytes zero
  DWORD got = 0;
  if (!ReadForCheck(hCrc, stored, sizeof(stored), &got, crcPath)) return 0;
  const DWORD expected = LoadLE32(stored);
  if (expected != crc) {
    DbgLog(TEXT("CheckCRCFile: CRC is not match. CAL: 0x%X READ: 0x%X \r\n"), crc, expected);
    return 0;
  }
  DbgLog(TEXT("CheckCRCFile: Check CRC of %s success \r\n"), path);
  return 1;
}

BOOL CheckWithCompanion(HANDLE hImage, LPCWSTR path) {
  const DWORD size = GetFileSize(hImage, NULL);
  // Such a file would put mostly the buffer's old bytes into the boot loader blocks.
  if (size < CRC_MIN_IMAGE_SIZE) {
    DbgLog(TEXT("CheckCRCFile: %s holds %u bytes, too few for a boot loader \r\n"), path, size);
    return 0;
  }
  WCHAR crcPath[MAX_PATH];
  if (!PathSet(crcPath, path) || !PathAppend(crcPath, CRC_EXTENSION)) {
    DbgLog(TEXT("CheckCRCFile: companion path of %s does not fit \r\n"), path);
    return 0;
  }
  HANDLE hCrc = OpenForCheck(crcPath);
  if (hCrc == INVALID_HANDLE_VALUE) return 0;
  const BOOL result = CompareWithCompanion(hImage, size, path, hCrc, crcPath);
  CloseHandle(hCrc);
  return result;
}

}  // namespace

BOOL CheckCRCFile(LPCWSTR path) {
  HANDLE hImage = OpenForCheck(path);
  if (hImage == INVALID_HANDLE_VALUE) return 0;
  const BOOL result = CheckWithCompanion(hImage, path);
  CloseHandle(hImage);
  return result;
}
