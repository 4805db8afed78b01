// Base64 encoding in the form of the platform's CryptBinaryToStringA.
#include "platform/crypt.h"

namespace {

// The 64 Base64 characters, indexed by a 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Encoded characters per line before a line break.
constexpr uint64_t kLineLength = 64;

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

extern "C" {

BOOL CryptBinaryToStringA(const BYTE* binary, DWORD size, DWORD flags, char* text,
                          DWORD* text_count) {
  // Only the line-ending flags may accompany CRYPT_STRING_BASE64; anything else is refused.
  constexpr DWORD kLineFlags = CRYPT_STRING_NOCRLF | CRYPT_STRING_NOCR;
  if (text_count == nullptr || (binary == nullptr && size != 0) ||
      (flags & ~kLineFlags) != CRYPT_STRING_BASE64) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const bool line_breaks = (flags & CRYPT_STRING_NOCRLF) == 0;
  // A break is CR LF, or LF alone with CRYPT_STRING_NOCR.
  const uint64_t break_length = (flags & CRYPT_STRING_NOCR) != 0 ? 1 : 2;

  // Each started group of 3 bytes gives 4 characters. For 100 bytes, that is 34 groups and 136
  // characters. With CR LF there are 3 breaks, which makes 142 characters, or 143 with the
  // terminator.
  const uint64_t encoded = (static_cast<uint64_t>(size) + 2) / 3 * 4;
  uint64_t length = encoded;
  if (line_breaks) length += (encoded + kLineLength - 1) / kLineLength * break_length;
  // The length plus the terminator must fit in a DWORD.
  if (length + 1 > 0xFFFFFFFFull) return Fail(ERROR_ARITHMETIC_OVERFLOW);

  // The size query counts the terminator.
  if (text == nullptr) {
    *text_count = static_cast<DWORD>(length + 1);
    return TRUE;
  }
  if (*text_count < length + 1) return Fail(ERROR_MORE_DATA);

  char* out = text;
  uint64_t line = 0;
  auto put = [&](char c) {
    *out++ = c;
    if (line_breaks && ++line == kLineLength) {
      if (break_length == 2) *out++ = '\r';
      *out++ = '\n';
      line = 0;
    }
  };
  DWORD i = 0;
  // Written as size - i, so the loop test cannot overflow as i + 3 could.
  for (; size - i >= 3; i += 3) {
    uint32_t group = (binary[i] << 16) | (binary[i + 1] << 8) | binary[i + 2];
    put(kAlphabet[(group >> 18) & 0x3F]);
    put(kAlphabet[(group >> 12) & 0x3F]);
    put(kAlphabet[(group >> 6) & 0x3F]);
    put(kAlphabet[group & 0x3F]);
  }
  // One leftover byte gives two characters and "==", and two leftover bytes give three characters
  // and "=".
  if (size - i > 0) {
    uint32_t group = binary[i] << 16;
    if (size - i == 2) group |= binary[i + 1] << 8;
    put(kAlphabet[(group >> 18) & 0x3F]);
    put(kAlphabet[(group >> 12) & 0x3F]);
    put(size - i == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    put('=');
  }
  // The last, shorter line is ended too, as the platform does.
  if (line_breaks && line != 0) {
    if (break_length == 2) *out++ = '\r';
    *out++ = '\n';
  }
  *out = '\0';
  *text_count = static_cast<DWORD>(out - text);
  // On success the count excludes the terminator, unlike the size query.
  return TRUE;
}

}  // extern "C"
