// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label).
#include "migration/service_account_login.h"

#include "migration/encryption_utils.h"
#include "oauth/oauth_login_data.h"
#include "utilities/core/byte_buffer.h"
#include "utilities/core/function_tracer.h"
#include "utilities/core/holders.h"
#include "utilities/core/string_utils.h"
#include "utilities/json_parser.h"

// Trace lines from this file cite this name.
TRACE_SOURCE_FILE("migration\\service_account_login.cc")

namespace {

// The assertion text, grown in place: each append may move it to a larger block. On a failed
// append the text stays as it was.
class GrowingText {
 public:
  // The current text. The pointer may go stale at the next Append, because an append can move the
  // block.
  const char* Get() const { return text_.Get(); }
  [[nodiscard]] char* Detach() { return text_.Detach(); }
  [[nodiscard]] HRESULT Append(const char* piece) {
    // The block leaves the holder so ConcatStringsA can grow or replace it, and it goes back into
    // the holder whatever the result.
    char* grown = text_.Detach();
    HRESULT hr = ConcatStringsA(&grown, true, 1, &piece);
    text_.Reset(grown);
    return hr;
  }

 private:
  ScopedCoMem<char> text_;
};

}  // namespace

HRESULT ServiceAccountLogin::BuildJwt(const WCHAR* user_email, const WCHAR* scopes,
                                      const WCHAR* service_account_email, const WCHAR* audience_url,
                                      RSA* key, char** assertion) {
  FUNCTION_TRACER("ServiceAccountLogin::BuildJwt", Auth);
  ScopedRecord<JWTHeader> header;
  ScopedRecord<JWTClaimSet> claim_set;
  ScopedCoMem<char> header_segment;
  ScopedCoMem<char> claim_set_segment;
  GrowingText text;
  ScopedArray<BYTE> signature;
  UINT signature_length = 0;
  ScopedCoMem<char> signature_base64;
  ScopedCoMem<char> signature_segment;

  // Nulled before the argument checks, so every failure, a null argument included, leaves the
  // caller holding nothing.
  if (assertion != nullptr) *assertion = nullptr;
  CHECK_ARG(user_email != nullptr);
  CHECK_ARG(scopes != nullptr);
  CHECK_ARG(service_account_email != nullptr);
  CHECK_ARG(audience_url != nullptr);
  CHECK_ARG(key != nullptr);
  CHECK_ARG(assertion != nullptr);

  // First segment: the header record as JSON text turned into base64url, followed by the dot.
  CHECK_HR(JWTHeader::CreateInstance(header.Receive()));
  CHECK_HR(JsonToBase64url(header.Get(), header_segment.Receive()));
  CHECK_HR(text.Append(header_segment.Get()));
  CHECK_HR(text.Append("."));

  // The claim set reads the clock here, so the second segment changes with the time of the call.
  CHECK_HR(JWTClaimSet::CreateInstance(service_account_email, scopes, user_email, audience_url,
                                       claim_set.Receive()));
  CHECK_HR(JsonToBase64url(claim_set.Get(), claim_set_segment.Receive()));
  CHECK_HR(text.Append(claim_set_segment.Get()));

  // The signature covers the header segment, the dot and the claim set segment.
  CHECK_HR(SignStringA(text.Get(), key, signature.Receive(), &signature_length));
  // The raw signature bytes go to standard base64 first and are then turned into base64url.
  CHECK_HR(BuffersToBase64(signature.Get(), signature_length, signature_base64.Receive()));
  CHECK_HR(Base64ToBase64url(signature_base64.Get(), signature_segment.Receive()));
  // The second dot comes only after signing, because the signed text must end at the claim set
  // segment.
  CHECK_HR(text.Append("."));
  CHECK_HR(text.Append(signature_segment.Get()));

  *assertion = text.Detach();
// Each holder frees its block on the way out, so a failure at any step releases the partial
// segments and text.
exit:
  return function_tracer.result;
}
