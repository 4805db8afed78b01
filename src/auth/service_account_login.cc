// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label), except
// AppendUrlEncodedA, a string helper that reports through its HRESULT alone.
#include "auth/service_account_login.h"

#include <cstring>

#include "auth/encryption_utils.h"
#include "auth/oauth_login_data.h"
#include "core/byte_buffer.h"
#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/stream_helpers.h"
#include "core/string_utils.h"
#include "http/http_client.h"
#include "json/json_parser.h"

TRACE_SOURCE_FILE("auth\\service_account_login.cc")

namespace {

// The assertion text, grown in place: each append may move it to a larger block. On a failed
// append the text stays as it was.
class GrowingText {
 public:
  const char* Get() const { return text_.Get(); }
  [[nodiscard]] char* Detach() { return text_.Detach(); }
  [[nodiscard]] HRESULT Append(const char* piece) {
    char* grown = text_.Detach();
    HRESULT hr = ConcatStringsA(&grown, true, 1, &piece);
    text_.Reset(grown);
    return hr;
  }
  [[nodiscard]] HRESULT AppendUrlEncoded(const char* piece) {
    char* grown = text_.Detach();
    HRESULT hr = AppendUrlEncodedA(&grown, piece);
    text_.Reset(grown);
    return hr;
  }

 private:
  ScopedCoMem<char> text_;
};

// The form of a JWT-bearer grant. The grant type is a URN whose colons must be encoded; the
// assertion is made of base64url characters and dots only, which a form carries as they are.
constexpr char kGrantTypeField[] = "grant_type=";
constexpr char kJwtBearerGrantType[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr char kAssertionField[] = "&assertion=";
// One line feed and no carriage return: the client accepts lines ended either way.
constexpr WCHAR kFormContentType[] = WIDE("Content-Type: application/x-www-form-urlencoded\n");

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

HRESULT AppendUrlEncodedA(char** text, const char* source) {
  if (text == nullptr || source == nullptr) return E_INVALIDARG;
  size_t source_length = strlen(source);
  if (source_length > 0xFFFFFFFFu) return HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
  size_t length = *text == nullptr ? 0 : strlen(*text);
  // Room for every byte as three characters, and the terminator.
  HRESULT hr = ReserveStringBufferA(text, length + 3 * (source_length + 1), true, nullptr);
  if (FAILED(hr)) return hr;

  char* out = *text + length;
  for (const unsigned char* in = reinterpret_cast<const unsigned char*>(source); *in != 0; ++in) {
    if (IsUnreserved(*in)) {
      *out++ = static_cast<char>(*in);
    } else {
      *out++ = '%';
      *out++ = kHexDigits[*in >> 4];
      *out++ = kHexDigits[*in & 0x0F];
    }
  }
  *out = 0;
  return S_OK;
}

HRESULT ServiceAccountLogin::BuildJwt(const WCHAR* user_email, const WCHAR* scopes,
                                      const WCHAR* service_account_email, const WCHAR* audience_url,
                                      EVP_PKEY* key, char** assertion) {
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

  if (assertion != nullptr) *assertion = nullptr;
  CHECK_ARG(user_email != nullptr);
  CHECK_ARG(scopes != nullptr);
  CHECK_ARG(service_account_email != nullptr);
  CHECK_ARG(audience_url != nullptr);
  CHECK_ARG(key != nullptr);
  CHECK_ARG(assertion != nullptr);

  CHECK_HR(JWTHeader::CreateInstance(header.Receive()));
  CHECK_HR(JsonToBase64url(header.Get(), header_segment.Receive()));
  CHECK_HR(text.Append(header_segment.Get()));
  CHECK_HR(text.Append("."));

  CHECK_HR(JWTClaimSet::CreateInstance(service_account_email, scopes, user_email, audience_url,
                                       claim_set.Receive()));
  CHECK_HR(JsonToBase64url(claim_set.Get(), claim_set_segment.Receive()));
  CHECK_HR(text.Append(claim_set_segment.Get()));

  // The signature covers the header segment, the dot and the claim set segment.
  CHECK_HR(SignStringA(text.Get(), key, signature.Receive(), &signature_length));
  CHECK_HR(BuffersToBase64(signature.Get(), signature_length, signature_base64.Receive()));
  CHECK_HR(Base64ToBase64url(signature_base64.Get(), signature_segment.Receive()));
  CHECK_HR(text.Append("."));
  CHECK_HR(text.Append(signature_segment.Get()));

  *assertion = text.Detach();
exit:
  return function_tracer.result;
}

HRESULT ServiceAccountLogin::RequestAccessToken(const char* assertion,
                                                const WCHAR* token_endpoint_url, DWORD* status,
                                                WCHAR** response_headers, IStream** response_body) {
  FUNCTION_TRACER("ServiceAccountLogin::RequestAccessToken", Migration);
  // A client of its own: a fresh session, and brakes that know only this request.
  WinHttp client;
  GrowingText body;
  ComPtr<IStream> body_stream;

  if (status != nullptr) *status = 0;
  if (response_headers != nullptr) *response_headers = nullptr;
  if (response_body != nullptr) *response_body = nullptr;
  CHECK_ARG(assertion != nullptr);
  CHECK_ARG(token_endpoint_url != nullptr);
  CHECK_ARG(status != nullptr);
  CHECK_ARG(response_headers != nullptr);
  CHECK_ARG(response_body != nullptr);

  CHECK_HR(body.Append(kGrantTypeField));
  CHECK_HR(body.AppendUrlEncoded(kJwtBearerGrantType));
  CHECK_HR(body.Append(kAssertionField));
  CHECK_HR(body.Append(assertion));
  CHECK_HR(CreateStreamOnBuffer(body.Get(), strlen(body.Get()), body_stream.Receive()));

  // The assertion is a credential: the body is never copied into the trace log.
  CHECK_HR(client.ExecuteHttpRequestIStreamResponse(
      kHttpVerbPost, token_endpoint_url, kFormContentType, body_stream.Get(), false, status,
      response_headers, response_body, nullptr));
exit:
  return function_tracer.result;
}
