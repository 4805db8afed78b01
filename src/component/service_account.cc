// The ServiceAccount operations. The object's COM side is in service_account_object.cc.
// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label).
#include "component/service_account.h"

#include <climits>
#include <iterator>
#include <new>

#include "auth/encryption_utils.h"
#include "auth/secret_memory.h"
#include "auth/service_account_key.h"
#include "auth/service_account_login.h"
#include "auth/token_endpoint.h"
#include "component/version_information.h"
#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/openssl_ptr.h"
#include "core/stream_helpers.h"
#include "core/string_utils.h"
#include "json/json_parser.h"

TRACE_SOURCE_FILE("component\\service_account.cc")

// After a helper that records its steps in this function's tracer: leaves through the exit
// when one of them failed. The failure is recorded (and reported) once, by the helper.
#define CHECK_STEPS_SUCCEEDED()                    \
  do {                                             \
    if (FAILED(function_tracer.result)) goto exit; \
  } while (0)

HRESULT CServiceAccount::GetVersion(BSTR* out_version) {
  FUNCTION_TRACER("CServiceAccount::GetVersion", Generic);
  ScopedRecord<DllVersionInformation> version;
  ComPtr<IStream> stream;
  ScopedArray<BYTE> text;
  ScopedArray<WCHAR> wide;
  int wide_count = 0;
  BSTR result = nullptr;

  // The out-parameter is left as the caller gave it until the text is ready.
  CHECK_ARG(out_version != nullptr);
  CHECK_HR(DllVersionInformation::CreateInstance(version.Receive()));
  CHECK_HR(JsonParser::BuildJsonFromObject(version.Get(), stream.Receive()));
  CHECK_HR(ReadStreamToBuffer(stream.Get(), true, text.Receive()));
  // The writer produces UTF-8; anything else in the text is refused rather than replaced.
  wide_count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS,
                                   reinterpret_cast<const char*>(text.Get()), -1, nullptr, 0);
  CHECK_WIN32(wide_count > 0);
  wide.Reset(new (std::nothrow) WCHAR[wide_count]);
  CHECK_ALLOC(wide.Get());
  CHECK_BOOL(
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(text.Get()),
                          -1, wide.Get(), wide_count) == wide_count,
      E_FAIL);
  result = SysAllocString(wide.Get());
  CHECK_ALLOC(result);
  *out_version = result;
exit:
  return function_tracer.result;
}

