// The trace log's files. See trace_log_file.h.
//
// These functions run under the Tracer's lock, on the way to writing a trace line, so they
// do not trace themselves: a line from here would come back to the same lock and the same
// half-opened file. They report with plain early returns, and the Tracer drops the line.
#include "core/trace_log_file.h"

#include <cstring>
#include <new>

#include "core/trace_flags.h"

namespace {

constexpr WCHAR kSettingsFolderKey[] = WIDE("Software\\Corvane\\Tessel");
constexpr WCHAR kDefaultSubfolder[] = WIDE("\\Corvane\\Tessel\\Tracing");
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr ULONGLONG kFileTimeUnitsPerDay = 864000000000ULL;  // 100-ns units
constexpr size_t kMaxDebuggerCopy = 0x7FFFFFFE;

bool IsSeparator(WCHAR c) { return c == WIDE('\\') || c == WIDE('/'); }

HRESULT HresultFromError(DWORD error) {
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

ULONGLONG FileTimeValue(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool IsNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_NO_MORE_FILES;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Deletes one file found by the retention search, if its whole path fits.
void DeleteFoundFile(const WCHAR* folder, const WCHAR* name) {
  WCHAR path[MAX_PATH];
  if (FAILED(StringCchPrintfW(path, MAX_PATH, WIDE("%s%s"), folder, name))) return;
  (void)DeleteFileW(path);
}

// The folder a new log file goes to, with its trailing separator: the log folder plus the
// executable's name, created if needed. `path` holds MAX_PATH characters.
HRESULT PrepareProgramFolder(WCHAR* path) {
  HRESULT hr = GetLogFolder(path);
  if (FAILED(hr)) return hr;
  WCHAR executable[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, executable, MAX_PATH);
  if (length == 0) return HresultFromError(GetLastError());
  executable[MAX_PATH - 1] = 0;
  WCHAR* name = PathFindFileNameW(executable);
  PathRemoveExtensionW(name);
  if (!PathAppendW(path, name)) return E_FAIL;
  hr = CreateFolderWithParents(path);
  if (FAILED(hr)) return hr;
  if (FAILED(StringCchCatW(path, MAX_PATH, WIDE("\\")))) return E_FAIL;
  return S_OK;
}

// Opens the existing log file `path` of this process for appending, with the size it has.
// Something that is not a plain file under that name (a folder, a symbolic link someone put
// there) is not written through: the name counts as taken, as a file of another owner would.
HRESULT OpenExistingLogFile(const WCHAR* path, HANDLE* handle, uint64_t* size) {
  *handle = INVALID_HANDLE_VALUE;
  *size = 0;
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return HresultFromError(GetLastError());
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  }
  HANDLE opened =
      CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return HresultFromError(GetLastError());
  LARGE_INTEGER length = {};
  if (!GetFileSizeEx(opened, &length)) {
    HRESULT hr = HresultFromError(GetLastError());
    (void)CloseHandle(opened);
    return hr;
  }
  *handle = opened;
  *size = static_cast<uint64_t>(length.QuadPart);
  return S_OK;
}

}  // namespace

LogFile::LogFile(HANDLE handle, uint64_t size, const WCHAR* path)
    : handle_(handle), size_(size), size_limit_(PlatformGetFileSizeLimit()) {
  (void)StringCchCopyW(path_, MAX_PATH, path);
}

LogFile::~LogFile() {
  if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) (void)CloseHandle(handle_);
}

void LogFile::Write(const void* bytes, size_t length) {
  if (length == 0) return;
  OutputBytesToDebugger(static_cast<const char*>(bytes), length);
  (void)Append(bytes, length);
}

bool LogFile::Append(const void* bytes, size_t length) {
  if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE || length > 0xFFFFFFFFu) return false;
  // The bytes are counted before they are written, so that threads writing at once cannot
  // pass the limit together.
  uint64_t limit = size_limit_.load(std::memory_order_relaxed);
  uint64_t size = size_.load(std::memory_order_relaxed);
  do {
    if (length > limit || size > limit - length) {
      SetLastError(ERROR_DISK_FULL);  // what running out of room looks like to a writer
      return false;
    }
  } while (!size_.compare_exchange_weak(size, size + length, std::memory_order_relaxed));
  DWORD written = 0;
  BOOL ok = WriteFile(handle_, bytes, static_cast<DWORD>(length), &written, nullptr);
  if (written < length) size_.fetch_sub(length - written, std::memory_order_relaxed);
  return ok && written == length;
}

