// CServiceAccount: the ServiceAccount object. It holds no state of its own; every operation
// works only on its arguments.
#pragma once

#include <atomic>

#include "tovrel/tovrel_interface.h"

class CServiceAccount final : public IServiceAccount {
 public:
  // Creates an object with one reference, holding one lock on the module while it lives.
  // E_OUTOFMEMORY when it cannot be allocated.
  [[nodiscard]] static HRESULT CreateInstance(IServiceAccount** object);
  // The class factory's creation: a plain object, or with `outer` an object aggregated into
  // it, whose own IUnknown is what `*object` receives (so `iid` must be IID_IUnknown, else
  // CLASS_E_NOAGGREGATION). The new object is queried for `iid` and destroyed at once when
  // the query fails, whose error is returned.
  [[nodiscard]] static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object);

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
  // The object's own IUnknown. When the object is aggregated, the interface's IUnknown
  // operations go to the outer object and only this one counts the object's references.
  class InnerUnknown final : public IUnknown {
   public:
    explicit InnerUnknown(CServiceAccount* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

   private:
    CServiceAccount* owner_;
  };

  explicit CServiceAccount(IUnknown* outer);
  ~CServiceAccount();

  // Atomic, like the class factory's: nothing in the platform confines an object to the
  // thread that made it, so a caller may take and drop references from several threads.
  std::atomic<ULONG> references_{0};
  // The controlling outer object when aggregated; not counted, it owns this object.
  IUnknown* outer_;
  InnerUnknown inner_{this};
};
