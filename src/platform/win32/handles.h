// Kernel-object handles: the table behind HANDLE values of files (and any other object that
// CloseHandle closes). A handle is a small number, never null or INVALID_HANDLE_VALUE; the
// object stays alive while a call uses it even if another thread closes the handle meanwhile.
#pragma once

#include <memory>

#include "platform/types.h"

namespace tovrel::platform {

enum class HandleKind { kFile, kSearch, kOther };

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  virtual HandleKind kind() const = 0;
};

// Registers `object` and returns its handle (null when out of memory).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object of `handle` if it is of `kind`; null otherwise.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, HandleKind kind);
// Removes `handle` if it is of `kind`; false (nothing removed) otherwise. The object is
// destroyed when its last user lets it go.
bool RemoveHandle(HANDLE handle, HandleKind kind);

}  // namespace tovrel::platform
