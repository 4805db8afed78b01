// Ownership of OpenSSL objects: UniquePtr<T> is a std::unique_ptr whose deleter is the type's
// own free function, as BoringSSL's bssl::UniquePtr does it. Each type the component holds has
// one deleter specialisation below; holding a type without one does not compile.
//
// An object made by a function that returns it is held at once:
// `UniquePtr<BIO> bio(BIO_new_mem_buf(...))` or `key.reset(...)`. One that arrives through an
// out-parameter (PKCS12_parse, PemToRsaKey) is received with `Receive(holder)`, which, like
// the COM holders' Receive(), requires the holder to be empty in every build.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "core/holders.h"

namespace openssl_internal {

template <typename T>
struct Deleter;

#define TOVREL_OPENSSL_DELETER(type, free_function)              \
  template <>                                                    \
  struct Deleter<type> {                                         \
    void operator()(type* value) const { free_function(value); } \
  }
TOVREL_OPENSSL_DELETER(BIO, BIO_free);
TOVREL_OPENSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
TOVREL_OPENSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
TOVREL_OPENSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
TOVREL_OPENSSL_DELETER(PKCS12, PKCS12_free);
TOVREL_OPENSSL_DELETER(X509, X509_free);
#undef TOVREL_OPENSSL_DELETER

}  // namespace openssl_internal

template <typename T>
using UniquePtr = std::unique_ptr<T, openssl_internal::Deleter<T>>;

namespace openssl_internal {

// The out-parameter place of Receive: converts to T** for the call, and hands what the call
// wrote to the holder when the full expression ends.
template <typename T>
class Receiver {
 public:
  explicit Receiver(UniquePtr<T>& holder) : holder_(holder) {
    if (holder_ != nullptr) holders_internal::ReceiveIntoOccupiedHolder();
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (received_ != nullptr) holder_.reset(received_);
  }
  operator T**() { return &received_; }

 private:
  UniquePtr<T>& holder_;
  T* received_ = nullptr;
};

}  // namespace openssl_internal

// The place an out-parameter writes an OpenSSL object to, for `holder`, which must be empty
// (aborts otherwise). Use it only as an argument of the call that fills it.
template <typename T>
[[nodiscard]] openssl_internal::Receiver<T> Receive(UniquePtr<T>& holder) {
  return openssl_internal::Receiver<T>(holder);
}
