// The trace log's files: the object that owns one open log file, the folder the files go
// to, the naming of new files and the deletion of old ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "core/ref_counted.h"

// One open log file. The Tracer holds a reference to its current file and every write takes
// one of its own, so a roll-over never closes a file that another thread is still writing;
// the handle is closed with the last reference.
//
// The file's size is counted here as bytes are written rather than asked from the file
// system for every line: only this process writes the file (its name holds the process id),
// so the count is the size, and a line costs one system call instead of two. The count also
// keeps the file below the process's file-size limit: a write that would start at the limit
// does not fail on this system, it ends the process (SIGXFSZ), so a write that would pass the
// limit is not made and counts as a failed write.
class LogFile : public RefCountedObject {
 public:
  // Takes over `handle`, opened for appending, of the file at `path` that already holds
  // `size` bytes.
  LogFile(HANDLE handle, uint64_t size, const WCHAR* path);

  HANDLE handle() const { return handle_; }
  uint64_t size() const { return size_.load(std::memory_order_relaxed); }
  const WCHAR* path() const { return path_; }

  // Sends the bytes to an attached debugger, then appends them to the file with one write.
  // Nothing happens for an empty range; a write error, or a write the file-size limit
  // forbids, is ignored (what was written counts).
  void Write(const void* bytes, size_t length);

  // Appends the bytes to the file alone. Returns true when all of them were written;
  // otherwise the last error says why, ERROR_DISK_FULL for a write past the size limit.
  [[nodiscard]] bool Append(const void* bytes, size_t length);

  // Whether the file is still the one its path names: false once it has been deleted, or
  // renamed away (by log rotation, say), so that lines would go where nobody looks. A path
  // that cannot be examined for another reason counts as unchanged.
  [[nodiscard]] bool IsStillAtItsPath() const;

  // Reads the process's file-size limit again (it may be changed while the file is open).
  void RefreshSizeLimit();

 private:
  ~LogFile() override;

  HANDLE handle_;
  std::atomic<uint64_t> size_;
  std::atomic<uint64_t> size_limit_;
  WCHAR path_[MAX_PATH] = {};
};

// The local date of `time` as year * 65536 + month * 256 + day, which orders like the date.
inline uint32_t LogFileDate(const SYSTEMTIME& time) {
  return static_cast<uint32_t>(time.wYear) * 65536 + static_cast<uint32_t>(time.wMonth) * 256 +
         time.wDay;
}

// The second of `time` as a number that differs for each second a file name can show.
inline uint64_t LogFileSecond(const SYSTEMTIME& time) {
  return static_cast<uint64_t>(LogFileDate(time)) * 86400 + time.wHour * 3600u +
         time.wMinute * 60u + time.wSecond;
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

// Opens the file for lines written at `now`: "Trace-<date and time of now>-p<pid>.log" in the
// log folder's subfolder named after the executable (created if needed).
//
// A file of that name belongs to this process, opened by an earlier Tracer or before a
// roll-over in the same second: lines are appended to it. Otherwise the file is created, old
// files are deleted (only then, so that the folder is not searched again for every line
// that finds its file in place), and it starts with the UTF-8 byte-order mark.
//
// Returns S_OK with the file in *file (one reference, for the caller to release); otherwise
// the error of the step that failed, with *file null. When the byte-order mark cannot be
// written (a full disk) the file is removed again, so that no empty file is left behind, and
// *wait_a_second is set: trying again within the same second would only repeat that.
[[nodiscard]] HRESULT OpenLogFile(const SYSTEMTIME& now, uint32_t days_to_keep, LogFile** file,
                                  bool* wait_a_second);
