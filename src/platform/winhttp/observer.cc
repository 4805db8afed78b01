// The observer of PlatformSetWinHttpObserver.
#include "winhttp/observer.h"

#include <mutex>

#include "win32/no_throw.h"

namespace winhttp_internal {

namespace {

// Held while a report is handed over, so that an observer that was replaced or removed is
// never called afterwards (its context may be gone).
std::mutex g_observer_lock;
PlatformWinHttpObserver g_observer = nullptr;
void* g_observer_context = nullptr;

}  // namespace

void ReportToObserver(const PlatformWinHttpReport& report) {
  std::lock_guard<std::mutex> hold(g_observer_lock);
  if (g_observer != nullptr) g_observer(&report, g_observer_context);
}

}  // namespace winhttp_internal

extern "C" {

void PlatformSetWinHttpObserver(PlatformWinHttpObserver observer, void* context) {
  tovrel::platform::NoThrow([&] {
    std::lock_guard<std::mutex> hold(winhttp_internal::g_observer_lock);
    winhttp_internal::g_observer = observer;
    winhttp_internal::g_observer_context = context;
  });
}

}  // extern "C"