namespace {

constexpr LARGE_INTEGER kStreamStart = {};

// Loads a JSON key file and reads its RSA key, recording each step in the calling operation's
// tracer (the check macros use `function_tracer`), so that the log shows that operation
// whatever fails. `key` and `rsa_key` must be empty; they receive what was made, for the
// caller to free: the key record as soon as the file parsed (the caller's error report names
// its account), the RSA key when it was read. The file is read every time; bytes the same as
// a key file's read lately give that file's account and key without being parsed again. The
// file's bytes are wiped before the stream is let go.
void LoadJsonKey(FunctionTracer& function_tracer, const WCHAR* json_file_path,
                 ScopedRecord<ServiceAccountJsonKey>* key, UniquePtr<EVP_PKEY>* rsa_key) {
  ScopedKeyFileStream key_file;

  CHECK_HR(LoadFileToIStream(json_file_path, key_file.Receive()));
  if (FindKeyFileReadLately(key_file.Get(), key->Receive(), Receive(*rsa_key))) goto exit;
  CHECK_HR(JsonParser::ParseObjectFromJson(key_file.Get(), key->Receive()));
  CHECK_HR(PemToRsaKey(key->Get(), Receive(*rsa_key)));
  KeepKeyFileReadLately(key_file.Get(), key->Get(), rsa_key->get());
exit:
  return;
}

// A failure of the HTTP exchange itself: one of WinHTTP's errors (12000 to 12199), such as a
// refused connection, a name not resolved, a time-out or a secure failure.
bool IsWinHttpFailure(HRESULT hr) {
  return hr >= HRESULT_FROM_WIN32(12000) && hr < HRESULT_FROM_WIN32(12200);
}

// Builds the assertion for the token endpoint, posts it there and hands the endpoint's answer
// out as a new BSTR, whatever its HTTP status; `*failure_answer`, when asked for, tells
// whether the status was 400 or more. `*answer` is written only on success.
// Returns S_OK whenever the endpoint answered (a null BSTR when it cannot be allocated);
// E_INVALIDARG for a null argument (an empty key among them) or a token endpoint setting that
// is refused; otherwise the failure of the step that failed, nothing sent when it is one
// before the request. `*endpoint_url`, when asked for (it must be empty), receives the token
// endpoint's URL once it was read, for the caller's error report.
HRESULT Authenticate(const WCHAR* user_email, const WCHAR* scopes,
                     const WCHAR* service_account_email, EVP_PKEY* key, BSTR* answer,
                     bool* failure_answer, ScopedCoMem<WCHAR>* endpoint_url) {
  FUNCTION_TRACER("`anonymous namespace'::Authenticate", Auth);
  ScopedCoMem<WCHAR> token_endpoint_url;
  ScopedCoMem<char> assertion;
  DWORD status = 0;
  ScopedCoMem<WCHAR> response_headers;
  ComPtr<IStream> response_body;
  ScopedArray<BYTE> body_bytes;
  uint32_t body_byte_count = 0;
  int body_length = 0;
  ScopedArray<WCHAR> body_text;
  ULARGE_INTEGER body_size = {};
  bool is_failure_answer = false;

  CHECK_ARG(user_email != nullptr);
  CHECK_ARG(scopes != nullptr);
  CHECK_ARG(service_account_email != nullptr);
  CHECK_ARG(key != nullptr);
  CHECK_ARG(answer != nullptr);

  // The endpoint is both the audience and the place the assertion goes to.
  CHECK_HR(GetTokenEndpointUrl(token_endpoint_url.Receive()));
  CHECK_HR(ServiceAccountLogin::BuildJwt(user_email, scopes, service_account_email,
                                         token_endpoint_url.Get(), key, assertion.Receive()));
  CHECK_HR(ServiceAccountLogin::RequestAccessToken(assertion.Get(), token_endpoint_url.Get(),
                                                   &status, response_headers.Receive(),
                                                   response_body.Receive()));

  // A token endpoint answers with a token (200) or with its refusal (400 and above), and always
  // with a body. Anything else (an empty answer, a redirect, which is never followed) is no
  // answer the caller can use, and must not pass for a token.
  CHECK_HR(response_body->Seek(kStreamStart, STREAM_SEEK_END, &body_size));
  if ((status != 200 && status < 400) || body_size.QuadPart == 0) {
    TRACE(
        LEVEL_ERROR, Auth,
        WIDE("The token endpoint answered HTTP status %d with %I64u bytes: neither a token nor an ")
            WIDE("error answer"),
        static_cast<int>(status), body_size.QuadPart);
    FAIL_HR(HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE));
  }

  // The endpoint's refusal is an answer for the caller, not a failure of this call.
  if (status >= 400) {
    is_failure_answer = true;
    TRACE(LEVEL_ERROR, Auth, WIDE("Getting the access token returned HTTP status %d. Details:"),
          static_cast<int>(status));
    TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tUser email: %s"), user_email);
    TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tAuth URL: %s"), token_endpoint_url.Get());
    TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tScopes: %s"), scopes);
    TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tService account email: %s"), service_account_email);
  }
  if (failure_answer != nullptr) *failure_answer = is_failure_answer;

  // The answer is handed out whole: a BSTR carries its length, so the body is converted by
  // its size and a zero byte in it ends nothing. Ill-formed UTF-8 becomes U+FFFD, since COM
  // callers are promised text.
  CHECK_HR(ReadStreamToBuffer(response_body.Get(), false, body_bytes.Receive(), &body_byte_count));
  CHECK_BOOL(body_byte_count <= static_cast<uint32_t>(INT_MAX), E_FAIL);
  if (body_byte_count > 0) {
    body_length = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(body_bytes.Get()),
                                      static_cast<int>(body_byte_count), nullptr, 0);
    CHECK_WIN32(body_length > 0);
    body_text.Reset(new (std::nothrow) WCHAR[body_length]);
    CHECK_ALLOC(body_text.Get());
    CHECK_BOOL(MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(body_bytes.Get()),
                                   static_cast<int>(body_byte_count), body_text.Get(),
                                   body_length) == body_length,
               E_FAIL);
  }
  // A string that cannot be allocated leaves a null string; the result stays S_OK.
  *answer = SysAllocStringLen(body_text.Get(), static_cast<UINT>(body_length));
