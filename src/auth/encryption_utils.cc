#include "auth/encryption_utils.h"

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "auth/secret_memory.h"
#include "auth/service_account_key.h"
#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/openssl_ptr.h"
#include "core/stream_helpers.h"
#include "core/string_utils.h"

TRACE_SOURCE_FILE("auth\\encryption_utils.cc")

// Error handling: the PKCS#12 readers and SignStringA trace through the FunctionTracer idiom.
// PemToRsaKey and PemTextToRsaKey open no tracer (the calling operation's tracer records their
// failure) and return early. OpenSSL objects and the file are held by UniquePtr from the moment
// they are made; a PEM block by PemBlock, and a key's numbers by their holder, which wipe
// their bytes.

// The objects this file holds beyond those of the shared holders: the decoder, a key's numbers
// (private ones among them, so wiped before they are freed), the list of further certificates
// with its elements, the C run time's file that d2i_PKCS12_fp reads, and the digest fetched
// once.
namespace openssl_internal {
template <>
struct Deleter<EVP_MD> {
  void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
};
template <>
struct Deleter<OSSL_DECODER_CTX> {
  void operator()(OSSL_DECODER_CTX* context) const { OSSL_DECODER_CTX_free(context); }
};
template <>
struct Deleter<OSSL_PARAM> {
  void operator()(OSSL_PARAM* numbers) const {
    for (OSSL_PARAM* number = numbers; number != nullptr && number->key != nullptr; ++number) {
      OPENSSL_cleanse(number->data, number->data_size);
    }
    OSSL_PARAM_free(numbers);
  }
};
template <>
struct Deleter<STACK_OF(X509)> {
  void operator()(STACK_OF(X509) * certificates) const {
    sk_X509_pop_free(certificates, X509_free);
  }
};
template <>
struct Deleter<FILE> {
  void operator()(FILE* file) const { std::fclose(file); }
};
}  // namespace openssl_internal

namespace {

constexpr size_t kMaxSignedTextLength = 0x1FFFFFFF;

// A pass-phrase callback that refuses. Without one, OpenSSL would ask on the terminal for
// the pass phrase of an encrypted key, and a component called by scripts and services must
// never wait for a person.
int RefusePassPhrase(char*, int, int, void*) { return -1; }

// What PEM_read_bio_ex hands out with PEM_FLAG_SECURE; the DER bytes are key material and
// are wiped when freed.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    if (data != nullptr) OPENSSL_secure_clear_free(data, static_cast<size_t>(length));
  }
};

// The fast path for the common key file: when the first PEM block of the text is an
// unencrypted RSA private key, traditional or PKCS#8, it is read by a decoder limited to RSA
// private keys. OpenSSL's generic reader tries every decoder it has and spends most of a key
// read doing so. Like the generic reader, the decoder reads the first PEM block only and
// takes its structure from the block's label. Returns null in every other case (no block,
// another kind of block, a block with headers, a key that is not plain RSA), leaving the
// answer to the generic reader, which reads the same first block the same way; so both paths
// accept the same texts. Leaves nothing on OpenSSL's error queue.
UniquePtr<EVP_PKEY> DecodeFirstBlockAsRsaKey(const char* pem_text) {
  UniquePtr<EVP_PKEY> key;
  EVP_PKEY* decoded = nullptr;
  PemBlock block;
  bool plain_rsa_block = false;
  UniquePtr<BIO> source(BIO_new_mem_buf(pem_text, -1));
  UniquePtr<OSSL_DECODER_CTX> decoder;

  ERR_set_mark();
  if (source && PEM_read_bio_ex(source.get(), &block.name, &block.header, &block.data,
                                &block.length, PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) > 0) {
    plain_rsa_block =
        block.header[0] == '\0' && (std::strcmp(block.name, PEM_STRING_RSA) == 0 ||
                                    std::strcmp(block.name, PEM_STRING_PKCS8INF) == 0);
  }
  if (plain_rsa_block) {
    source.reset(BIO_new_mem_buf(pem_text, -1));
    decoder.reset(OSSL_DECODER_CTX_new_for_pkey(&decoded, "PEM", nullptr, "RSA",
                                                OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
  }
  if (source && decoder &&
      OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), RefusePassPhrase, nullptr) == 1 &&
      OSSL_DECODER_from_bio(decoder.get(), source.get()) == 1 && decoded != nullptr &&
      EVP_PKEY_is_a(decoded, "RSA")) {
    key.reset(decoded);
    decoded = nullptr;
  }
  EVP_PKEY_free(decoded);
  ERR_pop_to_mark();
  return key;
}

