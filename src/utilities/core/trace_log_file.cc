// The trace log's files. See trace_log_file.h.
//
// These functions run under the Tracer's lock, on the way to writing a trace line, so they
// do not trace themselves: a line from here would come back to the same lock and the same
// half-opened file.
#include "utilities/core/trace_log_file.h"

#include <cstring>
#include <new>

#include "utilities/core/tracer.h"

namespace {

constexpr WCHAR kSettingsFolderKey[] = u"Software\\Corvane\\Tessel";
constexpr WCHAR kDefaultSubfolder[] = u"\\Corvane\\Tessel\\Tracing";
// 24 hours * 3600 s * 10,000,000 units per second = 864,000,000,000.
constexpr ULONGLONG kFileTimeUnitsPerDay = 864000000000ULL;  // 100-ns units
constexpr size_t kMaxDebuggerCopy = 0x7FFFFFFE;

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

// HRESULT_FROM_WIN32(ERROR_SUCCESS) is S_OK, which would turn a failure whose last error was never
// set into a success.
HRESULT HresultFromError(DWORD error) {
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// Joins the two halves into one count of 100-ns units so dates can be subtracted.
ULONGLONG FileTimeValue(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

LogFile::~LogFile() {
  if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) (void)CloseHandle(handle_);
}

// The debugger gets the bytes even when no file is open. The size grows by what WriteFile reports
// written, so a short write is counted as it happened.
void LogFile::Write(const void* bytes, size_t length) {
  if (length == 0) return;
  OutputBytesToDebugger(static_cast<const char*>(bytes), length);
  // WriteFile takes a DWORD length, so ranges above 4 GiB go to the debugger only.
  if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE || length > 0xFFFFFFFFu) return;
  DWORD written = 0;
  (void)WriteFile(handle_, bytes, static_cast<DWORD>(length), &written, nullptr);
  size_.fetch_add(written, std::memory_order_relaxed);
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
  // A range already ending in NUL is a terminated text and needs no copy.
  if (bytes[length - 1] == '\0') {
    OutputDebugStringA(bytes);
    return;
  }
  char* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, length + 1));
  if (copy == nullptr) {
    OutputDebugStringA("WARNING: Could not allocate memory to output to debugger");
    return;
  }
  // A longer range is not copied; the block allocated above is still freed below.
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
  // SHRegGetValueW takes the buffer size in bytes, not characters.
  DWORD size = MAX_PATH * sizeof(WCHAR);
  LSTATUS status = SHRegGetValueW(HKEY_CURRENT_USER, kSettingsFolderKey, u"LogFolder",
                                  SRRF_RT_REG_SZ, nullptr, folder, &size);
  // An empty LogFolder would put the log in whatever the current folder is; it is taken as
  // not set.
  if (status != ERROR_SUCCESS || folder[0] == 0) {
    folder[0] = 0;
    // CSIDL_FLAG_CREATE makes SHGetFolderPathW create the special folder when it is missing.
    int special =
        FLAGS_use_common_appdata_directory_for_tracing ? CSIDL_COMMON_APPDATA : CSIDL_LOCAL_APPDATA;
    HRESULT hr =
        SHGetFolderPathW(nullptr, special | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder);
    if (FAILED(hr)) return hr;
    if (!PathAppendW(folder, kDefaultSubfolder)) return E_FAIL;
  }
  // "/" separates folders as "\" does here; the root itself keeps its separator.
  size_t length = lstrlenW(folder);
  // For example "D:\Logs\" becomes "D:\Logs"; a single "\" is left as it is.
  if (length > 1 && IsSeparator(folder[length - 1])) folder[length - 1] = 0;
  return S_OK;
}

