// ASCII classification and case folding for the protocol texts the platform reads (URL schemes,
// proxy lists and PAC answers, environment variables, GUIDs). These texts are defined in ASCII,
// so the helpers ignore the locale (unlike <cctype>) and fold only A-Z (unlike FoldCase, which
// serves names). Not exported from the platform library.
#pragma once

#include <string_view>

namespace tovrel::platform {

template <typename Char>
constexpr Char ToLowerAscii(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c + ('a' - 'A')) : c;
}

namespace ascii_detail {
template <typename Char>
constexpr bool EqualsIgnoreCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}
}  // namespace ascii_detail

// Equal when A-Z and a-z are taken as the same; every other unit compares exactly.
constexpr bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  return ascii_detail::EqualsIgnoreCase(a, b);
}
constexpr bool EqualsIgnoreCaseAscii(std::u16string_view a, std::u16string_view b) {
  return ascii_detail::EqualsIgnoreCase(a, b);
}

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit, -1 for any other character.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character we accept in a host name taken from a proxy setting or a PAC answer: letters,
// digits, '-', '.' and '_' (which real intranet names use although DNS forbids it).
constexpr bool IsHostCharacter(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_';
}

// Decimal digits naming a port from 1 to 65535 (no sign, no more than five digits).
constexpr bool IsPortNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned port = 0;
  for (char c : digits) {
    if (!IsAsciiDigit(c)) return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace tovrel::platform