// `key` as a key that signs RS256: itself when it is a plain RSA key; when it is an RSA-PSS
// key, a new plain RSA key with the same numbers. OpenSSL lets a PSS key sign with PSS padding
// only, yet its numbers make an RSA key like any other, and a key file holding one is read and
// signed with like the rest; only its PSS restrictions are left behind. Null for a key of
// another type or none, and when the copy cannot be made. Leaves nothing on OpenSSL's error
// queue.
UniquePtr<EVP_PKEY> AsPlainRsaKey(UniquePtr<EVP_PKEY> key) {
  UniquePtr<EVP_PKEY> plain;
  UniquePtr<OSSL_PARAM> numbers;
  UniquePtr<EVP_PKEY_CTX> context;

  ERR_set_mark();
  if (key && EVP_PKEY_is_a(key.get(), "RSA")) {
    plain = std::move(key);
  } else if (key && EVP_PKEY_is_a(key.get(), "RSA-PSS")) {
    context.reset(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // The numbers only: the PSS restrictions travel as other parameters, which the plain RSA
    // type refuses to take.
    if (context && EVP_PKEY_todata(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, Receive(numbers)) == 1 &&
        EVP_PKEY_fromdata_init(context.get()) == 1) {
      EVP_PKEY_fromdata(context.get(), Receive(plain), EVP_PKEY_KEYPAIR, numbers.get());
    }
  }
  ERR_pop_to_mark();
  return plain;
}

// OpenSSL 3 reads PKCS#12 files protected with RC2-40 or single-DES only through its legacy
// provider, and many files in use were made that way. Loading it keeps the default provider
// as the fallback, so nothing else changes for the process. Loaded once, on the first PKCS#12
// read, and kept until the process ends (or the module is unloaded), like the algorithm
// tables; the reference is then given back so that OpenSSL's own clean-up can free the
// provider. Not having it is not an error: files made with current algorithms still open.
class LegacyProvider {
 public:
  LegacyProvider() {
    ERR_set_mark();
    provider_ = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    ERR_pop_to_mark();
  }
  ~LegacyProvider() {
    if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
  }
  LegacyProvider(const LegacyProvider&) = delete;
  LegacyProvider& operator=(const LegacyProvider&) = delete;

 private:
  OSSL_PROVIDER* provider_ = nullptr;
};

void LoadLegacyProvider() { [[maybe_unused]] static LegacyProvider legacy; }

// The RSA keys read last, each found by the SHA-256 digest of the bytes it was read from: a
// PEM text, or a whole key file together with the account it names. Reading a key costs three
// times signing with it: the decoding, and then the Montgomery and blinding values that OpenSSL
// works out on a key's first signature and keeps in the key. A service that asks tokens for
// many users reads the same key file for every one of them. Only the digest of the bytes is
// kept, never the bytes; a key goes out with a reference of its own, so the caller's free leaves
// the kept one alone. OpenSSL signs with one key from several threads at once. The few keys kept
// are freed, and their numbers wiped, by OpenSSL when they drop out or when the module unloads
// or the process ends.
class RecentKeys {
 public:
  using Digest = std::array<unsigned char, 32>;

  // The kept key read from bytes with `digest`, with a new reference, and the account kept
  // with it when `account` is given; null when none is.
  UniquePtr<EVP_PKEY> Find(const Digest& digest, WString* account = nullptr) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < kept_; ++i) {
      if (entries_[i].digest != digest) continue;
      std::rotate(entries_.begin(), entries_.begin() + i, entries_.begin() + i + 1);
      if (EVP_PKEY_up_ref(entries_[0].key.get()) != 1) return nullptr;
      UniquePtr<EVP_PKEY> key(entries_[0].key.get());
      if (account != nullptr) *account = entries_[0].account;
      return key;
    }
    return nullptr;
  }

  // Keeps `key` (a reference of its own) and `account` as the ones read last, dropping the
  // oldest.
  void Keep(const Digest& digest, EVP_PKEY* key, WString account = {}) {
    if (EVP_PKEY_up_ref(key) != 1) return;
    std::lock_guard<std::mutex> hold(lock_);
    std::rotate(entries_.begin(), entries_.end() - 1, entries_.end());
    entries_[0].digest = digest;
    entries_[0].key.reset(key);
    entries_[0].account = std::move(account);
    if (kept_ < entries_.size()) ++kept_;
  }

 private:
  struct Entry {
    Digest digest{};
    UniquePtr<EVP_PKEY> key;
    WString account;
  };
  std::mutex lock_;
  std::array<Entry, 4> entries_;  // the key read or found last first
  size_t kept_ = 0;
};

