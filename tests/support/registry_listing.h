// A whole registry tree as sorted text lines, so a test can compare everything a run wrote (and
// nothing else) with one expected list:
//   Software\Classes\Foo                    a key
//   Software\Classes\Foo @ = "text"          its default value (REG_SZ, terminator dropped)
//   Software\Classes\Foo Name = dword:2a     a named REG_DWORD value
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/win32.h"

namespace tovrel::testing {

inline std::string ListingUtf8(std::u16string_view text) {
  std::string out;
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  out.resize(static_cast<size_t>(size > 0 ? size : 0));
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  }
  return out;
}

inline void ListKey(HKEY root, const std::u16string& path, std::vector<std::string>* lines) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.empty() ? nullptr : path.c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  std::string prefix = ListingUtf8(path);
  if (!path.empty()) lines->push_back(prefix);
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD name_length = 256;
    DWORD type = 0;
    BYTE data[4096];
    DWORD size = sizeof(data);
    if (RegEnumValueW(key, index, name, &name_length, nullptr, &type, data, &size) !=
        ERROR_SUCCESS) {
      break;
    }
    std::string line = prefix + " " + (name_length == 0 ? "@" : ListingUtf8({name, name_length}));
    if (type == REG_SZ) {
      std::u16string text(reinterpret_cast<const char16_t*>(data), size / 2);
      if (!text.empty() && text.back() == 0) text.pop_back();
      line += " = \"" + ListingUtf8(text) + "\"";
    } else if (type == REG_DWORD && size == 4) {
      DWORD number = static_cast<DWORD>(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
      char hex[16];
      snprintf(hex, sizeof(hex), "%x", number);
      line += std::string(" = dword:") + hex;
    } else {
      line += " = type " + std::to_string(type) + ", " + std::to_string(size) + " bytes";
    }
    lines->push_back(line);
  }
  std::vector<std::u16string> subkeys;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD name_length = 256;
    if (RegEnumKeyExW(key, index, name, &name_length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    subkeys.emplace_back(name, name_length);
  }
  RegCloseKey(key);
  for (const std::u16string& subkey : subkeys) {
    ListKey(root, path.empty() ? subkey : path + u"\\" + subkey, lines);
  }
}

// Every key and value under `root` (and `path` below it), sorted.
inline std::vector<std::string> RegistryListing(HKEY root, const std::u16string& path = u"") {
  std::vector<std::string> lines;
  ListKey(root, path, &lines);
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace tovrel::testing
