// Task-memory strings: growth, joining, UTF-8/UTF-16 conversion and base64url.
//
// Strings handed between functions live in COM task memory (CoTaskMemAlloc) and are freed
// by their holder with CoTaskMemFree; a null pointer stands for no string. A string's
// capacity is the size of its block as the task allocator reports it, so no separate
// capacity travels with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

// Texts are measured up to this many characters; a text without a terminator within that
// many is refused, so the longest accepted text is one character shorter. Buffer requests of
// this many characters or more are refused too.
constexpr size_t kMaxStringLength = 0x1FFFFFFF;

// Makes sure `*buffer` (a task-memory wide string or null) is a block of at least
// `required` characters. When it is already large enough nothing changes. Otherwise a new
// block is allocated (16, 32, ... 256 characters below 256, then multiples of 256, always
// more than `required`); with `keep` the old text is copied into it, else it starts empty;
// the old block is freed. `capacity`, when given, receives the block's size in characters.
// Returns E_INVALIDARG for a null `buffer` or `required` of kMaxStringLength or more,
// E_OUTOFMEMORY (`*buffer` unchanged) when the allocation fails, and
// HRESULT_FROM_WIN32(ERROR_INVALID_STATE) for a block too large to describe in 32 bits.
[[nodiscard]] HRESULT ReserveStringBufferW(WCHAR** buffer, size_t required, bool keep,
                                           uint32_t* capacity = nullptr);
// The same for 8-bit strings, capacity in bytes.
[[nodiscard]] HRESULT ReserveStringBufferA(char** buffer, size_t required, bool keep,
                                           uint32_t* capacity = nullptr);

// Converts a terminated wide text to an 8-bit text in the given code page, which must be
// CP_ACP or CP_UTF8. `*out` is nulled first and receives a task-memory string that the
// caller frees with CoTaskMemFree. Returns E_INVALIDARG for another code page or a null
// argument, E_OUTOFMEMORY, or HRESULT_FROM_WIN32 of the conversion's last error (E_FAIL when
// it left none); `*out` stays null on failure.
[[nodiscard]] HRESULT StringWToStringA(UINT code_page, const WCHAR* text, char** out);
// Converts a terminated UTF-8 text to a task-memory wide string, with the same rules.
// Ill-formed UTF-8 is converted with replacement characters rather than refused.
[[nodiscard]] HRESULT StringAToStringW(const char* text, WCHAR** out);

// Joins up to 16 terminated texts into `*buffer` (a task-memory string or null): with
// `append` behind the text already there, else in place of it. Joining only empty texts
// leaves an empty string (never null) unless `append` finds a string already there, which
// then stays as it is. Returns E_INVALIDARG for a null `buffer` or `sources`, more than 16
// sources, a null source or one longer than the length limit; E_OUTOFMEMORY when the block
// cannot grow (the old string then stays in place). The caller frees `*buffer` with
// CoTaskMemFree. A source must not point into `*buffer`, whose block may be replaced.
[[nodiscard]] HRESULT ConcatStringsW(WCHAR** buffer, bool append, size_t count,
                                     const WCHAR* const* sources);
[[nodiscard]] HRESULT ConcatStringsA(char** buffer, bool append, size_t count,
                                     const char* const* sources);

// Standard base64 (with padding, no line breaks) of a terminated text's bytes, without the
// terminator. `*out` receives a task-memory string that the caller frees with CoTaskMemFree,
// also when the encoding itself failed after the block was allocated. Returns E_INVALIDARG
// for a null argument or a text longer than the length limit, E_OUTOFMEMORY, or the
// encoder's HRESULT_FROM_WIN32 error.
[[nodiscard]] HRESULT StringAToBase64(const char* text, char** out);

// Turns base64 text into base64url without padding: "+" becomes "-", "/" becomes "_", and
// the copy stops at the first "=". `*out` receives a task-memory string (nulled first) that
// the caller frees with CoTaskMemFree. Returns E_INVALIDARG for a null argument or a text
// longer than the length limit, E_OUTOFMEMORY.
[[nodiscard]] HRESULT Base64ToBase64url(const char* base64, char** out);

// Whether `text` equals `lower` (ASCII, given in lower case) without regard to the case of
// ASCII letters: the comparison of protocol names such as host names and header names, which
// must not depend on the locale.
inline bool EqualsAsciiNoCase(std::u16string_view text, std::u16string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i] >= u'A' && text[i] <= u'Z' ? text[i] + (u'a' - u'A') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}
