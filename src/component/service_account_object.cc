// The ServiceAccount object's COM side: creation, identity and aggregation, reference
// counting and the IDispatch answers. The operations are in service_account.cc.
// Errors: plain early returns; none of these functions traces.
#include <mutex>
#include <new>

#include "component/module_lock.h"
#include "component/service_account.h"
#include "core/holders.h"

namespace {

// The type information of IServiceAccount, loaded through the registry on first use and kept
// for the life of the module (the reference is dropped when the module unloads). Only a
// successful load is kept, so registering the library later makes IDispatch work.
class ServiceAccountTypeInfoCache {
 public:
  ~ServiceAccountTypeInfoCache() {
    if (info_ != nullptr) info_->Release();
  }

  HRESULT Get(ITypeInfo** info) {
    std::lock_guard<std::mutex> hold(lock_);
    if (info_ == nullptr) {
      ComPtr<ITypeLib> library;
      HRESULT hr = LoadRegTypeLib(LIBID_Larkspan, 1, 0, 0, library.Receive());
      if (FAILED(hr)) return hr;
      hr = library->GetTypeInfoOfGuid(IID_IServiceAccount, &info_);
      if (FAILED(hr)) return hr;
    }
    info_->AddRef();
    *info = info_;
    return S_OK;
  }

 private:
  std::mutex lock_;
  ITypeInfo* info_ = nullptr;
};

ServiceAccountTypeInfoCache g_type_info;

HRESULT ServiceAccountTypeInfo(ITypeInfo** info) { return g_type_info.Get(info); }

}  // namespace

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
// registered they fail as the type-library loader does (TYPE_E_LIBNOTREGISTERED). Calls
// through the interface table need no registration.
HRESULT CServiceAccount::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_INVALIDARG;
  *count = 1;
  return S_OK;
}

HRESULT CServiceAccount::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (info == nullptr) return E_INVALIDARG;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return ServiceAccountTypeInfo(info);
}

HRESULT CServiceAccount::GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, LCID, DISPID* ids) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  ComPtr<ITypeInfo> info;
  HRESULT hr = ServiceAccountTypeInfo(info.Receive());
  if (FAILED(hr)) return hr;
  return DispGetIDsOfNames(info.Get(), names, count, ids);
}

HRESULT CServiceAccount::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                                VARIANT* result, EXCEPINFO* exception, UINT* arg_error) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  ComPtr<ITypeInfo> info;
  HRESULT hr = ServiceAccountTypeInfo(info.Receive());
  if (FAILED(hr)) return hr;
  return DispInvoke(static_cast<IServiceAccount*>(this), info.Get(), id, flags, params, result,
                    exception, arg_error);
}
