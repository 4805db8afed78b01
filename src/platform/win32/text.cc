// UTF-8 <-> UTF-16 conversion with the platform's rules, and wide string helpers.
#include <cstring>

#include "platform/win32.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i] (i < size). Ill-formed input yields kReplacement and
// consumes its maximal ill-formed subpart, so each bad sequence becomes one U+FFFD.
char32_t DecodeUtf8(const unsigned char* text, size_t size, size_t& i, bool& bad) {
  unsigned char lead = text[i++];
  bad = false;
  if (lead < 0x80) return lead;
  int trail = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are refused as leads, since with them a two-byte form could only encode a value
  // below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
    // After E0 the second byte must be A0-BF, so nothing below U+0800 is taken in three bytes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
    // F0 needs 90-BF next, keeping four bytes above U+FFFF; F4 needs 80-8F, so nothing above
    // U+10FFFF is produced.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    bad = true;
    return kReplacement;
  }
  for (int k = 0; k < trail; ++k) {
    // The offending byte is not consumed: "E2 28" yields U+FFFD for E2 alone, and 0x28 is read
    // next as '('.
    if (i >= size || text[i] < low || text[i] > high) {
      bad = true;
      return kReplacement;
    }
    cp = (cp << 6) | (text[i++] & 0x3F);
    // Only the first trail byte has a narrowed range; the rest take 80-BF.
    low = 0x80;
    high = 0xBF;
  }
  return cp;
}

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

extern "C" {

int MultiByteToWideChar(UINT code_page, DWORD flags, const char* text, int byte_count, WCHAR* wide,
                        int wide_count) {
  if ((code_page != CP_UTF8 && code_page != CP_ACP) || text == nullptr || byte_count == 0 ||
      byte_count < -1 || wide_count < 0 || (wide == nullptr && wide_count != 0) ||
      (flags & ~MB_ERR_INVALID_CHARS) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // With -1 the terminating NUL is counted, so it is converted and included in the result as well.
  size_t size = byte_count == -1 ? strlen(text) + 1 : static_cast<size_t>(byte_count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t needed = 0;
  for (size_t i = 0; i < size;) {
    bool bad = false;
    char32_t cp = DecodeUtf8(bytes, size, i, bad);
    if (bad && (flags & MB_ERR_INVALID_CHARS) != 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    size_t units = cp >= 0x10000 ? 2 : 1;
    // A wide_count of 0 asks only for the count of units needed; nothing is written.
    if (wide_count != 0) {
      if (needed + units > static_cast<size_t>(wide_count)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      if (units == 2) {
        // U+1F600 gives 0xF600 after subtracting 0x10000, so D800+0x3D is 0xD83D and DC00+0x200 is
        // 0xDE00.
        wide[needed] = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
        wide[needed + 1] = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        wide[needed] = static_cast<WCHAR>(cp);
      }
    }
    needed += units;
    // The count is returned as an int, so it must stay within INT_MAX.
    if (needed > 0x7FFFFFFF) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  }
  return static_cast<int>(needed);
}

int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR* wide, int wide_count, char* text,
                        int byte_count, const char* default_char, BOOL* used_default) {
  if ((code_page != CP_UTF8 && code_page != CP_ACP) || wide == nullptr || wide_count == 0 ||
      wide_count < -1 || byte_count < 0 || (text == nullptr && byte_count != 0) ||
      default_char != nullptr || used_default != nullptr || (flags & ~WC_ERR_INVALID_CHARS) != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t size = wide_count == -1 ? lstrlenW(wide) + 1 : static_cast<size_t>(wide_count);
  size_t needed = 0;
  for (size_t i = 0; i < size;) {
    char32_t cp = wide[i++];
    // Most text (keys, trace lines, URLs) is ASCII: one byte each, without the general path.
    if (cp < 0x80) {
      if (byte_count != 0) {
        if (needed + 1 > static_cast<size_t>(byte_count)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        text[needed] = static_cast<char>(cp);
      }
      if (++needed > 0x7FFFFFFF) return Fail(ERROR_ARITHMETIC_OVERFLOW);
      continue;
    }
    // A high surrogate followed by a low one joins into one code point; a lone surrogate of either
    // kind becomes U+FFFD, or fails when WC_ERR_INVALID_CHARS is set.
    if (cp >= 0xD800 && cp <= 0xDBFF && i < size && wide[i] >= 0xDC00 && wide[i] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i++] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if ((flags & WC_ERR_INVALID_CHARS) != 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      cp = kReplacement;
    }
    unsigned char out[4];
    size_t n = 0;
    if (cp < 0x80) {
      out[n++] = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
      out[n++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      out[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out[n++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      out[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      out[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
      // Code points of 0x10000 and above take four bytes: 3 bits in the lead, 6 in each trail
      // byte.
      out[n++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      out[n++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      out[n++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      out[n++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
    if (byte_count != 0) {
      if (needed + n > static_cast<size_t>(byte_count)) return Fail(ERROR_INSUFFICIENT_BUFFER);
      memcpy(text + needed, out, n);
    }
    needed += n;
    if (needed > 0x7FFFFFFF) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  }
  return static_cast<int>(needed);
}

void SecureZeroMemory(void* memory, size_t size) {
  // explicit_bzero, unlike memset, is not dropped when the memory is not read again.
  if (memory != nullptr) explicit_bzero(memory, size);
}

size_t lstrlenW(const WCHAR* text) {
  if (text == nullptr) return 0;
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

int lstrcmpW(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    // A string that is a prefix of the other sorts first, since its 0 is below any other unit.
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

int lstrcmpiW(const WCHAR* a, const WCHAR* b) {
  // Only ASCII letters are folded; every other unit is compared as it stands.
  auto lower = [](WCHAR c) -> WCHAR { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; };
  for (;; ++a, ++b) {
    WCHAR x = lower(*a);
    WCHAR y = lower(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

}  // extern "C"