HRESULT CreateFolderWithParents(const WCHAR* path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder.
  HANDLE existing = CreateFileW(path, SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_NO_RECALL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    (void)CloseHandle(existing);
    return S_OK;
  }
  DWORD error = GetLastError();
  // Any other error, such as access denied, is returned without trying to create anything.
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    return HresultFromError(error);
  }
  // The usual case: only the last folder is missing.
  if (CreateDirectoryW(path, nullptr)) return S_OK;
  error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return S_OK;

  // Some folder above is missing too: create them from the root down.
  WCHAR prefix[MAX_PATH];
  if (FAILED(StringCchCopyW(prefix, MAX_PATH, path))) return HRESULT_FROM_WIN32(error);
  size_t start = 0;
  // The loop starts behind a leading separator or a drive root, so neither "" nor "C:" is created.
  // For "C:\A\B\C" it creates "C:\A", then "C:\A\B", and the last call creates the whole path.
  if (IsSeparator(path[0])) {
    start = 1;
  } else if (path[0] != 0 && path[1] == u':' && IsSeparator(path[2])) {
    start = 3;
  }
  for (size_t i = start; path[i] != 0; ++i) {
    if (!IsSeparator(path[i])) continue;
    // Cuts the copy short at this separator, then restores it for the next, longer prefix.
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
  // folder must end with a separator because the pattern is appended directly to it.
  HRESULT hr =
      StringCchPrintfW(pattern, MAX_PATH, u"%sTrace-%s-%s-%s-*.log", folder, u"????", u"??", u"??");
  if (FAILED(hr)) return hr;

  // Every file of the cut-off date and before sorts at or below "Trace-<cut-off date>-24",
  // since a real name's hour never exceeds 23.
  FILETIME now_time;
  if (!SystemTimeToFileTime(&now, &now_time)) return HresultFromError(GetLastError());
  ULONGLONG value = FileTimeValue(now_time);
  // For example 7 days is 6,048,000,000,000 units back from now.
  ULONGLONG kept = static_cast<ULONGLONG>(days_to_keep) * kFileTimeUnitsPerDay;
  if (kept > value) return S_OK;  // the cut-off lies before any date a name can carry
  value -= kept;
  FILETIME cutoff_time = {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
  SYSTEMTIME cutoff_date;
  if (!FileTimeToSystemTime(&cutoff_time, &cutoff_date)) return HresultFromError(GetLastError());
  WCHAR cutoff[64];
  // With zero-padded month and day, lstrcmpiW orders these names as their dates, so names of later
  // days compare above this cut-off.
  hr = StringCchPrintfW(cutoff, 64, u"Trace-%4d-%02d-%02d-24", cutoff_date.wYear,
                        cutoff_date.wMonth, cutoff_date.wDay);
  if (FAILED(hr)) return hr;

  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A missing folder or no matching file means there is nothing to delete.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_NO_MORE_FILES) {
      return S_OK;
    }
    return HresultFromError(error);
  }
  DWORD error = ERROR_SUCCESS;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        found.cFileName[0] != 0 && lstrcmpiW(found.cFileName, cutoff) <= 0) {
      WCHAR path[MAX_PATH];
      if (SUCCEEDED(StringCchPrintfW(path, MAX_PATH, u"%s%s", folder, found.cFileName))) {
        (void)DeleteFileW(path);
      }
    }
    // The loop only ends here; ERROR_NO_MORE_FILES, the normal end of a search, becomes S_OK
    // below.
    if (!FindNextFileW(search, &found)) {
      error = GetLastError();
      break;
    }
  } while (true);
  (void)FindClose(search);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_NO_MORE_FILES) {
    return S_OK;
  }
  return HresultFromError(error);
}

HRESULT OpenNewLogFile(const SYSTEMTIME& now, uint32_t days_to_keep, LogFile** file) {
  static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
  *file = nullptr;

  WCHAR path[MAX_PATH];
  HRESULT hr = GetLogFolder(path);
  if (FAILED(hr)) return hr;

  // One subfolder per host program, named after its executable.
  WCHAR executable[MAX_PATH] = {};
  DWORD length = GetModuleFileNameW(nullptr, executable, MAX_PATH);
  if (length == 0) return HresultFromError(GetLastError());
  // GetModuleFileNameW may leave a truncated path unterminated, so the last character is forced to
  // NUL.
  executable[MAX_PATH - 1] = 0;
  WCHAR* name = PathFindFileNameW(executable);
  // For example "host.exe" leaves "host" as the subfolder name.
  PathRemoveExtensionW(name);
  if (!PathAppendW(path, name)) return E_FAIL;

  hr = CreateFolderWithParents(path);
  if (FAILED(hr)) return hr;
  // DeleteOldLogFiles and the file name below are joined directly behind this separator.
  if (FAILED(StringCchCatW(path, MAX_PATH, u"\\"))) return E_FAIL;

  (void)DeleteOldLogFiles(path, now, days_to_keep);

  WCHAR file_name[64];
  hr = StringCchPrintfW(file_name, 64, u"Trace-%4d-%02d-%02d-%02d-%02d-%02d-p%d.log", now.wYear,
                        now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                        static_cast<int>(GetCurrentProcessId()));
  if (FAILED(hr)) return hr;
  if (FAILED(StringCchCatW(path, MAX_PATH, file_name))) return E_FAIL;

  // CREATE_NEW fails rather than reuse a file of the same second and process; sharing lets other
  // programs read the log while it is written.
  HANDLE handle =
      CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return HresultFromError(GetLastError());

  DWORD written = 0;
  if (!WriteFile(handle, kByteOrderMark, 3, &written, nullptr)) {
    hr = HresultFromError(GetLastError());
    (void)CloseHandle(handle);
    return hr;
  }
  // written, the byte-order mark's bytes, becomes the starting size; from here the LogFile owns
  // the handle.
  LogFile* created = new (std::nothrow) LogFile(handle, written);
  if (created == nullptr) {
    (void)CloseHandle(handle);
    return E_OUTOFMEMORY;
  }
  *file = created;
  return S_OK;
}
