// The module's exports, the class factory of ServiceAccount, and registration.
// Errors: plain early returns; the exports, the factory and registration do not trace.
#include "component/module.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "component/module_lock.h"
#include "component/service_account.h"
#include "core/holders.h"
#include "core/tracer.h"
#include "report/reporting.h"
#include "tovrel/tovrel_interface.h"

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

TOVREL_CONSTINIT std::mutex g_module_lock;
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
    std::lock_guard<std::mutex> hold(g_module_lock);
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

namespace {

// The numbers the build gives the registrar scripts among the module's resources
// (src/CMakeLists.txt): the module's own script, run with "APPID", and the class's, run with
// "MODULE".
constexpr UINT kModuleScriptId = 101;
constexpr UINT kClassScriptId = 106;

// Set by DllInstall with "user" and kept for the rest of the process: registration then goes
// to the current user's classes instead of the machine's.
std::atomic<bool> g_per_user_registration{false};

// Registration runs under the system default locale; the thread's own comes back on every way
// out.
class SystemLocaleScope {
 public:
  SystemLocaleScope() : saved_(GetThreadLocale()) { (void)SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
  ~SystemLocaleScope() { (void)SetThreadLocale(saved_); }
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  LCID saved_;
};

// This module's handle and the full path of its file.
HRESULT ThisModule(HMODULE* module, WString* path) {
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<const WCHAR*>(&DllRegisterServer), module)) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  // Paths have no fixed limit here: grow until the whole one fits.
  WString buffer(260, WIDE('\0'));
  for (;;) {
    DWORD length = GetModuleFileNameW(*module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    if (buffer.size() >= 32768) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    buffer.resize(buffer.size() * 2);
  }
  *path = std::move(buffer);
  return S_OK;
}

WString GuidText(REFGUID guid) {
  WCHAR text[40] = {};
  (void)StringFromGUID2(guid, text, 40);
  return text;
}

HRESULT RunScript(HMODULE module, UINT id, bool do_register, const WCHAR* name,
                  const WString& value) {
  RegistrarReplacement replacement{name, value.c_str()};
  return RegistrarRunResource(module, id, do_register ? TRUE : FALSE,
                              g_per_user_registration.load() ? TRUE : FALSE, &replacement, 1);
}

// The type library embedded in the module at `module_path`, or else the one in the file of the
// same path with the extension ".tlb"; `loaded_from` says which.
HRESULT LoadModuleTypeLib(const WString& module_path, ITypeLib** library, WString* loaded_from) {
  *loaded_from = module_path;
  HRESULT hr = LoadTypeLib(module_path.c_str(), library);
  if (SUCCEEDED(hr)) return hr;
  size_t folder_end = module_path.find_last_of(WIDE("/\\"));
  size_t dot = module_path.rfind(WIDE('.'));
  bool has_extension =
      dot != WString::npos && (folder_end == WString::npos || dot > folder_end + 1);
  *loaded_from = (has_extension ? module_path.substr(0, dot) : module_path) + WIDE(".tlb");
  return LoadTypeLib(loaded_from->c_str(), library);
}

// The per-user forms take the same arguments as the machine-wide ones.
using RegisterTypeLibFunction = decltype(&RegisterTypeLib);
using UnRegisterTypeLibFunction = decltype(&UnRegisterTypeLib);

// Machine-wide registration, or the automation library's per-user form when registration is
// per user and the library has one.
FARPROC PerUserFunction(const char* name) {
  if (!g_per_user_registration.load()) return nullptr;
  return GetProcAddress(GetModuleHandleW(WIDE("OLEAUT32.DLL")), name);
}

HRESULT RegisterModuleTypeLib(const WString& module_path) {
  ComPtr<ITypeLib> library;
  WString path;
  HRESULT hr = LoadModuleTypeLib(module_path, library.Receive(), &path);
  if (FAILED(hr)) return hr;
  // Help files would sit beside the library.
  size_t folder_end = path.find_last_of(WIDE("/\\"));
  WString help_folder = folder_end == WString::npos ? WString() : path.substr(0, folder_end);
  RegisterTypeLibFunction registration = &RegisterTypeLib;
  if (FARPROC per_user = PerUserFunction("RegisterTypeLibForUser"); per_user != nullptr) {
    registration = reinterpret_cast<RegisterTypeLibFunction>(reinterpret_cast<void*>(per_user));
  }
  // data(): the Windows SDK declares the paths without const, though they are only read.
  return registration(library.Get(), path.data(), help_folder.data());
}

HRESULT UnregisterModuleTypeLib(const WString& module_path) {
  ComPtr<ITypeLib> library;
  WString path;
  HRESULT hr = LoadModuleTypeLib(module_path, library.Receive(), &path);
  if (FAILED(hr)) return hr;
  TLIBATTR* attributes = nullptr;
  hr = library->GetLibAttr(&attributes);
  if (FAILED(hr)) return hr;
  UnRegisterTypeLibFunction unregistration = &UnRegisterTypeLib;
  if (FARPROC per_user = PerUserFunction("UnRegisterTypeLibForUser"); per_user != nullptr) {
    unregistration = reinterpret_cast<UnRegisterTypeLibFunction>(reinterpret_cast<void*>(per_user));
  }
  hr = unregistration(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum,
                      attributes->lcid, attributes->syskind);
  library->ReleaseTLibAttr(attributes);
  return hr;
}

HRESULT RegisterModule() {
  SystemLocaleScope locale;
  HMODULE module = nullptr;
  WString path;
  HRESULT hr = ThisModule(&module, &path);
  if (FAILED(hr)) return hr;
  hr = RunScript(module, kModuleScriptId, true, WIDE("APPID"), GuidText(APPID_Tovrel));
  if (FAILED(hr)) return hr;
  hr = RunScript(module, kClassScriptId, true, WIDE("MODULE"), path);
  if (FAILED(hr)) return hr;
  hr = RegisterModuleTypeLib(path);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT UnregisterModule() {
  SystemLocaleScope locale;
  HMODULE module = nullptr;
  WString path;
  HRESULT hr = ThisModule(&module, &path);
  if (FAILED(hr)) return hr;
  hr = RunScript(module, kClassScriptId, false, WIDE("MODULE"), path);
  if (FAILED(hr)) return hr;
  hr = UnregisterModuleTypeLib(path);
  if (FAILED(hr)) return hr;
  hr = RunScript(module, kModuleScriptId, false, WIDE("APPID"), GuidText(APPID_Tovrel));
  return FAILED(hr) ? hr : S_OK;
}

HRESULT InstallModule(void* /*context*/) {
  HRESULT hr = RegisterModule();
  if (FAILED(hr)) {
    // Take back whatever the failed registration wrote; its own failure is the answer.
    (void)UnregisterModule();
  }
  return hr;
}

// Registration and unregistration run whole, each as one unit of the registry's writes: a
// second one, in this process or another, waits for the first to end instead of finding its
// keys half written or deleting them under it.
HRESULT RunAsUnit(HRESULT (*run)(void* context)) {
  return RegistrarRunUnit(g_per_user_registration.load() ? TRUE : FALSE, run, nullptr);
}

}  // namespace

extern "C" TOVREL_API HRESULT DllRegisterServer() {
  return RunAsUnit([](void*) { return RegisterModule(); });
}

extern "C" TOVREL_API HRESULT DllUnregisterServer() {
  return RunAsUnit([](void*) { return UnregisterModule(); });
}

extern "C" TOVREL_API HRESULT DllInstall(BOOL install, const WCHAR* command_line) {
  // Only the whole text "user", in any case, asks for per-user registration; the flag is never
  // cleared.
  if (command_line != nullptr && lstrcmpiW(command_line, WIDE("user")) == 0) {
    g_per_user_registration.store(true);
  }
  if (install == FALSE) return DllUnregisterServer();
  return RunAsUnit(&InstallModule);
}
