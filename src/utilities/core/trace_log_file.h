// The trace log's files: the object that owns one open log file, the folder the files go
// to, the naming of new files and the deletion of old ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "utilities/core/ref_counted.h"

// One open log file. The Tracer holds a reference to its current file and every write takes
// one of its own, so a roll-over never closes a file that another thread is still writing;
// the handle is closed with the last reference.
//
// The file's size is counted here as bytes are written rather than asked from the file
// system for every line: only this object writes the file (it was created new, under a name
// that holds the process id), so the count is the size, and a line costs one system call
// instead of two.
class LogFile : public RefCountedObject {
 public:
  // `size` is what the file already holds (its byte-order mark).
  LogFile(HANDLE handle, uint64_t size) : handle_(handle), size_(size) {}

  HANDLE handle() const { return handle_; }
  uint64_t size() const { return size_.load(std::memory_order_relaxed); }

  // Sends the bytes to an attached debugger, then appends them to the file with one write.
  // Nothing happens for an empty range; a write error is ignored (what was written counts).
  void Write(const void* bytes, size_t length);

 private:
  ~LogFile() override;

  HANDLE handle_;
  std::atomic<uint64_t> size_;
};

// The local date of `time` as year * 65536 + month * 256 + day, which orders like the date.
inline uint32_t LogFileDate(const SYSTEMTIME& time) {
  return static_cast<uint32_t>(time.wYear) * 65536 + static_cast<uint32_t>(time.wMonth) * 256 +
         time.wDay;
}

// Passes a byte range to the debugger output while a debugger is attached. The output needs
// a terminated text, so a range that does not end with NUL is copied first; when the copy
// cannot be made, a warning goes out instead.
void OutputBytesToDebugger(const char* bytes, size_t length);

// The folder of the log: the user's LogFolder setting, else the application data folder (the
// machine's under FLAGS_use_common_appdata_directory_for_tracing, the user's otherwise) with
// "\Corvane\Tessel\Tracing" appended; without a trailing separator. `folder` holds MAX_PATH
// characters. Returns S_OK; the error of SHGetFolderPathW; E_FAIL when the path does not fit.
[[nodiscard]] HRESULT GetLogFolder(WCHAR* folder);

// Creates `path` (no trailing separator) and every missing folder above it. Returns S_OK
// when it exists afterwards, else HRESULT_FROM_WIN32 of the error that stopped it.
[[nodiscard]] HRESULT CreateFolderWithParents(const WCHAR* path);

// Deletes the log files of `folder` (with its trailing separator) dated `days_to_keep` days
// before `now` or earlier, whatever the case of their names; folders are left alone. Files
// that cannot be deleted are skipped. Returns S_OK, also when there is nothing to delete, or
// HRESULT_FROM_WIN32 of a search error.
[[nodiscard]] HRESULT DeleteOldLogFiles(const WCHAR* folder, const SYSTEMTIME& now,
                                        uint32_t days_to_keep);

// Makes the file for a new log: the log folder plus the executable's name as a subfolder
// (created if needed), old files deleted, then "Trace-<date and time of now>-p<pid>.log"
// created new and started with the UTF-8 byte-order mark. Returns S_OK with the file in *file
// (one reference, for the caller to release); otherwise the error of the step that failed,
// HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when a file of that second and process exists,
// with *file null.
[[nodiscard]] HRESULT OpenNewLogFile(const SYSTEMTIME& now, uint32_t days_to_keep, LogFile** file);
