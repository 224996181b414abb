// The platform boundary: every call the shell makes of the device's operating system, and
// nothing else. The shell includes this header only. On Win32 it is the system's own headers and
// the few declarations they lack; on the host it declares the same names itself and the build
// links the simulator behind them. Names and constant values follow the platform's own
// documentation. Each call carries a one-line contract of what it may return.
//
// What the shell's files see on Win32 is C++03, the language of the device's compiler; the host
// branch is modern C++, since only the simulator, tools and tests are built against it.
#pragma once

#include <stddef.h>

#if defined(_WIN32)

// On Win32 the system's own declarations serve; only what a desktop SDK lacks and the device's
// SDK has is added below.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <mmsystem.h>  // PlaySound, left out by WIN32_LEAN_AND_MEAN
#include <winioctl.h>  // CTL_CODE and FILE_DEVICE_DISK of the flash driver's control codes

#ifndef C_ASSERT
#define C_ASSERT(e) typedef char __C_ASSERT__[(e) ? 1 : -1]
#endif

#else  // the host: the simulator behind the same names

#include <cstddef>
#include <cstdint>

#define TESK_HOST_PLATFORM 1

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using SIZE_T = std::size_t;
using WCHAR = char16_t;  // wide text is UTF-16, as on the device
// A wide literal: TEXT("x") is UTF-16 text of WCHAR, as the system's own macro gives it there.
#define TEXT(s) u##s
using LPCWSTR = const WCHAR*;
using LPCTSTR = LPCWSTR;  // UNICODE, as the device's build
using LPWSTR = WCHAR*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using HLOCAL = void*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

constexpr DWORD MAX_PATH = 260;  // characters, terminator included

// A compile-time check: an array of negative size when e is false.
#define C_ASSERT(e) typedef char __C_ASSERT__[(e) ? 1 : -1]

// Control codes as winioctl.h builds them.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
constexpr DWORD FILE_DEVICE_DISK = 0x00000007;
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD FILE_ANY_ACCESS = 0;

// CreateFile access, sharing, disposition
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// File attributes
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// SetFilePointer
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// CopyFileEx
constexpr DWORD COPY_FILE_FAIL_IF_EXISTS = 0x00000001;
constexpr DWORD COPY_FILE_RESTARTABLE = 0x00000002;
constexpr DWORD PROGRESS_CONTINUE = 0;
constexpr DWORD PROGRESS_CANCEL = 1;
constexpr DWORD PROGRESS_STOP = 2;
constexpr DWORD PROGRESS_QUIET = 3;
constexpr DWORD CALLBACK_CHUNK_FINISHED = 0x00000000;
constexpr DWORD CALLBACK_STREAM_SWITCH = 0x00000001;

// LocalAlloc
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;

// Last-error codes
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_CRC = 23;
constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_DEVICE_NOT_AVAILABLE = 4319;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

struct WIN32_FIND_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwOID;
  WCHAR cFileName[MAX_PATH];
};

// Pointer fields are 32-bit addresses on the device; the record is 68 bytes there and here.
struct STARTUPINFO {
  DWORD cb;
  DWORD lpReserved;
  DWORD lpDesktop;
  DWORD lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  DWORD lpReserved2;
  DWORD hStdInput;
  DWORD hStdOutput;
  DWORD hStdError;
};
static_assert(sizeof(STARTUPINFO) == 68);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// The calling convention of a routine the system calls back; one convention on this host.
#define WINAPI

// A 64-bit count as the copy's progress routine receives it.
struct LARGE_INTEGER {
  LONGLONG QuadPart;
};

// The copy's progress routine; returns PROGRESS_CONTINUE to let the copy go on.
using LPPROGRESS_ROUTINE = DWORD(WINAPI*)(LARGE_INTEGER TotalFileSize, LARGE_INTEGER TotalBytesTransferred,
                                     LARGE_INTEGER StreamSize, LARGE_INTEGER StreamBytesTransferred,
                                     DWORD dwStreamNumber, DWORD dwCallbackReason,
                                     HANDLE hSourceFile, HANDLE hDestinationFile, LPVOID lpData);

// ---- files and devices -------------------------------------------------------------------
// A device name ends in ':' ("DSK1:"); anything else is a path from the root.

// Opens a file or a driver. INVALID_HANDLE_VALUE on failure (last error: 2, 3, 5, 32, 80, 183, 206).
HANDLE CreateFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                  LPVOID lpSecurityAttributes, DWORD dwCreationDisposition,
                  DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// Reads up to nNumberOfBytesToRead; TRUE with fewer bytes at the end of the file. FALSE: 5, 6, 30.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              DWORD* lpNumberOfBytesRead, LPVOID lpOverlapped);
