// RAII holders for everything a function owns: COM interfaces, BSTRs, task memory, arrays
// from new[] and OpenSSL objects. Freeing null is a no-op; taking the address of a holder
// (to receive an out-parameter) requires it to be empty, which debug builds check.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cassert>
#include <memory>
#include <utility>

#include "platform/platform.h"

namespace holders_internal {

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
  // For out-parameters: the holder must be empty, so nothing leaks.
  T** Receive() {
    assert(value_ == nullptr && "receiving into a holder that is not empty");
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

}  // namespace holders_internal

// A COM interface pointer, or a RefCountedObject, holding one reference.
template <typename T>
class ComPtr : public holders_internal::Holder<T, holders_internal::ReleaseReference> {
  using Base = holders_internal::Holder<T, holders_internal::ReleaseReference>;

 public:
  using Base::Base;
  T* operator->() const { return this->value_; }
  T** operator&() { return this->Receive(); }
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
  T** operator&() { return this->Receive(); }
  T& operator[](size_t index) const { return this->value_[index]; }
};

// An array from new[].
template <typename T>
class ScopedArray : public holders_internal::Holder<T, holders_internal::DeleteArray<T>> {
  using Base = holders_internal::Holder<T, holders_internal::DeleteArray<T>>;

 public:
  using Base::Base;
  T** operator&() { return this->Receive(); }
  T& operator[](size_t index) const { return this->value_[index]; }
};

struct FreeBstr {
  void operator()(OLECHAR* value) const { SysFreeString(value); }
};

// A BSTR (SysAllocString).
class ScopedBstr : public holders_internal::Holder<OLECHAR, FreeBstr> {
  using Base = holders_internal::Holder<OLECHAR, FreeBstr>;

 public:
  using Base::Base;
  BSTR* operator&() { return Receive(); }
};

// OpenSSL objects, each with its own free function.
template <typename T>
struct OpenSslDeleter;
#define TOVREL_OPENSSL_DELETER(type, free_function)              \
  template <>                                                    \
  struct OpenSslDeleter<type> {                                  \
    void operator()(type* value) const { free_function(value); } \
  }
// RSA keys are what the signing code works with; OpenSSL 3 marks the type deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TOVREL_OPENSSL_DELETER(RSA, RSA_free);
#pragma GCC diagnostic pop
TOVREL_OPENSSL_DELETER(BIO, BIO_free);
TOVREL_OPENSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
TOVREL_OPENSSL_DELETER(PKCS12, PKCS12_free);
TOVREL_OPENSSL_DELETER(X509, X509_free);
#undef TOVREL_OPENSSL_DELETER

template <typename T>
class UniquePtr : public holders_internal::Holder<T, OpenSslDeleter<T>> {
  using Base = holders_internal::Holder<T, OpenSslDeleter<T>>;

 public:
  using Base::Base;
  T** operator&() { return this->Receive(); }
};
