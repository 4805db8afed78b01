// Class activation for in-process servers: entering and leaving COM per thread, finding a
// class's module through the registry, loading it once and unloading it when it allows.
#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "com/guid_text.h"
#include "com/registry_strings.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "win32/no_throw.h"

namespace {

using tovrel::platform::com::FormatGuidW;
using tovrel::platform::com::GetString;
using tovrel::platform::com::ParseGuidW;

using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFunction = HRESULT (*)();

// A ProgID's CurVer may name another ProgID; a loop of them ends after this many steps.
constexpr int kMaxCurVerSteps = 8;

// The calling thread's standing in COM: how many successful CoInitializeEx calls are still
// to be matched, and in which model.
struct ThreadState {
  ULONG count = 0;
  DWORD model = 0;
};
thread_local ThreadState t_state;

// Threads in COM, and those of them in the multithreaded model: a thread that never entered
// COM may still use it while some thread holds the multithreaded model, as on the platform.
std::atomic<LONG> g_threads_in_com{0};
std::atomic<LONG> g_threads_in_mta{0};

struct LoadedModule {
  void* handle = nullptr;
  GetClassObjectFunction get_class_object = nullptr;
  CanUnloadNowFunction can_unload_now = nullptr;
};

// The modules loaded for classes, by path. Recursive: a module's DllGetClassObject may itself
// activate another class.
class ModuleTable {
 public:
  // Calls DllGetClassObject of the module at `path`, loading it first if needed.
  HRESULT GetClassObject(const std::string& path, REFCLSID clsid, REFIID iid, void** object) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto found = modules_.find(path);
    if (found == modules_.end()) {
      LoadedModule module;
      module.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module.handle == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
      module.get_class_object =
          reinterpret_cast<GetClassObjectFunction>(dlsym(module.handle, "DllGetClassObject"));
      module.can_unload_now =
          reinterpret_cast<CanUnloadNowFunction>(dlsym(module.handle, "DllCanUnloadNow"));
      if (module.get_class_object == nullptr) {
        dlclose(module.handle);
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
      }
      found = modules_.emplace(path, module).first;
    }
    return found->second.get_class_object(clsid, iid, object);
  }

  // Unloads each module whose DllCanUnloadNow answers S_OK; a module without that export
  // stays for the life of the process.
  void FreeUnused() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (auto it = modules_.begin(); it != modules_.end();) {
      if (it->second.can_unload_now != nullptr && it->second.can_unload_now() == S_OK) {
        dlclose(it->second.handle);
        it = modules_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  std::recursive_mutex lock_;
  std::map<std::string, LoadedModule> modules_;
};

// Never destroyed: a module must not be unloaded behind the back of objects that static
// destructors may still release at exit.
ModuleTable& Modules() {
  static auto* table = new ModuleTable();
  return *table;
}

std::string Utf8(const std::u16string& text) {
  int count = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return std::string();
  std::string result(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), count, nullptr, nullptr);
  result.resize(static_cast<size_t>(count - 1));
  return result;
}

}  // namespace

extern "C" {

HRESULT CoInitializeEx(void* reserved, DWORD flags) {
  if (reserved != nullptr) return E_INVALIDARG;
  if (flags != COINIT_MULTITHREADED && flags != COINIT_APARTMENTTHREADED) return E_INVALIDARG;
  if (t_state.count > 0) {
    if (t_state.model != flags) return RPC_E_CHANGED_MODE;
    ++t_state.count;
    return S_FALSE;
  }
  t_state.count = 1;
  t_state.model = flags;
  ++g_threads_in_com;
  if (flags == COINIT_MULTITHREADED) ++g_threads_in_mta;
  return S_OK;
}

void CoUninitialize() {
  if (t_state.count == 0) return;
  if (--t_state.count > 0) return;
  if (t_state.model == COINIT_MULTITHREADED) --g_threads_in_mta;
  // The process's last thread to leave COM unloads what its modules allow.
  if (--g_threads_in_com == 0) Modules().FreeUnused();
}

void CoFreeUnusedLibraries() { Modules().FreeUnused(); }

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server_info, REFIID iid,
                         void** object) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (server_info != nullptr) return E_INVALIDARG;
    if (t_state.count == 0 && g_threads_in_mta.load() == 0) return CO_E_NOTINITIALIZED;
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    std::u16string path;
    if (!GetString(HKEY_CLASSES_ROOT, u"CLSID\\" + FormatGuidW(clsid) + u"\\InprocServer32",
                   nullptr, &path) ||
        path.empty()) {
      return REGDB_E_CLASSNOTREG;
    }
    void* made = nullptr;
    HRESULT hr = Modules().GetClassObject(Utf8(path), clsid, iid, &made);
    if (FAILED(hr)) return hr;
    *object = made;
    return hr;
  });
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    if (FAILED(hr)) *object = nullptr;
    return hr;
  });
}

HRESULT CLSIDFromProgID(const OLECHAR* progid, CLSID* clsid) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (progid == nullptr || clsid == nullptr) return E_INVALIDARG;
    *clsid = CLSID{};
    std::u16string name(progid);
    for (int step = 0; step < kMaxCurVerSteps && !name.empty(); ++step) {
      std::u16string text;
      if (GetString(HKEY_CLASSES_ROOT, name + u"\\CLSID", nullptr, &text)) {
        return ParseGuidW(text, clsid) ? S_OK : CO_E_CLASSSTRING;
      }
      std::u16string next;
      if (!GetString(HKEY_CLASSES_ROOT, name + u"\\CurVer", nullptr, &next)) break;
      name = next;
    }
    return CO_E_CLASSSTRING;
  });
}

}  // extern "C"
