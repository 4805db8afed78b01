// Binary-to-text encoding of the platform's crypto library (base64 only).
#pragma once

#include "platform/types.h"
#include "platform/win32.h"

extern "C" {

constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
// Without line breaks; otherwise every line of up to 64 characters ends with CR LF.
constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;
// Line breaks are LF alone.
constexpr DWORD CRYPT_STRING_NOCR = 0x80000000;

// Encodes `size` bytes as base64 (RFC 4648 alphabet, "=" padding). With a null `text` the
// call measures: `*text_count` receives the characters needed, terminator included. With a
// buffer, `*text_count` gives its size in characters on entry and receives the length
// written, without the terminator, on success. Returns FALSE with the reason in GetLastError:
// ERROR_INVALID_PARAMETER for a null `text_count`, null `binary` with a nonzero size, or a
// format other than CRYPT_STRING_BASE64 (with the line-break flags above); ERROR_MORE_DATA
// when the buffer is too small (nothing is written then); ERROR_ARITHMETIC_OVERFLOW when the
// text would not fit in 32 bits.
TOVREL_API BOOL CryptBinaryToStringA(const BYTE* binary, DWORD size, DWORD flags, char* text,
                                     DWORD* text_count);

}  // extern "C"
