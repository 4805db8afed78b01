// Small registry helpers for the COM runtime: string values and subkey lists.
#include "com/registry_strings.h"

namespace tovrel::platform::com {

// Writes the string `value` as the value `name` (empty: the default value) of `path`, creating
// the key.
bool SetString(HKEY root, const std::u16string& path, const char16_t* name,
               const std::u16string& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  LONG status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// The string value `name` of `path`, or false when there is none.
bool GetString(HKEY root, const std::u16string& path, const char16_t* name, std::u16string* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = 0;
  LONG status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  std::u16string text;
  if (status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    text.resize(size / sizeof(char16_t) + 1);
    status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
    text.resize(size / sizeof(char16_t));
    while (!text.empty() && text.back() == 0) text.pop_back();
  } else if (status == ERROR_SUCCESS) {
    status = ERROR_INVALID_DATA;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  *value = std::move(text);
  return true;
}

// The names of the subkeys of `path`; empty when it does not exist.
std::vector<std::u16string> SubkeyNames(HKEY root, const std::u16string& path) {
  std::vector<std::u16string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD index = 0;; ++index) {
    char16_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, length);
  }
  RegCloseKey(key);
  return names;
}

bool KeyExists(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// True when `path` has no values and no subkeys.
bool KeyIsEmpty(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  char16_t name[256];
  DWORD length = 256;
  bool empty = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) ==
               ERROR_NO_MORE_ITEMS;
  length = 256;
  empty = empty && RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) ==
                       ERROR_NO_MORE_ITEMS;
  RegCloseKey(key);
  return empty;
}

}  // namespace tovrel::platform::com
