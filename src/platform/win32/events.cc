// Events and waits over a mutex and a condition variable.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "platform/win32.h"
#include "win32/handles.h"
#include "win32/no_throw.h"

namespace tovrel::platform {

namespace {

constexpr HandleKind kEventKind{"event", CloseCall::kCloseHandle};

class EventObject : public WaitableObject {
 public:
  EventObject(bool manual_reset, bool signalled)
      : manual_reset_(manual_reset), signalled_(signalled) {}

  const HandleKind& kind() const override { return kEventKind; }

  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signalled_ = true;
      ++sets_;
    }
    // An auto-reset signal is for one waiter; the one woken takes it under the lock, and a
    // waiter woken spuriously finds it gone and sleeps again.
    if (manual_reset_) {
      changed_.notify_all();
    } else {
      changed_.notify_one();
    }
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }

  DWORD Wait(DWORD milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // A manual-reset event releases every thread waiting when it is set, even when it is
    // reset again before they run.
    const uint64_t sets_at_start = sets_;
    auto is_signalled = [this, sets_at_start] {
      return signalled_ || (manual_reset_ && sets_ != sets_at_start);
    };
    if (milliseconds == INFINITE) {
      changed_.wait(lock, is_signalled);
    } else {
      // A steady clock, so that a change of the system time neither shortens nor stretches
      // the wait.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
      if (!changed_.wait_until(lock, deadline, is_signalled)) return WAIT_TIMEOUT;
    }
    if (!manual_reset_) signalled_ = false;
    return WAIT_OBJECT_0;
  }

 private:
  const bool manual_reset_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;
  uint64_t sets_ = 0;
};

std::shared_ptr<EventObject> EventOf(HANDLE handle) {
  return LookupHandleAs<EventObject>(handle, kEventKind);
}

}  // namespace

}  // namespace tovrel::platform

using tovrel::platform::EventObject;
using tovrel::platform::EventOf;

extern "C" {

HANDLE CreateEventW(SECURITY_ATTRIBUTES* /*security*/, BOOL manual_reset, BOOL initial_state,
                    const WCHAR* name) {
  return tovrel::platform::NoThrow<HANDLE>(nullptr, [&]() -> HANDLE {
    if (name != nullptr) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
    }
    std::shared_ptr<EventObject> event;
    try {
      event = std::make_shared<EventObject>(manual_reset != FALSE, initial_state != FALSE);
    } catch (const std::bad_alloc&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    HANDLE handle = tovrel::platform::InsertHandle(std::move(event));
    if (handle == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    return handle;
  });
}

BOOL SetEvent(HANDLE event) {
  std::shared_ptr<EventObject> object = EventOf(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  std::shared_ptr<EventObject> object = EventOf(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto waitable = std::dynamic_pointer_cast<tovrel::platform::WaitableObject>(
      tovrel::platform::LookupAnyHandle(handle));
  if (!waitable) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return waitable->Wait(milliseconds);
}

}  // extern "C"
