// RAII holders for what a function owns from COM and the platform: interface pointers, BSTRs,
// task memory, arrays from new[] and platform handles. OpenSSL objects have their own header,
// core/openssl_ptr.h, so that code without cryptography does not see OpenSSL.
//
// Every holder owns one pointer, is move-only, and frees it on destruction or Reset; freeing
// null is a no-op. An out-parameter is received with `Receive()`, which hands out the address
// of the held pointer only while the holder is empty: receiving into a holder that still owns
// something would lose that object, so it is reported on stderr and the process aborts, in
// every build.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/platform.h"

namespace holders_internal {

// Called when a holder that is not empty is asked to receive: a programming error that would
// leak, and that no caller can recover from.
[[noreturn]] inline void ReceiveIntoOccupiedHolder() {
  std::fputs("tovrel: receiving into a holder that is not empty\n", stderr);
  std::abort();
}

// The shared shape of the holders: one owned pointer, released by `Free`.
template <typename T, typename Free>
class Holder {
 public:
  Holder() = default;
  explicit Holder(T* value) : value_(value) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  Holder(Holder&& other) noexcept : value_(other.Detach()) {}
  Holder& operator=(Holder&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  ~Holder() { Reset(); }

  T* Get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  void Reset(T* value = nullptr) {
    T* old = value_;
    value_ = value;
    if (old != nullptr) Free()(old);
  }
  [[nodiscard]] T* Detach() { return std::exchange(value_, nullptr); }
  // The place an out-parameter writes to. The holder must be empty (aborts otherwise).
  [[nodiscard]] T** Receive() {
    if (value_ != nullptr) ReceiveIntoOccupiedHolder();
    return &value_;
  }

 protected:
  T* value_ = nullptr;
};

// COM interfaces and the component's own reference-counted objects alike.
struct ReleaseReference {
  template <typename T>
  void operator()(T* value) const {
    value->Release();
  }
};
struct FreeTaskMemory {
  void operator()(void* value) const { CoTaskMemFree(value); }
};
template <typename T>
struct DeleteArray {
  void operator()(T* value) const { delete[] value; }
};
struct FreeBstr {
  void operator()(OLECHAR* value) const { SysFreeString(value); }
};
struct CloseHandleFree {
  void operator()(void* value) const {
    if (value != INVALID_HANDLE_VALUE) (void)CloseHandle(value);
  }
};

}  // namespace holders_internal

// A COM interface pointer, or a RefCountedObject, holding one reference.
template <typename T>
class ComPtr : public holders_internal::Holder<T, holders_internal::ReleaseReference> {
  using Base = holders_internal::Holder<T, holders_internal::ReleaseReference>;

 public:
  using Base::Base;
  T* operator->() const { return this->value_; }
  // Takes a reference of its own on `value`.
  void Share(T* value) {
    if (value != nullptr) value->AddRef();
    this->Reset(value);
  }
};

// A string or buffer in COM task memory (CoTaskMemAlloc).
template <typename T>
class ScopedCoMem : public holders_internal::Holder<T, holders_internal::FreeTaskMemory> {
  using Base = holders_internal::Holder<T, holders_internal::FreeTaskMemory>;

 public:
  using Base::Base;
  T& operator[](size_t index) const { return this->value_[index]; }
};

// An array from new[].
template <typename T>
class ScopedArray : public holders_internal::Holder<T, holders_internal::DeleteArray<T>> {
  using Base = holders_internal::Holder<T, holders_internal::DeleteArray<T>>;

 public:
  using Base::Base;
  T& operator[](size_t index) const { return this->value_[index]; }
};

// A BSTR (SysAllocString).
class ScopedBstr : public holders_internal::Holder<OLECHAR, holders_internal::FreeBstr> {
  using Base = holders_internal::Holder<OLECHAR, holders_internal::FreeBstr>;

 public:
  using Base::Base;
};

// A platform handle closed with CloseHandle (files today). The platform reports a failed open
// as INVALID_HANDLE_VALUE, which the holder keeps as empty, so "no handle" has one spelling.
class ScopedHandle : public holders_internal::Holder<void, holders_internal::CloseHandleFree> {
  using Base = holders_internal::Holder<void, holders_internal::CloseHandleFree>;

 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : Base(Valid(handle)) {}
  void Reset(HANDLE handle = nullptr) { Base::Reset(Valid(handle)); }

 private:
  static HANDLE Valid(HANDLE handle) { return handle == INVALID_HANDLE_VALUE ? nullptr : handle; }
};

// Runs `action` when the scope ends, on every way out: cleanup that is not the release of one
// owned pointer, such as a hook that must see the function's result before its holders let go.
template <typename Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(action) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Action action_;
};
