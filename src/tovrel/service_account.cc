// The ServiceAccount operations. The object's COM side is in service_account_object.cc.
// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label).
#include "tovrel/service_account.h"

#include <iterator>
#include <new>

#include "migration/encryption_utils.h"
#include "migration/secret_memory.h"
#include "migration/service_account_data.h"
#include "migration/service_account_login.h"
#include "tovrel/service_account_data.h"
#include "utilities/core/function_tracer.h"
#include "utilities/core/holders.h"
#include "utilities/core/openssl_ptr.h"
#include "utilities/core/string_utils.h"
#include "utilities/json_parser.h"
#include "utilities/stream_helpers.h"

TRACE_SOURCE_FILE("tovrel\\service_account.cc")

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

HRESULT CServiceAccount::GetAccessToken(BSTR user_email, BSTR scopes, BSTR service_account_email,
                                        BSTR key_file_path, BSTR key_file_password,
                                        BSTR* out_access_token) {
  FUNCTION_TRACER("CServiceAccount::GetAccessToken", Auth);
  CHECK_ARG(user_email != nullptr);
  CHECK_ARG(scopes != nullptr);
  CHECK_ARG(service_account_email != nullptr);
  CHECK_ARG(key_file_path != nullptr);
  CHECK_ARG(key_file_password != nullptr);
  CHECK_ARG(out_access_token != nullptr);
  // The token request is built by later work, with the HTTP client: until then the operation
  // fails with E_NOTIMPL after checking its arguments.
  FAIL_HR(E_NOTIMPL);
exit:
  return function_tracer.result;
}

HRESULT CServiceAccount::GetAccessTokenWithJson(BSTR user_email, BSTR scopes, BSTR json_file_path,
                                                BSTR* out_access_token) {
  FUNCTION_TRACER("CServiceAccount::GetAccessTokenWithJson", Auth);
  CHECK_ARG(user_email != nullptr);
  CHECK_ARG(scopes != nullptr);
  CHECK_ARG(json_file_path != nullptr);
  CHECK_ARG(out_access_token != nullptr);
  // The token request is built by later work, with the HTTP client: until then the operation
  // fails with E_NOTIMPL after checking its arguments, as GetAccessToken does.
  FAIL_HR(E_NOTIMPL);
exit:
  return function_tracer.result;
}

namespace {

// Steps of GetJwt that can fail, recorded in GetJwt's own tracer (the check macros use
// `function_tracer`), so the log shows one function whatever the outcome. `key` and
// `assertion` must be empty; they receive what was made, for the caller to free.
void MakeJwt(FunctionTracer& function_tracer, BSTR user_email, BSTR scopes, BSTR json_file_path,
             BSTR target_url, ScopedRecord<ServiceAccountJsonKey>* key,
             ScopedCoMem<WCHAR>* assertion) {
  ScopedKeyFileStream key_file;
  UniquePtr<RSA> rsa_key;
  ScopedCoMem<char> assertion_utf8;

  CHECK_ARG(user_email != nullptr);
  CHECK_ARG(scopes != nullptr);
  CHECK_ARG(json_file_path != nullptr);
  CHECK_ARG(target_url != nullptr);

  TRACE(LEVEL_ALWAYS, Auth, u"Generating a JWT for %s...", user_email);

  CHECK_HR(LoadFileToIStream(json_file_path, key_file.Receive()));
  CHECK_HR(JsonParser::ParseObjectFromJson(key_file.Get(), key->Receive()));
  CHECK_HR(PemToRsaKey(key->Get(), Receive(rsa_key)));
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
  TRACE(LEVEL_ERROR, Auth, u"Failed to generate JWT. Details:");
  TRACE_PLAIN(LEVEL_ERROR, Auth, u"\tUser email: %s", user_email);
  TRACE_PLAIN(LEVEL_ERROR, Auth, u"\tScopes: %s", scopes);
  TRACE_PLAIN(LEVEL_ERROR, Auth, u"\tJSON file: %s", json_file_path);
  TRACE_PLAIN(LEVEL_ERROR, Auth, u"\tAuth URL: %s", target_url);
  if (key != nullptr) {
    TRACE_PLAIN(LEVEL_ERROR, Auth, u"\tService account email: %s", key->client_email);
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
                                   u"ERROR generating JWT with hr=0x%08x",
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
