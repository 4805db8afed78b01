// The one table from libcurl's failures to the WinHTTP errors that the HTTP client's
// retry and trace logic knows. Kept in one place so that a new libcurl code is decided once.
#include "winhttp/curl_errors.h"

#include <openssl/x509_vfy.h>

namespace winhttp_internal {
namespace {

struct CurlToWinHttp {
  CURLcode curl;
  DWORD winhttp;
};

constexpr CurlToWinHttp kErrorTable[] = {
    {CURLE_OK, 0},
    // The URL built from the connect and request handles.
    {CURLE_UNSUPPORTED_PROTOCOL, ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
    {CURLE_URL_MALFORMAT, ERROR_WINHTTP_INVALID_URL},
    // Name resolution, of the server or of the proxy.
    {CURLE_COULDNT_RESOLVE_HOST, ERROR_WINHTTP_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_PROXY, ERROR_WINHTTP_NAME_NOT_RESOLVED},
    // Nobody accepted the connection (server, or a dead proxy), or a proxy refused the
    // tunnel.
    {CURLE_COULDNT_CONNECT, ERROR_WINHTTP_CANNOT_CONNECT},
    {CURLE_PROXY, ERROR_WINHTTP_CANNOT_CONNECT},
    // A time-out of the layer's own (connect, or a send/receive silence bound).
    {CURLE_OPERATION_TIMEDOUT, ERROR_WINHTTP_TIMEOUT},
    // The connection broke: reset, or closed while bytes were still owed.
    {CURLE_SEND_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
    {CURLE_RECV_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
    {CURLE_PARTIAL_FILE, ERROR_WINHTTP_CONNECTION_ERROR},
    // No response, or something that is not HTTP.
    {CURLE_GOT_NOTHING, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    {CURLE_WEIRD_SERVER_REPLY, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    {CURLE_HTTP_RETURNED_ERROR, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    {CURLE_BAD_CONTENT_ENCODING, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    // TLS: the handshake or the server's certificate (the flags say which).
    {CURLE_SSL_CONNECT_ERROR, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_PEER_FAILED_VERIFICATION, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_CERTPROBLEM, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_CIPHER, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_CACERT_BADFILE, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_INVALIDCERTSTATUS, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_ISSUER_ERROR, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_CRL_BADFILE, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_SHUTDOWN_FAILED, ERROR_WINHTTP_SECURE_FAILURE},
    // Redirects beyond the limit.
    {CURLE_TOO_MANY_REDIRECTS, ERROR_WINHTTP_REDIRECT_FAILED},
    // A transfer stopped by a close.
    {CURLE_ABORTED_BY_CALLBACK, ERROR_WINHTTP_OPERATION_CANCELLED},
    {CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
};

}  // namespace

DWORD WinHttpErrorFromCurl(CURLcode code) {
  for (const CurlToWinHttp& row : kErrorTable) {
    if (row.curl == code) return row.winhttp;
  }
  // Anything else is the layer's own fault (an option libcurl refused, and the like).
  return ERROR_WINHTTP_INTERNAL_ERROR;
}

DWORD SecureFailureFlags(CURLcode code, long verify_result) {
  switch (verify_result) {
    case X509_V_OK:
    // libcurl checks the host name itself once OpenSSL accepted the chain, and leaves
    // OpenSSL's result at "unspecified" when that check fails (libcurl 7.88).
    case X509_V_ERR_UNSPECIFIED:
      return code == CURLE_PEER_FAILED_VERIFICATION
                 ? WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID
                 : WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    case X509_V_ERR_CERT_REVOKED:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_OCSP_VERIFY_FAILED:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED;
    default:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
  }
}

}  // namespace winhttp_internal
