// Base of the reference-counted objects that are not COM objects (JSON readers and writers,
// the trace log's file object): the count starts at 1 and the object deletes itself at 0.
#pragma once

#include <atomic>

#include "platform/platform.h"

class RefCountedObject {
 public:
  RefCountedObject() = default;
  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;

  ULONG AddRef() { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }

  ULONG Release() {
    ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  ULONG GetRefCount() const { return references_.load(std::memory_order_acquire); }

 protected:
  virtual ~RefCountedObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};
