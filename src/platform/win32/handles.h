// Kernel-object handles: the table behind the HANDLE values of files, searches, events and
// whatever kind of object comes next. A handle is a small number, never null or
// INVALID_HANDLE_VALUE; the object stays alive while a call uses it (a wait in progress) even
// if another thread closes the handle meanwhile.
//
// The kinds are an open set. Each area declares its own kind as a constant, for example
//   inline constexpr HandleKind kEventKind{"event", CloseCall::kCloseHandle};
// and its objects derive from KernelObject, overriding Close() when closing the handle must do
// more than letting the object go. The table compares kinds by address, so two kinds never
// mix up even if they share a name.
#pragma once

#include <memory>

#include "platform/types.h"

namespace tovrel::platform {

// The call that closes handles of a kind.
enum class CloseCall {
  kCloseHandle,  // CloseHandle (files, events, threads)
  kOwnCall,      // a close call of the kind's own (FindClose); CloseHandle refuses the handle
};

struct HandleKind {
  const char* name;  // for diagnostics
  CloseCall close_call;
};

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  virtual const HandleKind& kind() const = 0;
  // Called once, when the handle is closed, after it has left the table and outside the
  // table's lock. The object itself is destroyed when its last user lets it go, which may be
  // later (a wait that holds it).
  virtual void Close() {}
};

// An object a thread can wait for (WaitForSingleObject).
class WaitableObject : public KernelObject {
 public:
  // WAIT_OBJECT_0 once signalled (consuming the signal where the kind says so), or
  // WAIT_TIMEOUT after `milliseconds` (INFINITE: never).
  virtual DWORD Wait(DWORD milliseconds) = 0;
};

// Registers `object` and returns its handle (null when out of memory).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object of `handle` if it is of `kind`; null otherwise.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, const HandleKind& kind);

// The object of `handle` whatever its kind; null for a handle that is not open.
std::shared_ptr<KernelObject> LookupAnyHandle(HANDLE handle);

// The object of `handle` as `T` if it is of `kind`.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, const HandleKind& kind) {
  return std::static_pointer_cast<T>(LookupHandle(handle, kind));
}

// Closes `handle` if it is of `kind`: removes it and calls the object's Close(). False
// (nothing done) for a handle that is not open or of another kind.
bool CloseHandleOfKind(HANDLE handle, const HandleKind& kind);

// Closes `handle` if its kind is closed by CloseHandle; false otherwise.
bool CloseHandleOfAnyKind(HANDLE handle);

}  // namespace tovrel::platform