RecentKeys& KeysReadLately() {
  static RecentKeys keys;
  return keys;
}

RecentKeys& KeyFilesReadLately() {
  static RecentKeys files;
  return files;
}

// The SHA-256 digest of `size` bytes at `bytes`; false when it cannot be made. The algorithm
// is fetched once: looking it up by name for every token cost about as much as digesting the
// key file.
bool DigestOf(const void* bytes, size_t size, RecentKeys::Digest* digest) {
  static const UniquePtr<EVP_MD> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  unsigned int length = 0;
  return sha256 != nullptr &&
         EVP_Digest(bytes, size, digest->data(), &length, sha256.get(), nullptr) == 1 &&
         length == digest->size();
}

// The digest of a key file's bytes as the memory stream `file` holds them.
bool DigestOfStream(IStream* file, RecentKeys::Digest* digest) {
  StreamMemoryLock memory;
  BYTE* bytes = nullptr;
  uint64_t size = 0;
  return file != nullptr && SUCCEEDED(memory.Lock(file, &bytes, &size)) && size <= SIZE_MAX &&
         DigestOf(bytes, static_cast<size_t>(size), digest);
}

// Reads the key of `pem_text` as PemTextToRsaKey describes, without the recent keys.
UniquePtr<EVP_PKEY> ReadRsaKey(const char* pem_text) {
  UniquePtr<EVP_PKEY> key = DecodeFirstBlockAsRsaKey(pem_text);
  if (key) return key;
  UniquePtr<BIO> source(BIO_new_mem_buf(pem_text, -1));
  if (!source) return nullptr;
  return AsPlainRsaKey(UniquePtr<EVP_PKEY>(
      PEM_read_bio_PrivateKey(source.get(), nullptr, RefusePassPhrase, nullptr)));
}

}  // namespace

HRESULT PemTextToRsaKey(const char* pem_text, EVP_PKEY** rsa_key) {
  if (rsa_key != nullptr) *rsa_key = nullptr;
  if (pem_text == nullptr || rsa_key == nullptr) return E_INVALIDARG;

  RecentKeys::Digest digest;
  bool digested = DigestOf(pem_text, std::strlen(pem_text), &digest);
  UniquePtr<EVP_PKEY> key = digested ? KeysReadLately().Find(digest) : nullptr;
  if (!key) {
    key = ReadRsaKey(pem_text);
    if (!key) return E_OUTOFMEMORY;
    if (digested) KeysReadLately().Keep(digest, key.get());
  }
  *rsa_key = key.release();
  return S_OK;
}

HRESULT PemToRsaKey(const ServiceAccountJsonKey* key, EVP_PKEY** rsa_key) {
  ScopedSecretCoMem<char> pem_text;

  if (rsa_key != nullptr) *rsa_key = nullptr;
  if (key == nullptr || rsa_key == nullptr) return E_INVALIDARG;
  HRESULT hr = StringWToStringA(CP_UTF8, key->private_key, pem_text.Receive());
  if (FAILED(hr)) return hr;
  return PemTextToRsaKey(pem_text.Get(), rsa_key);
}

bool FindKeyFileReadLately(IStream* file, ServiceAccountJsonKey** key, EVP_PKEY** rsa_key) {
  if (key != nullptr) *key = nullptr;
  if (rsa_key != nullptr) *rsa_key = nullptr;
  RecentKeys::Digest digest;
  WString account;
  if (key == nullptr || rsa_key == nullptr || !DigestOfStream(file, &digest)) return false;
  UniquePtr<EVP_PKEY> kept = KeyFilesReadLately().Find(digest, &account);
  if (!kept) return false;
  std::unique_ptr<ServiceAccountJsonKey> record(new (std::nothrow) ServiceAccountJsonKey());
  const WCHAR* email = account.c_str();
  if (!record || FAILED(ConcatStringsW(&record->client_email, false, 1, &email))) return false;
  *key = record.release();
  *rsa_key = kept.release();
  return true;
}

void KeepKeyFileReadLately(IStream* file, const ServiceAccountJsonKey* key, EVP_PKEY* rsa_key) {
  RecentKeys::Digest digest;
  if (key == nullptr || key->client_email == nullptr || rsa_key == nullptr ||
      !DigestOfStream(file, &digest)) {
    return;
  }
  KeyFilesReadLately().Keep(digest, rsa_key, key->client_email);
}

