// UTF-16 texts for tests whose texts are ASCII (paths, names, e-mail addresses).
#pragma once

#include <string>

#include "platform/platform.h"

namespace test_support {

// An ASCII text as UTF-16, one unit per byte.
inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// A UTF-16 text as ASCII, "?" for anything beyond it; empty for null.
inline std::string Narrow(const WCHAR* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  }
  return out;
}

}  // namespace test_support
