// Registers the built module in the test's registry hives the way its registration does:
// the ProgIDs, the class with its InprocServer32 path, and the type library (the compiled
// tovrel.tlb). For tests of clients that find the component through the registry.
#pragma once

#include <string>

#include "platform/platform.h"

namespace test_support {

inline bool SetClassesText(const std::u16string& path, const char16_t* name,
                           const std::u16string& value) {
  HKEY key = nullptr;
  std::u16string full = u"Software\\Classes\\" + path;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  LONG status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// For the current user: HKEY_CURRENT_USER\Software\Classes.
inline bool RegisterBuiltComponentForUser() {
  const std::string module = std::string(TOVREL_BINARY_DIR) + "/tovrel.so";
  const std::string library_file = TOVREL_TYPELIB_FILE;
  const std::u16string clsid = u"CLSID\\{F52B19BD-F687-4D5D-850F-9068E3BB4809}";
  if (!SetClassesText(u"Larkspan.ServiceAccount.1\\CLSID", nullptr,
                      u"{F52B19BD-F687-4D5D-850F-9068E3BB4809}") ||
      !SetClassesText(u"Larkspan.ServiceAccount\\CurVer", nullptr, u"Larkspan.ServiceAccount.1") ||
      !SetClassesText(clsid + u"\\InprocServer32", nullptr,
                      std::u16string(module.begin(), module.end())) ||
      !SetClassesText(clsid + u"\\InprocServer32", u"ThreadingModel", u"Apartment")) {
    return false;
  }
  std::u16string path(library_file.begin(), library_file.end());
  ITypeLib* library = nullptr;
  if (FAILED(LoadTypeLib(path.c_str(), &library))) return false;
  HRESULT hr = RegisterTypeLibForUser(library, path.c_str(), nullptr);
  library->Release();
  return SUCCEEDED(hr);
}

}  // namespace test_support