HRESULT P12FileToPrivateKey(const char* file_path, const char* password, EVP_PKEY** private_key) {
  FUNCTION_TRACER("P12FileToPrivateKey", Migration);
  UniquePtr<FILE> file;
  UniquePtr<PKCS12> pkcs12;
  UniquePtr<EVP_PKEY> key;
  UniquePtr<X509> certificate;
  UniquePtr<STACK_OF(X509)> further_certificates;

  if (private_key != nullptr) *private_key = nullptr;
  CHECK_ARG(file_path != nullptr);
  CHECK_ARG(password != nullptr);
  CHECK_ARG(private_key != nullptr);

  LoadLegacyProvider();
  STEP_SUCCEEDED(S_OK);

  // Never waits on a FIFO or device that the path may name; regular files only.
  file.reset(OpenFileForReadingA(file_path));
  CHECK_BOOL(file, E_FAIL);

  pkcs12.reset(d2i_PKCS12_fp(file.get(), nullptr));
  CHECK_BOOL(pkcs12, E_FAIL);

  // Whatever it fails on, PKCS12_parse hands out nothing, or what it did hand out is held.
  CHECK_BOOL(PKCS12_parse(pkcs12.get(), password, Receive(key), Receive(certificate),
                          Receive(further_certificates)) == 1,
             E_FAIL);

  *private_key = key.release();
exit:
  return function_tracer.result;
}

HRESULT P12FileToRsaKey(const char* file_path, const char* password, EVP_PKEY** rsa_key) {
  FUNCTION_TRACER("P12FileToRsaKey", Migration);
  UniquePtr<EVP_PKEY> private_key;

  if (rsa_key != nullptr) *rsa_key = nullptr;
  CHECK_ARG(file_path != nullptr);
  CHECK_ARG(password != nullptr);
  CHECK_ARG(rsa_key != nullptr);

  CHECK_HR(P12FileToPrivateKey(file_path, password, Receive(private_key)));

  // A key of another type gives null, and so does a file without a key.
  *rsa_key = AsPlainRsaKey(std::move(private_key)).release();
  STEP_SUCCEEDED(S_OK);
exit:
  return function_tracer.result;
}

HRESULT SignStringA(const char* text, EVP_PKEY* key, BYTE** signature, UINT* signature_length) {
  FUNCTION_TRACER("SignStringA", Migration);
  UniquePtr<EVP_MD_CTX> context;
  EVP_PKEY_CTX* signing = nullptr;  // belongs to `context`
  size_t length = 0;
  int key_size = 0;
  ScopedArray<BYTE> buffer;
  size_t signed_length = 0;

  if (signature != nullptr) *signature = nullptr;
  if (signature_length != nullptr) *signature_length = 0;
  CHECK_ARG(text != nullptr);
  CHECK_ARG(key != nullptr);
  CHECK_ARG(signature != nullptr);
  CHECK_ARG(signature_length != nullptr);

  context.reset(EVP_MD_CTX_new());
  CHECK_BOOL(context, E_FAIL);
  CHECK_ARG(SUCCEEDED(StringCchLengthA(text, kMaxSignedTextLength, &length)));
  CHECK_BOOL(
      EVP_DigestSignInit_ex(context.get(), &signing, "SHA256", nullptr, nullptr, key, nullptr) == 1,
      E_FAIL);
  // PKCS#1 v1.5: OpenSSL wraps the digest in the DigestInfo of SHA-256 and pads it. Asked for
  // outright, because a key restricted to RSA-PSS would otherwise sign with PSS padding, and a
  // key that is not RSA with its own scheme; both refuse this padding instead.
  CHECK_BOOL(EVP_PKEY_CTX_set_rsa_padding(signing, RSA_PKCS1_PADDING) == 1, E_FAIL);

  key_size = EVP_PKEY_get_size(key);
  CHECK_BOOL(key_size > 0, E_FAIL);
  signed_length = static_cast<size_t>(key_size);
  buffer.Reset(new (std::nothrow) BYTE[signed_length]);
  CHECK_ALLOC(buffer.Get());
  CHECK_BOOL(EVP_DigestSign(context.get(), buffer.Get(), &signed_length,
                            reinterpret_cast<const unsigned char*>(text), length) == 1,
             E_FAIL);

  *signature = buffer.Detach();
  *signature_length = static_cast<UINT>(signed_length);
exit:
  return function_tracer.result;
}
