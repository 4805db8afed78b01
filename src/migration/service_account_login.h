// ServiceAccountLogin: the signed JWT-bearer assertion of a service account.
#pragma once

#include <openssl/rsa.h>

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
                                        const WCHAR* audience_url, RSA* key, char** assertion);
};
