// Internal helpers shared by the registry, file, shell and module services: UTF-16 <-> UTF-8
// for names and paths, and the case folding used wherever names compare without regard to
// case. Not exported from the platform library.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace tovrel::platform {

// UTF-16 -> UTF-8. Unpaired surrogates are kept as their three-byte forms (so that any name a
// caller can pass survives a round trip through a text file); FromUtf8 accepts them back.
std::string ToUtf8(std::u16string_view text);
// UTF-8 (with the three-byte surrogate forms above) -> UTF-16. False on ill-formed input.
bool FromUtf8(std::string_view text, std::u16string* wide);

// A UTF-16 path as the file system wants it: both "\" and "/" separate parts, so every
// backslash becomes "/". Units U+DC80..U+DCFF stand for the raw bytes of a native name that is
// not UTF-8 (see NativeToWidePath) and become those bytes again.
std::string WideToNativePath(std::u16string_view path);
// A native path or name in UTF-16. Bytes that are not well-formed UTF-8 become U+DC80 + byte,
// so a name read from a folder opens again when passed back.
std::u16string NativeToWidePath(std::string_view path);

// Length of a terminated UTF-16 text.
size_t WideLength(const WCHAR* text);

// Simple case folding for the comparisons the platform makes without regard to case: ASCII,
// Latin-1, Latin Extended-A pairs, Greek and Cyrillic. Letters outside these ranges compare
// exactly.
char16_t FoldCase(char16_t c);
std::u16string FoldCase(std::u16string_view text);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace tovrel::platform