bool LogFile::IsStillAtItsPath() const {
  BY_HANDLE_FILE_INFORMATION open_file;
  if (!GetFileInformationByHandle(handle_, &open_file)) return true;
  HANDLE at_path = CreateFileW(path_, SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (at_path == INVALID_HANDLE_VALUE) return !IsNotFound(GetLastError());
  BY_HANDLE_FILE_INFORMATION named_file;
  BOOL examined = GetFileInformationByHandle(at_path, &named_file);
  (void)CloseHandle(at_path);
  if (!examined) return true;
  return SameFile(open_file, named_file);
}

void LogFile::RefreshSizeLimit() {
  size_limit_.store(PlatformGetFileSizeLimit(), std::memory_order_relaxed);
}

void OutputBytesToDebugger(const char* bytes, size_t length) {
  if (length == 0 || !IsDebuggerPresent()) return;
  // No real range is this long; the test comes first so that nothing is read from it.
  if (length + 1 < length) {
    OutputDebugStringA(
        "WARNING: Just tried to output a message that is too large, not printing as could not "
        "guarantee null termination - this is likely a bug");
    return;
  }
  if (bytes[length - 1] == '\0') {
    OutputDebugStringA(bytes);
    return;
  }
  char* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, length + 1));
  if (copy == nullptr) {
    OutputDebugStringA("WARNING: Could not allocate memory to output to debugger");
    return;
  }
  if (length > kMaxDebuggerCopy) {
    OutputDebugStringA("WARNING: Copy of output string failed");
  } else {
    memcpy(copy, bytes, length);
    copy[length] = '\0';
    OutputDebugStringA(copy);
  }
  (void)HeapFree(GetProcessHeap(), 0, copy);
}

HRESULT GetLogFolder(WCHAR* folder) {
  folder[0] = 0;
  DWORD size = MAX_PATH * sizeof(WCHAR);
  LSTATUS status = SHRegGetValueW(HKEY_CURRENT_USER, kSettingsFolderKey, WIDE("LogFolder"),
                                  SRRF_RT_REG_SZ, nullptr, folder, &size);
  // An empty LogFolder would put the log in whatever the current folder is; it is taken as
  // not set.
  if (status != ERROR_SUCCESS || folder[0] == 0) {
    folder[0] = 0;
    int special =
        FLAGS_use_common_appdata_directory_for_tracing ? CSIDL_COMMON_APPDATA : CSIDL_LOCAL_APPDATA;
    HRESULT hr =
        SHGetFolderPathW(nullptr, special | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder);
    if (FAILED(hr)) return hr;
    if (!PathAppendW(folder, kDefaultSubfolder)) return E_FAIL;
  }
  // "/" separates folders as "\" does here; the root itself keeps its separator.
  size_t length = lstrlenW(folder);
  if (length > 1 && IsSeparator(folder[length - 1])) folder[length - 1] = 0;
  return S_OK;
}

HRESULT CreateFolderWithParents(const WCHAR* path) {
  HANDLE existing = CreateFileW(path, SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_NO_RECALL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    (void)CloseHandle(existing);
    return S_OK;
  }
  DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    return HresultFromError(error);
  }
  if (CreateDirectoryW(path, nullptr)) return S_OK;
  error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return S_OK;

  // Some folder above is missing too: create them from the root down.
  WCHAR prefix[MAX_PATH];
  if (FAILED(StringCchCopyW(prefix, MAX_PATH, path))) return HRESULT_FROM_WIN32(error);
  size_t start = 0;
  if (IsSeparator(path[0])) {
    start = 1;
  } else if (path[0] != 0 && path[1] == WIDE(':') && IsSeparator(path[2])) {
    start = 3;
  }
  for (size_t i = start; path[i] != 0; ++i) {
    if (!IsSeparator(path[i])) continue;
    prefix[i] = 0;
    if (!CreateDirectoryW(prefix, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return HresultFromError(GetLastError());
    }
    prefix[i] = path[i];
  }
  if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return HresultFromError(GetLastError());
  }
  return S_OK;
}

