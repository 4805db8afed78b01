// Files and folders through handles, as the component's file code expects them.
//
// Paths are UTF-16; "\" and "/" both separate parts, so "/var/lib\Corvane\Tessel" names
// /var/lib/Corvane/Tessel. Failing calls set
// the thread's last error (GetLastError) to the Win32 code of the cause:
// ERROR_FILE_NOT_FOUND (the last part does not exist), ERROR_PATH_NOT_FOUND (a folder on the
// way does not exist or is not a folder), ERROR_ACCESS_DENIED (no permission, or a folder
// opened as a file), ERROR_FILE_EXISTS / ERROR_ALREADY_EXISTS, ERROR_DISK_FULL,
// ERROR_WRITE_PROTECT (read-only file system), ERROR_FILENAME_EXCED_RANGE,
// ERROR_TOO_MANY_OPEN_FILES, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER.
// Share modes are accepted but not enforced: the system does not lock files against each
// other.
#pragma once

#include <cstdio>

#include "platform/types.h"
#include "platform/win32.h"

constexpr DWORD MAX_PATH = 260;

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_APPEND_DATA = 0x0004;  // alone (without FILE_WRITE_DATA): writes append
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr DWORD SYNCHRONIZE = 0x00100000;

// Share modes.
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

// Creation dispositions.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// Attributes and flags.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_FLAG_OPEN_NO_RECALL = 0x00100000;
constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;  // needed to open a folder
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;

// Seek origins.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// A position for ReadFile/WriteFile: the transfer happens at Offset/OffsetHigh without moving
// the file position (the call still completes before it returns).
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;  // the file's birth time where the file system keeps one
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;  // with nFileIndexLow: the inode number
  DWORD nFileIndexLow;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];  // always empty
};

extern "C" {

// Opens or creates a file (or, with FILE_FLAG_BACKUP_SEMANTICS, a folder). Returns a handle for
// CloseHandle, or INVALID_HANDLE_VALUE with the last error set. CREATE_NEW fails with
// ERROR_FILE_EXISTS when the file exists; CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing
// file with the last error ERROR_ALREADY_EXISTS (ERROR_SUCCESS otherwise). A handle asking
// only for attributes or SYNCHRONIZE needs no read permission. A new file is its user's alone
// (mode 0600, 0400 with FILE_ATTRIBUTE_READONLY). `security` and `template_file` are ignored. The
// open never waits: a handle that reads or writes contents is made for a regular file (or, as
// above, a folder) only, and a FIFO, socket or device fails with ERROR_ACCESS_DENIED, as a folder
// opened as a file does.
TOVREL_API HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD share_mode,
                              SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags,
                              HANDLE template_file);

// Reads up to `size` bytes at the file position (or at `overlapped`'s offset). TRUE at the
// end of the file with *read 0. `read` may be null.
TOVREL_API BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read,
                         OVERLAPPED* overlapped);

// Writes `size` bytes at the file position (or at `overlapped`'s offset) with one system
// write, so lines written by several threads or processes do not interleave. FALSE with
// ERROR_DISK_FULL when the disk is full; *written then says how much was written.
TOVREL_API BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written,
                          OVERLAPPED* overlapped);

TOVREL_API BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// The low 32 bits of the size; the high ones in *high (may be null). INVALID_FILE_SIZE with a
// last error on failure (ERROR_SUCCESS when that is the real low part).
TOVREL_API DWORD GetFileSize(HANDLE file, DWORD* high);
TOVREL_API BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
TOVREL_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position,
                                 DWORD origin);
TOVREL_API BOOL FlushFileBuffers(HANDLE file);

// The C run time's byte-path open in binary read mode (fopen with "rb") for a file a caller
// names, such as a key file: the bytes of `path` are used unchanged. Like CreateFileW it never
// waits and opens regular files only: anything else gives null with ERROR_ACCESS_DENIED as the
// last error; other failures set the last error as CreateFileW does (ERROR_FILE_NOT_FOUND...).
// The stream is closed with fclose.
TOVREL_API FILE* OpenFileForReadingA(const char* path);

// CloseHandle (platform/win32.h) closes file handles.

// Creates one folder. ERROR_ALREADY_EXISTS when it (or a file of that name) exists,
// ERROR_PATH_NOT_FOUND when its parent does not. The folder is its user's alone (mode 0700).
// `security` is ignored.
TOVREL_API BOOL CreateDirectoryW(const WCHAR* path, SECURITY_ATTRIBUTES* security);
// Removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise).
TOVREL_API BOOL RemoveDirectoryW(const WCHAR* path);
// Removes a file. ERROR_ACCESS_DENIED for a folder.
TOVREL_API BOOL DeleteFileW(const WCHAR* path);
// The attributes of a file or folder, INVALID_FILE_ATTRIBUTES with the last error on failure.
TOVREL_API DWORD GetFileAttributesW(const WCHAR* path);

// Starts a search for the entries of a folder matching the last part of `pattern`, in which
// "*" matches any run of characters and "?" any one character, without regard to case ("*.*"
// matches every name, a final ".*" also names without an extension). "." and ".." are listed
// like the other entries. Returns a search handle for FindNextFileW and FindClose, with the
// first match in *data; INVALID_HANDLE_VALUE with ERROR_PATH_NOT_FOUND when the folder does
// not exist, ERROR_FILE_NOT_FOUND when nothing matches, ERROR_INVALID_NAME for wildcards in a
// folder part.
TOVREL_API HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data);
// The next match; FALSE with ERROR_NO_MORE_FILES after the last.
TOVREL_API BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data);
TOVREL_API BOOL FindClose(HANDLE search);

}  // extern "C"
