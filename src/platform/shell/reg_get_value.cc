// SHRegGetValueW: a registry read restricted to the value types the caller can handle, with
// strings always terminated.
#include <cstdlib>
#include <cstring>

#include "platform/shell.h"
#include "registry/registry_internal.h"
#include "win32/no_throw.h"
#include "win32/wide_path.h"

namespace {

using tovrel::platform::FromUtf8;
using tovrel::platform::ToUtf8;
using tovrel::platform::WideLength;

// Maps a registry type to its SRRF_RT_ bit so the type check can test it against the caller's
// mask. Any type outside the seven listed maps to 0, so it passes only when all types are allowed.
SRRF TypeBit(DWORD type) {
  switch (type) {
    case REG_NONE:
      return SRRF_RT_REG_NONE;
    case REG_SZ:
      return SRRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
      return SRRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
      return SRRF_RT_REG_BINARY;
    case REG_DWORD:
      return SRRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
      return SRRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
      return SRRF_RT_REG_QWORD;
    default:
      return 0;  // only SRRF_RT_ANY takes the other types
  }
}

// Reads the bytes as little-endian UTF-16 units: bytes 41 00 42 00 give "AB". An odd last byte is
// dropped, which is why callers pad to an even size first.
std::u16string UnitsOf(const std::vector<BYTE>& data) {
  std::u16string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return text;
}

// Inverse of UnitsOf: each unit becomes its low byte, then its high byte.
std::vector<BYTE> BytesOf(const std::u16string& text) {
  std::vector<BYTE> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

// Replaces each %NAME% whose NAME is set in the environment by its value; everything else,
// including unknown names and a lone "%", stays as it is.
std::u16string ExpandEnvironment(const std::u16string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == u'%') {
      size_t close = text.find(u'%', i + 1);
      // A name needs at least one unit, so "%%" falls through and its first "%" is copied alone.
      if (close != std::u16string::npos && close > i + 1) {
        // getenv takes a narrow name, so the UTF-16 name is converted to UTF-8 first.
        std::string name = ToUtf8(std::u16string_view(text).substr(i + 1, close - i - 1));
        const char* value = getenv(name.c_str());
        std::u16string wide;
        if (value != nullptr && FromUtf8(value, &wide)) {
          out += wide;
          i = close + 1;
          continue;
        }
        // Unknown: keep the "%NAME" and look again from the closing "%".
        out.append(text, i, close - i);
        // For "%X%Y%" with X unset and Y set, "%X" is copied and the scan restarts at index 2, so
        // that "%" opens "%Y%".
        i = close;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The string's units up to its first terminator (the whole of them if there is none).
std::u16string UpToTerminator(const std::u16string& units) {
  // Stored string data may hold a terminator followed by more bytes; expansion works only on the
  // text before the terminator.
  size_t end = units.find(u'\0');
  return end == std::u16string::npos ? units : units.substr(0, end);
}

LONG GetValue(HKEY key, const WCHAR* sub_key, const WCHAR* value_name, SRRF flags, DWORD* type,
              void* data, DWORD* size) {
  using namespace tovrel::platform::registry;
  // Only the type bits of flags take part here, and a caller allowing no type is refused.
  SRRF allowed = flags & SRRF_RT_ANY;
  if (allowed == 0) return ERROR_INVALID_PARAMETER;
  // An expanded value is reported as REG_SZ, so a mask naming REG_EXPAND_SZ without SRRF_NOEXPAND
  // could never match; it is refused unless the mask allows every type.
  if (allowed != SRRF_RT_ANY && (allowed & SRRF_RT_REG_EXPAND_SZ) != 0 &&
      (flags & SRRF_NOEXPAND) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  // Without size, a data buffer has no known bound.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;

  KeyPlace place;
  LONG status = ResolveHandle(key, &place);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string> parts;
  status = SplitKeyPath(sub_key, &parts);
  if (status != ERROR_SUCCESS) return status;
  // This access test on the handle itself applies only when sub_key names no subkey.
  if ((place.access & KEY_QUERY_VALUE) == 0 && parts.empty()) return ERROR_ACCESS_DENIED;
  KeyView view;
  status = CheckPlace(place, parts, &view);
  if (status != ERROR_SUCCESS) return status;
  std::u16string_view name;
  // A null value_name leaves the name empty, which selects the key's default value.
  if (value_name != nullptr) name = std::u16string_view(value_name, WideLength(value_name));
  const Value* value = view.key->FindValue(name);
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;

  DWORD value_type = value->type;
  // Works on a copy, so the padding and terminators added below never change the stored value.
  std::vector<BYTE> bytes = value->data;
  // With HOME set to "/h", a stored "%HOME%" followed by a terminator becomes "/h" plus a
  // terminator (6 bytes), reported as REG_SZ.
  if (value_type == REG_EXPAND_SZ && (flags & SRRF_NOEXPAND) == 0) {
    std::u16string expanded = ExpandEnvironment(UpToTerminator(UnitsOf(bytes)));
    expanded.push_back(u'\0');
    bytes = BytesOf(expanded);
    value_type = REG_SZ;
  }
  // The check runs after expansion, so it judges the type that will be reported.
  if (allowed != SRRF_RT_ANY && (TypeBit(value_type) & allowed) == 0) {
    return ERROR_UNSUPPORTED_TYPE;
  }
  // Fixed-size types must have exactly their size, or the read fails.
  if ((value_type == REG_DWORD && bytes.size() != 4) ||
      (value_type == REG_QWORD && bytes.size() != 8)) {
    return ERROR_DATATYPE_MISMATCH;
  }
  // When the caller asked for exactly SRRF_RT_DWORD or SRRF_RT_QWORD, a binary value passes only
  // if it fits that width.
  if (value_type == REG_BINARY && ((allowed == SRRF_RT_DWORD && bytes.size() > 4) ||
                                   (allowed == SRRF_RT_QWORD && bytes.size() > 8))) {
    return ERROR_DATATYPE_MISMATCH;
  }
  // Strings are returned terminated. Bytes 41 00 42 are padded to 41 00 42 00, read as "AB", and
  // given a terminator, which makes 6 bytes. Empty data becomes a single terminator of 2 bytes.
  if (value_type == REG_SZ || value_type == REG_EXPAND_SZ) {
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    std::u16string units = UnitsOf(bytes);
    if (units.empty() || units.back() != u'\0') {
      units.push_back(u'\0');
      bytes = BytesOf(units);
    }
  } else if (value_type == REG_MULTI_SZ) {
    // A multi-string ends in exactly two terminators whatever it stored: trailing terminators are
    // stripped and then two added. "a\0b\0" becomes "a\0b\0\0" (10 bytes), and empty data becomes
    // 4 bytes.
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    std::u16string units = UnitsOf(bytes);
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    units.push_back(u'\0');
    units.push_back(u'\0');
    bytes = BytesOf(units);
  }

  // The needed size counts the terminators added above.
  auto needed = static_cast<DWORD>(bytes.size());
  if (type != nullptr) *type = value_type;
  if (data != nullptr) {
    // On a short buffer, *type is already set and *size reports the needed size, but the buffer is
    // left untouched.
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed != 0) memcpy(data, bytes.data(), needed);
  }
  // With data null, this is a size query: only the size and type are returned.
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

LSTATUS SHRegGetValueW(HKEY key, const WCHAR* sub_key, const WCHAR* value, SRRF flags, DWORD* type,
                       void* data, DWORD* size) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
    // The caller's size is saved first, because GetValue overwrites *size with the needed size on
    // ERROR_MORE_DATA.
    DWORD buffer_size = size != nullptr ? *size : 0;
    LONG status = GetValue(key, sub_key, value, flags, type, data, size);
    // SRRF_ZEROONFAILURE clears the whole buffer the caller passed on any failure.
    if (status != ERROR_SUCCESS && (flags & SRRF_ZEROONFAILURE) != 0 && data != nullptr) {
      memset(data, 0, buffer_size);
    }
    return status;
  });
}

}  // extern "C"
