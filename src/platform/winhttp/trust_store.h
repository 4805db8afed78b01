// Certificate checking for https requests: one trust store per process, shared by every TLS
// connection, and the stapled certificate status when revocation checking is asked for.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include "winhttp/objects.h"

namespace winhttp_internal {

// Sets `easy` up to verify the server against the process's trust store (host name
// included, TLS 1.2 at least) and, with `check_revocation`, to ask for the certificate's
// stapled OCSP status and fail a certificate reported revoked.
CURLcode ConfigureTls(CURL* easy, Request& request, bool check_revocation);

// The process's trust store, loaded on first use from OpenSSL's default places:
// SSL_CERT_FILE and SSL_CERT_DIR when set, else the system bundle. Null when it cannot be
// made. The store stays alive for the process; callers take a reference to keep it.
X509_STORE* ProcessTrustStore();

// Loads the trust store again (from the current environment), for tests that make their
// own certificate authority.
void ReloadTrustStore();

// How many times the store was loaded again: a connection verified against an earlier store is
// not reused.
unsigned long TrustStoreGeneration();

}  // namespace winhttp_internal
