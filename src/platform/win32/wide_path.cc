/*
 * Converts names and paths between UTF-16 and UTF-8, and folds letters to one case for
 * comparisons. DecodeOne reads one UTF-8 sequence for both FromUtf8 and NativeToWidePath, while
 * AppendUtf8 and AppendUtf16 each encode one code point. NativeToWidePath turns each byte it
 * cannot decode into U+DC80 plus the byte, and WideToNativePath turns those units back into the
 * same bytes.
 */
#include "wide_path.h"

namespace tovrel::platform {

namespace {

// U+00E9 gives 0xC3 0xA9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29. Surrogate values are not
// excluded, so they take the three-byte form.
void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// U+1F600 gives 0xD83D 0xDE00: minus 0x10000 it is 0xF600, whose top ten bits are 0x3D and whose
// low ten are 0x200.
void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes one code point at text[i]. Surrogate code points are accepted (they are how unpaired
// UTF-16 units travel through UTF-8 here). Returns false on ill-formed input; i is then left
// at the offending lead byte.
bool DecodeOne(std::string_view text, size_t& i, char32_t* cp) {
  auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    *cp = lead;
    ++i;
    return true;
  }
  int trail = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 are left out because they could only spell ASCII, and F4 is the last lead below
  // U+110000; the minimum check rejects other overlong forms such as E0 80 80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return false;
  }
  // A sequence cut short by the end of the text fails without reading past it.
  if (i + trail >= text.size()) return false;
  for (int k = 1; k <= trail; ++k) {
    auto byte = static_cast<unsigned char>(text[i + k]);
    if ((byte & 0xC0) != 0x80) return false;
    value = (value << 6) | (byte & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF) return false;
  *cp = value;
  i += trail + 1;
  return true;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // 0xD83D 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600. An unpaired unit takes the
      // else branch and is written as its own three-byte form.
      char32_t cp = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      AppendUtf8(cp, &out);
      ++i;
    } else {
      AppendUtf8(unit, &out);
    }
  }
  return out;
}

// *wide is assigned only on success, so a failed call leaves it as it was.
bool FromUtf8(std::string_view text, std::u16string* wide) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (!DecodeOne(text, i, &cp)) return false;
    AppendUtf16(cp, &out);
  }
  *wide = std::move(out);
  return true;
}

std::string WideToNativePath(std::u16string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char32_t unit = path[i];
    if (unit == u'\\') {
      out.push_back('/');
    } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
      out.push_back(static_cast<char>(unit - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < path.size() && path[i + 1] >= 0xDC00 &&
               path[i + 1] <= 0xDFFF) {
      AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (path[i + 1] - 0xDC00), &out);
      ++i;
    } else {
      AppendUtf8(unit, &out);
    }
  }
  return out;
}

std::u16string NativeToWidePath(std::string_view path) {
  std::u16string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    char32_t cp = 0;
    size_t start = i;
    // Surrogate code points in a native name are not UTF-8 either: escape their bytes.
    if (DecodeOne(path, i, &cp) && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      AppendUtf16(cp, &out);
    } else {
      // Only the bad byte is consumed, so the next byte is tried as a lead: ED A0 80, the form of
      // U+D800, becomes U+DCED U+DCA0 U+DC80.
      i = start + 1;
      out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(path[start])));
    }
  }
  return out;
}

size_t WideLength(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  // à..þ fold by 0x20 except ÷; ß (0xDF) lies below the range and stays as it is.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A: pairs of capital and small letters, capital first, except in the
    // two runs that start one place later. U+0130, U+0131 and U+0138 have no partner.
    bool odd_capital = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // ā U+0101 gives Ā U+0100; in the shifted runs ĺ U+013A gives Ĺ U+0139.
    if (odd_capital) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : static_cast<char16_t>(c - 0x20);
  if (c == 0x3AC) return 0x386;
  // έ ή ί fold to U+0388..U+038A, and ύ ώ to U+038E and U+038F.
  if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 0x25);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 0x3F);
  // а..я fold by 0x20, and ѐ..џ by 0x50 to U+0400..U+040F.
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldCase(c);
  return out;
}

// Lengths are compared first because folding never changes the number of units.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

}  // namespace tovrel::platform