HRESULT DeleteOldLogFiles(const WCHAR* folder, const SYSTEMTIME& now, uint32_t days_to_keep) {
  WCHAR pattern[MAX_PATH];
  HRESULT hr = StringCchPrintfW(pattern, MAX_PATH, WIDE("%sTrace-%s-%s-%s-*.log"), folder,
                                WIDE("????"), WIDE("??"), WIDE("??"));
  if (FAILED(hr)) return hr;

  // Every file of the cut-off date and before sorts at or below "Trace-<cut-off date>-24",
  // since a real name's hour never exceeds 23.
  FILETIME now_time;
  if (!SystemTimeToFileTime(&now, &now_time)) return HresultFromError(GetLastError());
  ULONGLONG value = FileTimeValue(now_time);
  ULONGLONG kept = static_cast<ULONGLONG>(days_to_keep) * kFileTimeUnitsPerDay;
  if (kept > value) return S_OK;  // the cut-off lies before any date a name can carry
  value -= kept;
  FILETIME cutoff_time = {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
  SYSTEMTIME cutoff_date;
  if (!FileTimeToSystemTime(&cutoff_time, &cutoff_date)) return HresultFromError(GetLastError());
  WCHAR cutoff[64];
  hr = StringCchPrintfW(cutoff, 64, WIDE("Trace-%4d-%02d-%02d-24"), cutoff_date.wYear,
                        cutoff_date.wMonth, cutoff_date.wDay);
  if (FAILED(hr)) return hr;

  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (IsNotFound(error)) return S_OK;
    return HresultFromError(error);
  }
  DWORD error = ERROR_SUCCESS;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        found.cFileName[0] != 0 && lstrcmpiW(found.cFileName, cutoff) <= 0) {
      DeleteFoundFile(folder, found.cFileName);
    }
    if (!FindNextFileW(search, &found)) {
      error = GetLastError();
      break;
    }
  } while (true);
  (void)FindClose(search);
  if (IsNotFound(error)) return S_OK;
  return HresultFromError(error);
}

HRESULT OpenLogFile(const SYSTEMTIME& now, uint32_t days_to_keep, LogFile** file,
                    bool* wait_a_second) {
  *file = nullptr;
  *wait_a_second = false;

  WCHAR path[MAX_PATH];
  HRESULT hr = PrepareProgramFolder(path);
  if (FAILED(hr)) return hr;
  size_t folder_length = lstrlenW(path);
  WCHAR file_name[64];
  hr = StringCchPrintfW(file_name, 64, WIDE("Trace-%4d-%02d-%02d-%02d-%02d-%02d-p%d.log"),
                        now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                        static_cast<int>(GetCurrentProcessId()));
  if (FAILED(hr)) return hr;
  if (FAILED(StringCchCatW(path, MAX_PATH, file_name))) return E_FAIL;

  // Appending (rather than writing at a position) keeps the lines whole when an earlier
  // Tracer's last lines still go to the same file.
  HANDLE handle =
      CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
  bool created = handle != INVALID_HANDLE_VALUE;
  uint64_t size = 0;
  if (!created) {
    if (GetLastError() != ERROR_FILE_EXISTS) return HresultFromError(GetLastError());
    hr = OpenExistingLogFile(path, &handle, &size);
    if (FAILED(hr)) return hr;
  }
  LogFile* opened = new (std::nothrow) LogFile(handle, size, path);
  if (opened == nullptr) {
    (void)CloseHandle(handle);
    return E_OUTOFMEMORY;
  }

  // A new file starts with the byte-order mark, and so does one that log rotation emptied.
  if (size == 0 && !opened->Append(kByteOrderMark, 3)) {
    hr = HresultFromError(GetLastError());
    opened->Release();
    if (created) (void)DeleteFileW(path);
    *wait_a_second = true;
    return hr;
  }
  if (created) {
    path[folder_length] = 0;
    (void)DeleteOldLogFiles(path, now, days_to_keep);
  }
  *file = opened;
  return S_OK;
}
