// Debugger output, debugger detection and the system's message texts.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/process.h"
#include "platform/win32.h"
#include "win32/descriptors.h"
#include "win32/no_throw.h"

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
  if (FILE* status = tovrel::platform::OpenForReading("/proc/self/status")) {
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

// Texts for the codes this system produces, from the one error list; codes without a text
// are left in and never match. Win32 codes also answer for their HRESULT form (0x8007xxxx).
constexpr MessageText kHresultTexts[] = {
#define TOVREL_HRESULT(name, value, text) {value, text},
#define TOVREL_WIN32_ERROR(name, code, text)
#define TOVREL_WINHTTP_ERROR(name, code, text)
#include "platform/error_list.h"
#undef TOVREL_HRESULT
#undef TOVREL_WIN32_ERROR
#undef TOVREL_WINHTTP_ERROR
};

constexpr MessageText kWin32Texts[] = {
#define TOVREL_HRESULT(name, value, text)
#define TOVREL_WIN32_ERROR(name, code, text) {code, text},
#define TOVREL_WINHTTP_ERROR(name, code, text)
#include "platform/error_list.h"
#undef TOVREL_HRESULT
#undef TOVREL_WIN32_ERROR
#undef TOVREL_WINHTTP_ERROR
};

// The HTTP library's message table: answered for FORMAT_MESSAGE_FROM_HMODULE with the handle
// GetModuleHandleW gives for "winhttp.dll", by the plain code as there (not its HRESULT).
constexpr MessageText kWinHttpTexts[] = {
#define TOVREL_HRESULT(name, value, text)
#define TOVREL_WIN32_ERROR(name, code, text)
#define TOVREL_WINHTTP_ERROR(name, code, text) {code, text},
#include "platform/error_list.h"
#undef TOVREL_HRESULT
#undef TOVREL_WIN32_ERROR
#undef TOVREL_WINHTTP_ERROR
};

const char* FindText(DWORD id) {
  for (const MessageText& entry : kHresultTexts) {
    if (entry.code == id && entry.text != nullptr) return entry.text;
  }
  DWORD win32 = id;
  if ((id & 0xFFFF0000u) == 0x80070000u)
    win32 = id & 0xFFFFu;
  else if ((id & 0x80000000u) != 0)
    return nullptr;
  for (const MessageText& entry : kWin32Texts) {
    if (entry.code == win32 && entry.text != nullptr) return entry.text;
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
  tovrel::platform::NoThrow([&] {
    if (text == nullptr) return;
    std::lock_guard<std::mutex> hold(g_sink_mutex);
    if (g_sink != nullptr) {
      g_sink(text, g_sink_context);
      return;
    }
    if (DebugOutputRequested() || TracerAttached()) {
      fputs(text, stderr);
    }
  });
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
  return tovrel::platform::NoThrow<DWORD>(0, [&]() -> DWORD {
    (void)language_id;
    (void)args;
    constexpr DWORD kSources = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE;
    if ((flags & kSources) == 0 || (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0 ||
        buffer == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // A module is searched before the system; only the HTTP library's handle has a table here.
    const char* text = nullptr;
    if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 && source != nullptr &&
        source == GetModuleHandleW(u"winhttp.dll")) {
      for (const MessageText& entry : kWinHttpTexts) {
        if (entry.code == message_id) text = entry.text;
      }
    }
    if (text == nullptr && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) text = FindText(message_id);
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
  });
}

}  // extern "C"
