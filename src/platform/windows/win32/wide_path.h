// The Windows side of the Linux platform's win32/wide_path.h, for the code both systems share
// (the registrar's script reader): the length of a wide text, comparison without regard to
// case by the system's own rules, and UTF-8 for messages.
#pragma once

#include "platform/platform.h"

namespace tovrel::platform {

// `text` in UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string ToUtf8(WStringView text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string utf8(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
  }
  return utf8;
}

inline size_t WideLength(const WCHAR* text) { return wcslen(text); }

// Ordinal comparison without regard to case, as the registry compares key names.
inline bool EqualNoCase(WStringView a, WStringView b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace tovrel::platform
