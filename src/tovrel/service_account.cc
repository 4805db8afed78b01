#include "tovrel/service_account.h"

#include <iterator>
#include <new>

#include "migration/encryption_utils.h"
#include "migration/secret_memory.h"
#include "migration/service_account_data.h"
#include "migration/service_account_login.h"
#include "tovrel/module.h"
#include "tovrel/service_account_data.h"
#include "utilities/core/holders.h"
#include "utilities/core/openssl_ptr.h"
#include "utilities/core/string_utils.h"
#include "utilities/core/tracer.h"
#include "utilities/json_parser.h"
#include "utilities/stream_helpers.h"

TRACE_SOURCE_FILE("tovrel\\service_account.cc")

CServiceAccount::CServiceAccount(IUnknown* outer) : outer_(outer) { ModuleLock(); }

CServiceAccount::~CServiceAccount() { ModuleUnlock(); }

HRESULT CServiceAccount::CreateInstance(IServiceAccount** object) {
  return CreateInstance(nullptr, IID_IServiceAccount, reinterpret_cast<void**>(object));
}

HRESULT CServiceAccount::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  auto* created = new (std::nothrow) CServiceAccount(outer);
  if (created == nullptr) return E_OUTOFMEMORY;
  // The count starts at zero: the query takes the first reference, and a failed query
  // leaves nothing to hold the object.
  created->inner_.AddRef();
  HRESULT hr = created->inner_.QueryInterface(iid, object);
  created->inner_.Release();
  return hr;
}

HRESULT CServiceAccount::InnerUnknown::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown && owner_->outer_ != nullptr) {
    *object = static_cast<IUnknown*>(this);
  } else if (iid == IID_IUnknown) {
    // Not aggregated: the interface's own IUnknown is the object's identity.
    *object = static_cast<IServiceAccount*>(owner_);
  } else if (iid == IID_IDispatch || iid == IID_IServiceAccount) {
    *object = static_cast<IServiceAccount*>(owner_);
  } else {
    return E_NOINTERFACE;
  }
  static_cast<IUnknown*>(*object)->AddRef();
  return S_OK;
}

ULONG CServiceAccount::InnerUnknown::AddRef() { return ++owner_->references_; }

ULONG CServiceAccount::InnerUnknown::Release() {
  ULONG left = --owner_->references_;
  if (left == 0) delete owner_;
  return left;
}

HRESULT CServiceAccount::QueryInterface(REFIID iid, void** object) {
  return outer_ != nullptr ? outer_->QueryInterface(iid, object)
                           : inner_.QueryInterface(iid, object);
}

ULONG CServiceAccount::AddRef() { return outer_ != nullptr ? outer_->AddRef() : inner_.AddRef(); }

ULONG CServiceAccount::Release() {
  return outer_ != nullptr ? outer_->Release() : inner_.Release();
}

// The IDispatch operations are answered from the registered type library; until it is
// registered they fail as the type-library loader does.
HRESULT CServiceAccount::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_INVALIDARG;
  *count = 1;
  return S_OK;
}

HRESULT CServiceAccount::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info == nullptr) return E_INVALIDARG;
  *info = nullptr;
  return TYPE_E_LIBNOTREGISTERED;
}

HRESULT CServiceAccount::GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) {
  return TYPE_E_LIBNOTREGISTERED;
}

HRESULT CServiceAccount::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                UINT*) {
  return TYPE_E_LIBNOTREGISTERED;
}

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
  // Token requests need the HTTP client, which this build does not have yet.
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
  FAIL_HR(E_NOTIMPL);
exit:
  return function_tracer.result;
}

HRESULT CServiceAccount::GetJwt(BSTR user_email, BSTR scopes, BSTR json_file_path, BSTR target_url,
                                BSTR* out_jwt_or_error) {
  FUNCTION_TRACER("CServiceAccount::GetJwt", Auth);
  ScopedKeyFileStream key_file;
  ScopedRecord<ServiceAccountJsonKey> key;
  UniquePtr<RSA> rsa_key;
  ScopedCoMem<char> assertion;
  ScopedCoMem<WCHAR> assertion_wide;
  WCHAR error_text[64] = {};
  const WCHAR* result_text = nullptr;

  CHECK_ARG(out_jwt_or_error != nullptr);
  CHECK_ARG(user_email != nullptr);
  CHECK_ARG(scopes != nullptr);
  CHECK_ARG(json_file_path != nullptr);
  CHECK_ARG(target_url != nullptr);

  TRACE(LEVEL_ALWAYS, Auth, u"Generating a JWT for %s...", user_email);

  CHECK_HR(LoadFileToIStream(json_file_path, key_file.Receive()));
  CHECK_HR(JsonParser::ParseObjectFromJson(key_file.Get(), key.Receive()));
  CHECK_HR(PemToRsaKey(key.Get(), Receive(rsa_key)));
  CHECK_HR(ServiceAccountLogin::BuildJwt(user_email, scopes, key->client_email, target_url,
                                         rsa_key.get(), assertion.Receive()));
  CHECK_HR(StringAToStringW(assertion.Get(), assertion_wide.Receive()));

exit:
  // The caller learns of a failure only from the text: the result is S_OK either way, except
  // for a missing place to put the text in.
  if (out_jwt_or_error != nullptr) {
    if (function_tracer.result == S_OK) {
      result_text = assertion_wide.Get();
    } else {
      TRACE(LEVEL_ERROR, Auth, u"Failed to generate JWT. Details:");
      TRACE_PLAIN(LEVEL_ERROR, Auth, u"\tUser email: %s", user_email);
      TRACE_PLAIN(LEVEL_ERROR, Auth, u"\tScopes: %s", scopes);
      TRACE_PLAIN(LEVEL_ERROR, Auth, u"\tJSON file: %s", json_file_path);
      TRACE_PLAIN(LEVEL_ERROR, Auth, u"\tAuth URL: %s", target_url);
      if (key.Get() != nullptr) {
        TRACE_PLAIN(LEVEL_ERROR, Auth, u"\tService account email: %s", key->client_email);
      }
      if (SUCCEEDED(StringCchPrintfW(error_text, std::size(error_text),
                                     u"ERROR generating JWT with hr=0x%08x",
                                     static_cast<uint32_t>(function_tracer.result)))) {
        result_text = error_text;
      }
      function_tracer.result = S_OK;
    }
    // A string that cannot be allocated leaves a null string; the result stays S_OK.
    *out_jwt_or_error = SysAllocString(result_text);
  }
  return function_tracer.result;
}
