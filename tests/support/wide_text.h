// UTF-16 texts for tests whose texts are ASCII (paths, names, e-mail addresses, headers).
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace test_support {

// An ASCII text as UTF-16, one unit per byte.
inline WString Wide(std::string_view text) { return WString(text.begin(), text.end()); }

// A UTF-16 text as ASCII, "?" for anything beyond it.
inline std::string Narrow(WStringView text) {
  std::string out;
  for (WCHAR unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

// The same for a NUL-terminated text; empty for null.
inline std::string Narrow(const WCHAR* text) {
  return text != nullptr ? Narrow(WStringView(text)) : std::string();
}

// The same, but "(null)" for null: for expectations that tell a missing text from an empty
// one.
inline std::string NarrowOrNull(const WCHAR* text) {
  return text != nullptr ? Narrow(text) : std::string("(null)");
}

}  // namespace test_support
