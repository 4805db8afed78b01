// GUID texts, and the public calls that read and write them.
#include "com/guid_text.h"

#include <cstdio>
#include <cstring>

#include "platform/com.h"
#include "win32/ascii.h"
#include "win32/no_throw.h"

namespace tovrel::platform::com {

namespace {

// Reads `digits` hexadecimal digits at `text`.
bool ReadHex(std::string_view text, size_t digits, uint64_t* value) {
  *value = 0;
  // Reads exactly `digits` characters with no bounds check, so the caller must have checked that
  // the text is long enough; the value builds most significant digit first, so "1A" gives 0x1A =
  // 26, and the first character HexValue rejects ends it with false.
  for (size_t i = 0; i < digits; ++i) {
    int digit = HexValue(text[i]);
    if (digit < 0) return false;
    *value = (*value << 4) | static_cast<uint64_t>(digit);
  }
  return true;
}

}  // namespace

std::string FormatGuid(const GUID& guid) {
  // 38 characters plus the terminator fit in 40, and %X gives upper-case digits.
  char text[40];
  snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
           guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
           guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::u16string FormatGuidW(const GUID& guid) {
  std::string text = FormatGuid(guid);
  // Every formatted character is ASCII, so widening each char to one char16_t keeps the text the
  // same.
  return std::u16string(text.begin(), text.end());
}

bool ParseGuid(std::string_view text, GUID* guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-') {
    return false;
  }
  // The length and dash checks fix where the groups of 8, 4, 4, 4 and 12 digits start: at 1, 10,
  // 15, 20 and 25.
  uint64_t data1 = 0, data2 = 0, data3 = 0, clock = 0, node = 0;
  if (!ReadHex(text.substr(1), 8, &data1) || !ReadHex(text.substr(10), 4, &data2) ||
      !ReadHex(text.substr(15), 4, &data3) || !ReadHex(text.substr(20), 4, &clock) ||
      !ReadHex(text.substr(25), 12, &node)) {
    return false;
  }
  // The output is written only once every group has parsed, so a failed parse leaves *guid
  // untouched.
  GUID result{};
  result.Data1 = static_cast<uint32_t>(data1);
  result.Data2 = static_cast<uint16_t>(data2);
  result.Data3 = static_cast<uint16_t>(data3);
  // The fourth group fills the first two bytes of Data4 and the last group the other six, most
  // significant first: "-ABCD-0123456789AB}" gives Data4 bytes AB CD 01 23 45 67 89 AB.
  result.Data4[0] = static_cast<uint8_t>(clock >> 8);
  result.Data4[1] = static_cast<uint8_t>(clock);
  for (int i = 0; i < 6; ++i) result.Data4[2 + i] = static_cast<uint8_t>(node >> (8 * (5 - i)));
  *guid = result;
  return true;
}

bool ParseGuidW(std::u16string_view text, GUID* guid) {
  std::string narrow;
  for (char16_t c : text) {
    // Characters above 0x7F are refused before narrowing, so a wide character cannot be cut down
    // into something that passes as a hex digit or brace.
    if (c > 0x7F) return false;
    narrow.push_back(static_cast<char>(c));
  }
  return ParseGuid(narrow, guid);
}

}  // namespace tovrel::platform::com

using tovrel::platform::com::FormatGuidW;
using tovrel::platform::com::ParseGuidW;

extern "C" {

int StringFromGUID2(REFGUID guid, OLECHAR* text, int size) {
  return tovrel::platform::NoThrow<int>(0, [&]() -> int {
    std::u16string formatted = FormatGuidW(guid);
    // The count includes the terminator, 39 for any GUID, and is also the return value on success;
    // a null or too-small buffer gets 0 and nothing written.
    int needed = static_cast<int>(formatted.size()) + 1;
    if (text == nullptr || size < needed) return 0;
    memcpy(text, formatted.c_str(), sizeof(OLECHAR) * static_cast<size_t>(needed));
    return needed;
  });
}

HRESULT CLSIDFromString(const OLECHAR* text, CLSID* clsid) {
  if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
  *clsid = CLSID{};
  return ParseGuidW(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

// Shares CLSIDFromString's parsing, null checks and error codes.
HRESULT IIDFromString(const OLECHAR* text, IID* iid) { return CLSIDFromString(text, iid); }

}  // extern "C"
