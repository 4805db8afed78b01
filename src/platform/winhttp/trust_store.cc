// Loading the system's certificate bundle costs tens of milliseconds with OpenSSL 3, and
// libcurl left to itself loads it again for every connection. So the layer loads it once
// into an X509_STORE and hands that store to every TLS context libcurl makes, with libcurl's
// own CA file and path unset so that it loads nothing.
#include "winhttp/trust_store.h"

#include <openssl/ocsp.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>

namespace winhttp_internal {
namespace {

struct StoreSlot {
  std::mutex lock;
  X509_STORE* store = nullptr;
  unsigned long generation = 0;  // counts reloads
};

StoreSlot& Slot() {
  static StoreSlot slot;
  return slot;
}

X509_STORE* LoadStore() {
  X509_STORE* store = X509_STORE_new();
  if (store != nullptr && X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    store = nullptr;
  }
  return store;
}

struct OcspResponseFree {
  void operator()(OCSP_RESPONSE* response) const { OCSP_RESPONSE_free(response); }
};
struct OcspBasicFree {
  void operator()(OCSP_BASICRESP* response) const { OCSP_BASICRESP_free(response); }
};
struct OcspCertIdFree {
  void operator()(OCSP_CERTID* id) const { OCSP_CERTID_free(id); }
};

// The server's stapled OCSP response, judged after OpenSSL accepted its chain. Nothing
// stapled, or a response that says nothing usable about the certificate, passes: the
// server is not asked to staple. A response that is not signed by someone the trust store
// vouches for fails as a revocation-check failure; "revoked" fails as revoked.
int OnStapledStatus(SSL* ssl, void* user) {
  auto& request = *static_cast<Request*>(user);
  const unsigned char* der = nullptr;
  long length = SSL_get_tlsext_status_ocsp_resp(ssl, &der);
  if (der == nullptr || length <= 0) return 1;
  std::unique_ptr<OCSP_RESPONSE, OcspResponseFree> response(
      d2i_OCSP_RESPONSE(nullptr, &der, length));
  if (response == nullptr) {
    request.transfer.secure_failure_flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED;
    return 0;
  }
  if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return 1;
  std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(response.get()));
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (basic == nullptr || chain == nullptr || leaf == nullptr || sk_X509_num(chain) < 2) return 1;
  X509* issuer = sk_X509_value(chain, 1);
  if (OCSP_basic_verify(basic.get(), chain, SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), 0) <= 0) {
    request.transfer.secure_failure_flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED;
    return 0;
  }
  std::unique_ptr<OCSP_CERTID, OcspCertIdFree> id(OCSP_cert_to_id(nullptr, leaf, issuer));
  int status = -1;
  int reason = 0;
  ASN1_GENERALIZEDTIME* revoked_at = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  if (id == nullptr || OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked_at,
                                             &this_update, &next_update) != 1) {
    return 1;
  }
  if (OCSP_check_validity(this_update, next_update, 300, -1) != 1) return 1;
  if (status == V_OCSP_CERTSTATUS_REVOKED) {
    request.transfer.secure_failure_flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
    return 0;
  }
  return 1;
}

CURLcode OnSslContext(CURL*, void* ssl_context, void* user) {
  auto& request = *static_cast<Request*>(user);
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  X509_STORE* store = ProcessTrustStore();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(context, store);  // takes its own reference
  if (request.transfer.check_revocation) {
    SSL_CTX_set_tlsext_status_type(context, TLSEXT_STATUSTYPE_ocsp);
    SSL_CTX_set_tlsext_status_cb(context, OnStapledStatus);
    SSL_CTX_set_tlsext_status_arg(context, &request);
  }
  return CURLE_OK;
}

}  // namespace

X509_STORE* ProcessTrustStore() {
  StoreSlot& slot = Slot();
  std::lock_guard<std::mutex> hold(slot.lock);
  if (slot.store == nullptr) slot.store = LoadStore();
  return slot.store;
}

void ReloadTrustStore() {
  StoreSlot& slot = Slot();
  X509_STORE* fresh = LoadStore();
  std::lock_guard<std::mutex> hold(slot.lock);
  X509_STORE_free(slot.store);  // contexts that use it hold their own references
  slot.store = fresh;
  ++slot.generation;
}

unsigned long TrustStoreGeneration() {
  StoreSlot& slot = Slot();
  std::lock_guard<std::mutex> hold(slot.lock);
  return slot.generation;
}

CURLcode ConfigureTls(CURL* easy, Request& request, bool check_revocation) {
  request.transfer.check_revocation = check_revocation;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  set(CURLOPT_SSL_CTX_DATA, &request);
  return code;
}

}  // namespace winhttp_internal
