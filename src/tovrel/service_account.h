// CServiceAccount: the ServiceAccount object. It holds no state of its own; every operation
// works only on its arguments.
#pragma once

#include "tovrel/tovrel_interface.h"

class CServiceAccount final : public IServiceAccount {
 public:
  // Creates an object with one reference, holding one lock on the module while it lives.
  // E_OUTOFMEMORY when it cannot be allocated.
  [[nodiscard]] static HRESULT CreateInstance(IServiceAccount** object);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, LCID locale, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* exception, UINT* arg_error) override;

  HRESULT GetVersion(BSTR* out_version) override;
  HRESULT GetAccessToken(BSTR user_email, BSTR scopes, BSTR service_account_email,
                         BSTR key_file_path, BSTR key_file_password,
                         BSTR* out_access_token) override;
  HRESULT GetAccessTokenWithJson(BSTR user_email, BSTR scopes, BSTR json_file_path,
                                 BSTR* out_access_token) override;
  HRESULT GetJwt(BSTR user_email, BSTR scopes, BSTR json_file_path, BSTR target_url,
                 BSTR* out_jwt_or_error) override;

 private:
  CServiceAccount();
  ~CServiceAccount();

  // Apartment-threaded: the count is a plain counter.
  ULONG references_ = 1;
};
