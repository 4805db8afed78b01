// Debugger output, debugger detection and the system's message texts.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/win32.h"

namespace {

std::mutex g_sink_mutex;
DebugOutputSink g_sink = nullptr;
void* g_sink_context = nullptr;
std::atomic<int> g_forced_debugger{-1};
std::atomic<DebugBreakHandler> g_break_handler{nullptr};

// Whether a tracer is attached, from /proc. Reading it costs microseconds and every trace
// line asks, so the answer is kept for a tenth of a second.
bool TracerAttached() {
  static std::atomic<long long> checked_at{-1};
  static std::atomic<bool> attached{false};
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  long long last = checked_at.load(std::memory_order_relaxed);
  if (last >= 0 && now_ms - last < 100) return attached.load(std::memory_order_relaxed);
  bool found = false;
  if (FILE* status = fopen("/proc/self/status", "re")) {
    char line[256];
    while (fgets(line, sizeof(line), status) != nullptr) {
      if (strncmp(line, "TracerPid:", 10) == 0) {
        found = strtol(line + 10, nullptr, 10) != 0;
        break;
      }
    }
    fclose(status);
  }
  attached.store(found, std::memory_order_relaxed);
  checked_at.store(now_ms, std::memory_order_relaxed);
  return found;
}

bool DebugOutputRequested() {
  static const bool requested = [] {
    const char* value = getenv("TOVREL_DEBUG_OUTPUT");
    return value != nullptr && strcmp(value, "1") == 0;
  }();
  return requested;
}

struct MessageText {
  uint32_t code;
  const char* text;
};

// Texts for the codes this system produces. Win32 codes also answer for their HRESULT form
// (0x8007xxxx).
constexpr MessageText kWin32Texts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_ARITHMETIC_OVERFLOW, "Arithmetic result exceeded 32 bits."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been deleted."},
    {ERROR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_DATATYPE_MISMATCH, "The data type of the value does not match the expected type."},
    {ERROR_UNSUPPORTED_TYPE, "Data of this type is not supported."},
    {ERROR_INVALID_STATE,
     "The group or resource is not in the correct state to perform the requested operation."},
};

constexpr MessageText kHresultTexts[] = {
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80040110, "Class does not support aggregation (or class object is remote)"},
    {0x80040111, "ClassFactory cannot supply requested class"},
    {0x80040154, "Class not registered"},
    {0x8002801D, "Library not registered."},
    {0x8002802B, "Element not found."},
    {0x80029C4A, "Error loading type library/DLL."},
    {0x80020006, "Unknown name."},
    {0x80020003, "Member not found."},
    {0x8002000E, "Invalid number of parameters."},
    {0x80020005, "Type mismatch."},
    {0x80030001, "Unable to perform requested operation."},
    {0x80030009, "Invalid pointer error."},
};

const char* FindText(DWORD id) {
  for (const MessageText& entry : kHresultTexts) {
    if (entry.code == id) return entry.text;
  }
  DWORD win32 = id;
  if ((id & 0xFFFF0000u) == 0x80070000u)
    win32 = id & 0xFFFFu;
  else if ((id & 0x80000000u) != 0)
    return nullptr;
  for (const MessageText& entry : kWin32Texts) {
    if (entry.code == win32) return entry.text;
  }
  return nullptr;
}

}  // namespace

extern "C" {

void PlatformSetDebugOutputSink(DebugOutputSink sink, void* context) {
  std::lock_guard<std::mutex> hold(g_sink_mutex);
  g_sink = sink;
  g_sink_context = context;
}

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> hold(g_sink_mutex);
  if (g_sink != nullptr) {
    g_sink(text, g_sink_context);
    return;
  }
  if (DebugOutputRequested() || TracerAttached()) {
    fputs(text, stderr);
  }
}

BOOL IsDebuggerPresent() {
  int forced = g_forced_debugger.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0 ? TRUE : FALSE;
  return TracerAttached() ? TRUE : FALSE;
}

void PlatformSetDebuggerPresent(int present) {
  g_forced_debugger.store(present < 0 ? -1 : (present != 0 ? 1 : 0), std::memory_order_relaxed);
}

void DebugBreak() {
  DebugBreakHandler handler = g_break_handler.load();
  if (handler != nullptr) {
    handler();
    return;
  }
  raise(SIGTRAP);
}

void PlatformSetDebugBreakHandler(DebugBreakHandler handler) { g_break_handler.store(handler); }

DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                     char* buffer, DWORD size, va_list* args) {
  (void)source;
  (void)language_id;
  (void)args;
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0 ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = FindText(message_id);
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  size_t length = strlen(text);
  // The platform's message texts end with CR LF.
  if (length + 3 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(buffer, text, length);
  memcpy(buffer + length, "\r\n", 3);
  return static_cast<DWORD>(length + 2);
}

}  // extern "C"