// Writes at the file position and moves it on. FALSE: 5, 6, 29.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, LPVOID lpOverlapped);
// New position (low 32 bits), or INVALID_SET_FILE_POINTER with last error 87 or 6.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);
// Low 32 bits of the size (high part to lpFileSizeHigh); INVALID_FILE_SIZE with error 6.
DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh);
// Closes a file, driver, process or store handle. FALSE: 6.
BOOL CloseHandle(HANDLE hObject);
// First entry matching the pattern of the last path part. INVALID_HANDLE_VALUE: 2, 3, 18.
HANDLE FindFirstFile(LPCWSTR lpFileName, WIN32_FIND_DATA* lpFindFileData);
// Next entry. FALSE with 18 when there is none.
BOOL FindNextFile(HANDLE hFindFile, WIN32_FIND_DATA* lpFindFileData);
// Ends a search. FALSE: 6.
BOOL FindClose(HANDLE hFindFile);
// FALSE: 3, 5, 183.
BOOL CreateDirectory(LPCWSTR lpPathName, LPVOID lpSecurityAttributes);
// FALSE: 2, 3, 5, 32, 145.
BOOL RemoveDirectory(LPCWSTR lpPathName);
// FALSE: 2, 3, 5, 32.
BOOL DeleteFile(LPCWSTR lpFileName);
// Renames a file or folder; never replaces. FALSE: 2, 3, 5, 32, 183.
BOOL MoveFile(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
// FALSE: 2, 3.
BOOL SetFileAttributes(LPCWSTR lpFileName, DWORD dwFileAttributes);
// Copies in chunks, reporting each to the routine from 0; carries the attributes; replaces the
// target unless COPY_FILE_FAIL_IF_EXISTS. FALSE: 2, 3, 5, 32, 80, 1235 (cancelled).
BOOL CopyFileEx(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData, BOOL* pbCancel,
                DWORD dwCopyFlags);
// One driver control. FALSE when the driver refuses it (last error set by the driver).
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                     DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                     DWORD* lpBytesReturned, LPVOID lpOverlapped);
// Last error of this thread's latest failing call.
DWORD GetLastError();

// ---- processes, sound, time, memory, output ----------------------------------------------
// Starts a program file. FALSE: 2, 3, or the start itself failed.
BOOL CreateProcess(LPCWSTR pszImageName, LPWSTR pszCmdLine, LPVOID psaProcess, LPVOID psaThread,
                   BOOL fInheritHandles, DWORD fdwCreate, LPVOID pvEnvironment,
                   LPCWSTR pszCurDir, STARTUPINFO* psiStartInfo,
                   PROCESS_INFORMATION* pProcInfo);
// Plays a .wav file synchronously (fdwSound 0) and returns when it has ended.
BOOL PlaySound(LPCWSTR pszSound, HANDLE hmod, DWORD fdwSound);
void Sleep(DWORD dwMilliseconds);
void GetLocalTime(SYSTEMTIME* lpSystemTime);
// nullptr when the heap refuses (last error 8).
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// nullptr on success.
HLOCAL LocalFree(HLOCAL hMem);
// One line of wide text to the debug output.
void OutputDebugString(LPCWSTR lpOutputString);

#endif

// ---- on both platforms ------------------------------------------------------------------

// Records are read from flash and files as they lie in memory: little-endian, as on the device.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the shell's records are little-endian layouts"
#endif

// A result the caller must look at; the device's compiler has no such mark.
#if __cplusplus >= 201703L
#define TESK_NODISCARD [[nodiscard]]
#else
#define TESK_NODISCARD
#endif

// The storage manager is the device's own: a desktop system has no stores or partitions. A
// device build takes its SDK's storemgr.h; elsewhere the record and calls are declared here as
// that header declares them.
#if defined(TESK_DEVICE_SDK)
#include <storemgr.h>
#else
typedef ULONGLONG SECTORNUM;

#define PARTITIONNAMESIZE 32
#define FILESYSNAMESIZE 32
#define VOLUMENAMESIZE 64

typedef struct {
  DWORD cbSize;  // must be sizeof(PARTINFO), 296, before the call
  WCHAR szPartitionName[PARTITIONNAMESIZE];
  WCHAR szFileSys[FILESYSNAMESIZE];
  WCHAR szVolumeName[VOLUMENAMESIZE];
  SECTORNUM snNumSectors;
  FILETIME ftCreated;
  FILETIME ftLastModified;
  DWORD dwAttributes;
  BYTE bPartType;
} PARTINFO, *PPARTINFO;

extern "C" {
// INVALID_HANDLE_VALUE when there is no such store.
HANDLE WINAPI OpenStore(LPCTSTR szDeviceName);
// The store's first partition, filled into pPartInfo (cbSize set first). INVALID_HANDLE_VALUE: 18, 87.
HANDLE WINAPI FindFirstPartition(HANDLE hStore, PPARTINFO pPartInfo);
// Ends a partition search. FALSE: 6.
BOOL WINAPI FindClosePartition(HANDLE hSearch);
}
#endif

// The device's layout: 64-bit fields aligned to 8, as the device's ARM compiler and every
// Win32 compiler lay them out, on 32- and 64-bit targets alike.
C_ASSERT(offsetof(PARTINFO, szPartitionName) == 4);
C_ASSERT(offsetof(PARTINFO, szFileSys) == 68);
C_ASSERT(offsetof(PARTINFO, szVolumeName) == 132);
C_ASSERT(offsetof(PARTINFO, snNumSectors) == 264);
C_ASSERT(offsetof(PARTINFO, ftCreated) == 272);
C_ASSERT(offsetof(PARTINFO, ftLastModified) == 280);
C_ASSERT(offsetof(PARTINFO, dwAttributes) == 288);
C_ASSERT(offsetof(PARTINFO, bPartType) == 292);
C_ASSERT(sizeof(PARTINFO) == 296);

// Narrow text to standard output: the device's console print, which a GUI-less desktop build
// has no one name for; the program that links the shell supplies it.
void OutputStdString(const char* lpOutputString);
