// The module's exports and the class factory of ServiceAccount.
// Errors: plain early returns; the exports and the factory do not trace.
#include "tovrel/module.h"

#include <atomic>
#include <new>

#include "reporting/reporting.h"
#include "tovrel/module_lock.h"
#include "tovrel/service_account.h"
#include "utilities/core/lazy_critical_section.h"
#include "utilities/core/tracer.h"

namespace {

class ServiceAccountFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  // The factory is cached for the life of the module and never freed before it unloads.
  ULONG AddRef() override { return references_.fetch_add(1) + 1; }
  ULONG Release() override { return references_.fetch_sub(1) - 1; }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    return CServiceAccount::CreateInstance(outer, iid, object);
  }

  HRESULT LockServer(BOOL lock) override {
    if (lock != FALSE) {
      ModuleLock();
    } else {
      ModuleUnlock();
    }
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
};

LazyCriticalSection g_module_lock;
std::atomic<ServiceAccountFactory*> g_factory{nullptr};

}  // namespace

extern "C" TOVREL_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  // Every class request installs a fresh trace log from the current registry settings and
  // asks for the configuration report (written once per process), before the arguments are
  // looked at; neither affects the answer.
  (void)Tracer::Create();
  (void)LogConfiguration();
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_ServiceAccount) return CLASS_E_CLASSNOTAVAILABLE;
  ServiceAccountFactory* factory = g_factory.load(std::memory_order_acquire);
  if (factory == nullptr) {
    LazyCriticalSectionLock hold(g_module_lock);
    factory = g_factory.load(std::memory_order_relaxed);
    if (factory == nullptr) {
      factory = new (std::nothrow) ServiceAccountFactory();
      if (factory == nullptr) return E_OUTOFMEMORY;
      g_factory.store(factory, std::memory_order_release);
    }
  }
  HRESULT hr = factory->QueryInterface(iid, object);
  if (hr == S_OK && *object == nullptr) hr = CLASS_E_CLASSNOTAVAILABLE;
  return hr;
}

extern "C" TOVREL_API HRESULT DllCanUnloadNow() {
  // The trace log goes on every call, whatever the answer.
  Tracer::Destroy();
  return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

// Registration (the class, its type library and the registry entries) is built by later work;
// until then both answer E_NOTIMPL, and a caller sees that nothing was registered.
extern "C" TOVREL_API HRESULT DllRegisterServer() { return E_NOTIMPL; }

extern "C" TOVREL_API HRESULT DllUnregisterServer() { return E_NOTIMPL; }

extern "C" TOVREL_API HRESULT DllInstall(BOOL install, const WCHAR* command_line) {
  (void)command_line;
  return install != FALSE ? DllRegisterServer() : DllUnregisterServer();
}
