// A client as a user of the installed tree writes one: built only with what `pkg-config
// tovrel` gives, it loads the module named on its command line, creates the ServiceAccount
// object through the class factory and prints the version report.
#include <dlfcn.h>

#include <cstdio>

#include "tovrel/tovrel_interface.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto get_class_object =
      reinterpret_cast<DllGetClassObjectFunction>(dlsym(module, "DllGetClassObject"));
  auto can_unload_now = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(module, "DllCanUnloadNow"));
  if (get_class_object == nullptr || can_unload_now == nullptr) return 1;
  IClassFactory* factory = nullptr;
  HRESULT hr =
      get_class_object(CLSID_ServiceAccount, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  IServiceAccount* account = nullptr;
  if (SUCCEEDED(hr)) {
    hr = factory->CreateInstance(nullptr, IID_IServiceAccount, reinterpret_cast<void**>(&account));
    factory->Release();
  }
  BSTR version = nullptr;
  if (SUCCEEDED(hr)) {
    hr = account->GetVersion(&version);
    account->Release();
  }
  if (SUCCEEDED(hr)) {
    // The report is ASCII.
    for (UINT i = 0; i < SysStringLen(version); ++i) putchar(static_cast<char>(version[i]));
    SysFreeString(version);
  } else {
    fprintf(stderr, "error 0x%08x\n", static_cast<unsigned>(hr));
  }
  (void)can_unload_now();
  dlclose(module);
  return SUCCEEDED(hr) ? 0 : 1;
}