exit:
  if (endpoint_url != nullptr) endpoint_url->Reset(token_endpoint_url.Detach());
  return function_tracer.result;
}

// Steps of GetAccessTokenWithJson that can fail, recorded in its own tracer so that the log
// shows one function whatever the outcome. `key` and `endpoint_url` must be empty; they
// receive the key record once the file parsed and the token endpoint's URL once it was read,
// for the caller's error report.
void RetrieveAccessToken(FunctionTracer& function_tracer, BSTR user_email, BSTR scopes,
                         BSTR json_file_path, BSTR* out_access_token,
                         ScopedRecord<ServiceAccountJsonKey>* key,
                         ScopedCoMem<WCHAR>* endpoint_url) {
  UniquePtr<EVP_PKEY> rsa_key;
  bool failure_answer = false;

  CHECK_ARG(user_email != nullptr);
  CHECK_ARG(scopes != nullptr);
  CHECK_ARG(json_file_path != nullptr);
  CHECK_ARG(out_access_token != nullptr);

  TRACE(LEVEL_ALWAYS, Auth, WIDE("Getting an access token for %s..."), user_email);

  LoadJsonKey(function_tracer, json_file_path, key, &rsa_key);
  CHECK_STEPS_SUCCEEDED();
  CHECK_HR(Authenticate(user_email, scopes, (*key)->client_email, rsa_key.get(), out_access_token,
                        &failure_answer, endpoint_url));
  TRACE(LEVEL_ALWAYS, Auth, WIDE("Received %s for %s"),
        failure_answer ? WIDE("failure response") : WIDE("access token"), user_email);
exit:
  return;
}

}  // namespace

HRESULT CServiceAccount::GetAccessToken(BSTR user_email, BSTR scopes, BSTR service_account_email,
                                        BSTR key_file_path, BSTR key_file_password,
                                        BSTR* out_access_token) {
  FUNCTION_TRACER("CServiceAccount::GetAccessToken", Auth);
  ScopedCoMem<char> path_utf8;
  ScopedSecretCoMem<char> password_utf8;
  UniquePtr<EVP_PKEY> rsa_key;

  CHECK_ARG(user_email != nullptr);
  CHECK_ARG(scopes != nullptr);
  CHECK_ARG(service_account_email != nullptr);
  CHECK_ARG(key_file_path != nullptr);
  CHECK_ARG(out_access_token != nullptr);
  // A null password is refused by the conversion.
  CHECK_HR(StringWToStringA(CP_UTF8, key_file_path, path_utf8.Receive()));
  CHECK_HR(StringWToStringA(CP_UTF8, key_file_password, password_utf8.Receive()));
  CHECK_HR(P12FileToRsaKey(path_utf8.Get(), password_utf8.Get(), Receive(rsa_key)));
  // A file without an RSA private key leaves the key empty, which Authenticate refuses.
  CHECK_HR(Authenticate(user_email, scopes, service_account_email, rsa_key.get(), out_access_token,
                        nullptr, nullptr));
exit:
  return function_tracer.result;
}

HRESULT CServiceAccount::GetAccessTokenWithJson(BSTR user_email, BSTR scopes, BSTR json_file_path,
                                                BSTR* out_access_token) {
  FUNCTION_TRACER("CServiceAccount::GetAccessTokenWithJson", Auth);
  ScopedRecord<ServiceAccountJsonKey> key;
  ScopedCoMem<WCHAR> endpoint_url;

  RetrieveAccessToken(function_tracer, user_email, scopes, json_file_path, out_access_token, &key,
                      &endpoint_url);
  if (function_tracer.result != S_OK) {
    TRACE(LEVEL_ERROR, Auth, WIDE("Failed to retrieve access token. Details:"));
    TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tUser email: %s"), user_email);
    TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tScopes: %s"), scopes);
    TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tJSON file: %s"), json_file_path);
    // The account is known only when the key file was parsed.
    if (key) {
      TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tService account email: %s"), key->client_email);
    }
    // A request that failed on its way says where it was going.
    if (endpoint_url && IsWinHttpFailure(function_tracer.result)) {
      TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tAuth URL: %s"), endpoint_url.Get());
    }
  }
  return function_tracer.result;
}

