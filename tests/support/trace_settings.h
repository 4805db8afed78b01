// The registry settings of the trace log, for tests that want a log of their own: values
// written into the (private) registry, a log folder, everything enabled, and clearing it all
// again.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/wide_text.h"

namespace test_support {

constexpr WCHAR kTracingKey[] = u"Software\\Corvane\\Tessel\\Tracing";
constexpr WCHAR kTesselKey[] = u"Software\\Corvane\\Tessel";

// Creates `path` under `root` when needed and writes one value into it.
inline void SetRegistryValue(HKEY root, const WCHAR* path, const WCHAR* name, DWORD type,
                             const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// One DWORD setting of the trace log ("Level", "Categories", ...).
inline void SetTraceSetting(const WCHAR* name, DWORD value) {
  SetRegistryValue(HKEY_LOCAL_MACHINE, kTracingKey, name, REG_DWORD, &value, sizeof(value));
}

// The user's "LogFolder" (an ASCII path).
inline void SetLogFolder(const std::string& folder) {
  std::u16string wide = Wide(folder);
  SetRegistryValue(HKEY_CURRENT_USER, kTesselKey, u"LogFolder", REG_SZ, wide.c_str(),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR)));
}

// Every category at every level.
inline void EnableAllTracing() {
  SetTraceSetting(u"Level", 0xFF);
  SetTraceSetting(u"Categories", 0xFFFFFFFF);
}

// Removes the trace settings and the log folder.
inline void ClearTraceSettings() {
  (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTracingKey);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kTesselKey, 0, KEY_WRITE | KEY_READ, &key) ==
      ERROR_SUCCESS) {
    (void)RegDeleteValueW(key, u"LogFolder");
    RegCloseKey(key);
  }
}

}  // namespace test_support
