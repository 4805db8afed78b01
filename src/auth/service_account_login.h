// ServiceAccountLogin: the signed JWT-bearer assertion of a service account, and its exchange
// for an access token at the token endpoint.
#pragma once

#include <openssl/evp.h>

#include "platform/platform.h"

class ServiceAccountLogin {
 public:
  // Builds a compact JWS signed with RS256: base64url of the header's JSON text, ".",
  // base64url of the claim set's JSON text (issuer `service_account_email`, scope `scopes`,
  // subject `user_email`, audience `audience_url`, issued now, valid one hour), ".", and
  // base64url of the signature over the first two segments. Empty strings pass and leave
  // their claim out. `*assertion` is nulled first and receives a task-memory text that the
  // caller frees with CoTaskMemFree; nothing is handed out on failure.
  // Returns E_INVALIDARG for a null argument or an assertion that would reach 536,870,911
  // bytes, E_OUTOFMEMORY, E_FAIL when the clock or the signing fails, or the failure of the
  // JSON building or the encoding.
  [[nodiscard]] static HRESULT BuildJwt(const WCHAR* user_email, const WCHAR* scopes,
                                        const WCHAR* service_account_email,
                                        const WCHAR* audience_url, EVP_PKEY* key, char** assertion);

  // Posts `assertion` (base64url segments and dots) to `token_endpoint_url` as a JWT-bearer
  // grant: an HTML-form body "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer
  // &assertion=" followed by the assertion, with the header line "Content-Type:
  // application/x-www-form-urlencoded". Each call uses a client of its own, so no session and
  // no brake of the HTTP client outlives it; the body is never copied into the trace log.
  // The response is not judged: any status is a success. Outputs, cleared first: the status;
  // the raw response headers (task memory, freed by the caller with CoTaskMemFree, null when
  // the response had none); the body as a memory stream (released by the caller; inflated when
  // it came gzip-encoded; its position is not defined).
  // Returns S_OK whenever a response was read; E_INVALIDARG for a null argument (nothing is
  // sent); E_OUTOFMEMORY when the body cannot be built; otherwise the HTTP client's failure
  // (HRESULT_FROM_WIN32(12000) when no network configuration produced a response, the WinHTTP
  // error of a failing step, HRESULT_FROM_WIN32(ERROR_NETWORK_BUSY) while a brake is on).
  [[nodiscard]] static HRESULT RequestAccessToken(const char* assertion,
                                                  const WCHAR* token_endpoint_url, DWORD* status,
                                                  WCHAR** response_headers,
                                                  IStream** response_body);
};

// Appends the percent-encoded form of `source` to the task-memory text in `*text` (null
// counts as empty), growing its block: the unreserved characters A-Z, a-z, 0-9, "-", ".", "_"
// and "~" stay as they are, every other byte becomes "%" and two upper-case hexadecimal digits
// (a space is "%20", never "+"). On failure the text is left as it was, though its block may
// have grown. Returns S_OK; E_INVALIDARG for a null argument or a result that would reach
// 536,870,911 bytes; HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW) for a source longer than
// 4,294,967,295 bytes; E_OUTOFMEMORY.
[[nodiscard]] HRESULT AppendUrlEncodedA(char** text, const char* source);