namespace {

// Steps of GetJwt that can fail, recorded in GetJwt's own tracer (the check macros use
// `function_tracer`), so the log shows one function whatever the outcome. `key` and
// `assertion` must be empty; they receive what was made, for the caller to free.
void MakeJwt(FunctionTracer& function_tracer, BSTR user_email, BSTR scopes, BSTR json_file_path,
             BSTR target_url, ScopedRecord<ServiceAccountJsonKey>* key,
             ScopedCoMem<WCHAR>* assertion) {
  UniquePtr<EVP_PKEY> rsa_key;
  ScopedCoMem<char> assertion_utf8;

  CHECK_ARG(user_email != nullptr);
  CHECK_ARG(scopes != nullptr);
  CHECK_ARG(json_file_path != nullptr);
  CHECK_ARG(target_url != nullptr);

  TRACE(LEVEL_ALWAYS, Auth, WIDE("Generating a JWT for %s..."), user_email);

  LoadJsonKey(function_tracer, json_file_path, key, &rsa_key);
  CHECK_STEPS_SUCCEEDED();
  CHECK_HR(ServiceAccountLogin::BuildJwt(user_email, scopes, (*key)->client_email, target_url,
                                         rsa_key.get(), assertion_utf8.Receive()));
  CHECK_HR(StringAToStringW(assertion_utf8.Get(), assertion->Receive()));
exit:
  return;
}

// The error report of a failed GetJwt, on GetJwt's tracer: the inputs, and the service
// account only when the key file was parsed.
void TraceJwtFailure(FunctionTracer& function_tracer, BSTR user_email, BSTR scopes,
                     BSTR json_file_path, BSTR target_url, const ServiceAccountJsonKey* key) {
  TRACE(LEVEL_ERROR, Auth, WIDE("Failed to generate JWT. Details:"));
  TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tUser email: %s"), user_email);
  TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tScopes: %s"), scopes);
  TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tJSON file: %s"), json_file_path);
  TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tAuth URL: %s"), target_url);
  if (key != nullptr) {
    TRACE_PLAIN(LEVEL_ERROR, Auth, WIDE("\tService account email: %s"), key->client_email);
  }
}

}  // namespace

HRESULT CServiceAccount::GetJwt(BSTR user_email, BSTR scopes, BSTR json_file_path, BSTR target_url,
                                BSTR* out_jwt_or_error) {
  FUNCTION_TRACER("CServiceAccount::GetJwt", Auth);
  ScopedRecord<ServiceAccountJsonKey> key;
  ScopedCoMem<WCHAR> assertion;
  WCHAR error_text[64] = {};
  const WCHAR* result_text = nullptr;

  CHECK_ARG(out_jwt_or_error != nullptr);
  MakeJwt(function_tracer, user_email, scopes, json_file_path, target_url, &key, &assertion);

  // The caller learns of a failure only from the text: the result is S_OK either way, except
  // for a missing place to put the text in.
  if (function_tracer.result == S_OK) {
    result_text = assertion.Get();
  } else {
    TraceJwtFailure(function_tracer, user_email, scopes, json_file_path, target_url, key.Get());
    if (SUCCEEDED(StringCchPrintfW(error_text, std::size(error_text),
                                   WIDE("ERROR generating JWT with hr=0x%08x"),
                                   static_cast<uint32_t>(function_tracer.result)))) {
      result_text = error_text;
    }
    function_tracer.result = S_OK;
  }
  // A string that cannot be allocated leaves a null string; the result stays S_OK.
  *out_jwt_or_error = SysAllocString(result_text);
exit:
  return function_tracer.result;
}
