// Bounded printf-style formatting with the platform's rules for string arguments: in a wide
// format "%s" is a wide string and "%S" an 8-bit one, in an 8-bit format the other way
// round; "h" forces 8-bit, "l" and "w" force wide. 8-bit text is UTF-8.
#include <cstdio>
#include <cstring>

#include "platform/win32.h"

namespace {

constexpr size_t kMaxCount = 2147483647;  // the largest buffer the strsafe calls accept

// Writes into a caller buffer of count_ characters and always keeps one slot for the terminator
// that Finish writes. Anything beyond that is dropped and sets truncated_ rather than failing the
// call.
template <typename Char>
class Output {
 public:
  Output(Char* dest, size_t count) : dest_(dest), count_(count) {}

  void Put(Char c) {
    // The test length_ + 1 < count_ keeps the last slot free: with a count of 4, at most 3
    // characters land.
    if (length_ + 1 < count_) {
      dest_[length_++] = c;
    } else {
      truncated_ = true;
    }
  }
  // Appends `count` characters, as many calls of Put would.
  void PutRun(const Char* text, size_t count) {
    // Room leaves out the terminator slot. Format ensures count_ is at least 1, and length_ never
    // passes count_ - 1, so this cannot go below zero.
    size_t room = count_ - 1 - length_;
    if (count > room) {
      count = room;
      truncated_ = true;
    }
    memcpy(dest_ + length_, text, count * sizeof(Char));
    length_ += count;
  }
  void Repeat(Char c, int times) {
    for (int i = 0; i < times; ++i) Put(c);
  }
  // Appends one code point in this output's encoding, all of it or nothing, so that a cut
  // never leaves half a character behind.
  void PutCodePoint(char32_t cp);
  void Finish() {
    // Only a truncated output can end in the middle of a character, so the trim is skipped
    // otherwise.
    if (truncated_) DropPartialCharacter();
    dest_[length_] = 0;
  }
  bool truncated() const { return truncated_; }
  size_t length() const { return length_; }

 private:
  // A cut through literal format text must not leave half a UTF-8 sequence at the end.
  void DropPartialCharacter();

  Char* dest_;
  size_t count_;
  size_t length_ = 0;
  bool truncated_ = false;
};

template <>
void Output<WCHAR>::DropPartialCharacter() {
  // A high surrogate at the very end lost its low half to the cut, so it is removed too.
  if (length_ > 0 && dest_[length_ - 1] >= 0xD800 && dest_[length_ - 1] <= 0xDBFF) --length_;
}

template <>
void Output<char>::DropPartialCharacter() {
  // Walks back over at most three continuation bytes to a lead byte, then drops the whole sequence
  // if fewer bytes are present than the lead announces. Example: with a buffer ending E2 82, start
  // stops at the 82. The lead E2 expects 3 bytes but only 2 are there, so length_ falls back by 2.
  size_t start = length_;
  while (start > 0 && (static_cast<unsigned char>(dest_[start - 1]) & 0xC0) == 0x80 &&
         length_ - start < 3) {
    --start;
  }
  // Only continuation bytes back to the start: there is no lead to judge by, so the text is left
  // as it is.
  if (start == 0) return;
  unsigned char lead = static_cast<unsigned char>(dest_[start - 1]);
  size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (expected > 1 && length_ - (start - 1) < expected) length_ = start - 1;
}

template <>
void Output<WCHAR>::PutCodePoint(char32_t cp) {
  if (cp >= 0x10000) {
    // A surrogate pair needs two slots plus the terminator. When fewer are free, neither half is
    // written.
    if (length_ + 2 >= count_) {
      truncated_ = true;
      return;
    }
    Put(static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10)));
    Put(static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  } else {
    Put(static_cast<WCHAR>(cp));
  }
}

template <>
void Output<char>::PutCodePoint(char32_t cp) {
  char buffer[4];
  int n = 0;
  if (cp < 0x80) {
    buffer[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    buffer[n++] = static_cast<char>(0xC0 | (cp >> 6));
    buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    buffer[n++] = static_cast<char>(0xE0 | (cp >> 12));
    buffer[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    buffer[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buffer[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buffer[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buffer[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  // All n bytes go in or none do, so a cut never splits the sequence.
  if (length_ + n >= count_) {
    truncated_ = true;
    return;
  }
  for (int i = 0; i < n; ++i) Put(buffer[i]);
}

// Reads code points from a wide or an 8-bit string, at most `limit` source units.
class SourceText {
 public:
  // Exactly one of wide and narrow is expected to be non-null, and it chooses how Next decodes.
  SourceText(const WCHAR* wide, const char* narrow, size_t limit)
      : wide_(wide), narrow_(reinterpret_cast<const unsigned char*>(narrow)), limit_(limit) {}

  // Number of code points, for padding.
  int CountCodePoints() {
    // Counts on a copy so that this text's read position stays at the start for the output pass.
    SourceText copy = *this;
    int count = 0;
    char32_t cp;
    while (copy.Next(cp)) ++count;
    return count;
  }

  // Passes over the run of plain UTF-16 units (no terminator, no surrogate) at the read
  // position of a wide text and returns it in *run with its length; 0 for an 8-bit text.
  size_t TakeWideRun(const WCHAR** run) {
    if (wide_ == nullptr) return 0;
    // Stops before a terminator, before any surrogate and at the limit, leaving those cases to
    // Next.
    size_t start = used_;
    while (used_ < limit_ && wide_[used_] != 0 &&
           (wide_[used_] < 0xD800 || wide_[used_] > 0xDFFF)) {
      ++used_;
    }
    *run = wide_ + start;
    return used_ - start;
  }

  bool Next(char32_t& cp) {
    if (used_ >= limit_) return false;
    if (wide_ != nullptr) {
      WCHAR unit = wide_[used_];
      if (unit == 0) return false;
      ++used_;
      cp = unit;
      // A high surrogate joins a following low one into one code point. Example: D83D DE00 gives
      // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (unit >= 0xD800 && unit <= 0xDBFF && used_ < limit_ && wide_[used_] >= 0xDC00 &&
          wide_[used_] <= 0xDFFF) {
        cp = 0x10000 + ((unit - 0xD800) << 10) + (wide_[used_++] - 0xDC00);
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        cp = 0xFFFD;
      }
      return true;
    }
    unsigned char lead = narrow_[used_];
    if (lead == 0) return false;
    ++used_;
    // The lead decides the number of trailing bytes: 0xC0 to 0xDF take one, 0xE0 to 0xEF take two,
    // and 0xF0 and above take three.
    int trail = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    // A continuation byte found where a lead should be becomes U+FFFD on its own.
    if (lead >= 0x80 && trail == 0) {
      cp = 0xFFFD;
      return true;
    }
    // 0x3F >> trail keeps the lead's payload bits: 5 bits for a two-byte sequence, 4 for three
    // bytes and 3 for four.
    cp = trail == 0 ? lead : lead & (0x3F >> trail);
    for (int k = 0; k < trail; ++k) {
      // A limit reached in the middle of a sequence reads as 0 and fails the continuation test. So
      // a precision that cuts through a character yields U+FFFD.
      unsigned char next = used_ < limit_ ? narrow_[used_] : 0;
      if ((next & 0xC0) != 0x80) {
        cp = 0xFFFD;
        return true;
      }
      cp = (cp << 6) | (next & 0x3F);
      ++used_;
    }
    // Values above 0x10FFFF or inside the surrogate range are not characters and are replaced.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    return true;
  }

 private:
  const WCHAR* wide_;
  const unsigned char* narrow_;
  size_t limit_;
  size_t used_ = 0;
};

// One parsed conversion: the flags, the width, the precision (-1 when none is given), the length
// modifier, and the wide or narrow override that h, l and w set for strings and characters.
struct Field {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  enum Size { kDefault, kChar, kShort, kLong, kLongLong, kSize, kLongDouble } size = kDefault;
  bool force_narrow = false;
  bool force_wide = false;
};

template <typename Char>
void PutPadded(Output<Char>& out, const Field& field, const char* prefix, const char* digits,
               int digit_count) {
  int prefix_length = static_cast<int>(strlen(prefix));
  int zeros = 0;
  // For integers the precision is a minimum digit count. For example, %.5d of 42 adds 3 zeros.
  if (field.precision >= 0 && field.precision > digit_count) zeros = field.precision - digit_count;
  int body = prefix_length + zeros + digit_count;
  int pad = field.width > body ? field.width - body : 0;
  // The 0 flag turns padding into leading zeros only when the field is right-aligned and has no
  // precision. The zeros go after the sign or prefix. Example: %08d of -42 has prefix "-" and 2
  // digits, so its 5 pad characters become zeros, giving -0000042.
  if (field.zero && !field.left && field.precision < 0) {
    zeros += pad;
    pad = 0;
  }
  if (!field.left) out.Repeat(Char(' '), pad);
  for (int i = 0; i < prefix_length; ++i) out.Put(Char(prefix[i]));
  out.Repeat(Char('0'), zeros);
  for (int i = 0; i < digit_count; ++i) out.Put(Char(digits[i]));
  if (field.left) out.Repeat(Char(' '), pad);
}

template <typename Char>
void PutInteger(Output<Char>& out, const Field& field, char conversion,
                unsigned long long magnitude, bool negative) {
  // 32 characters hold any 64-bit value, even in octal, which needs at most 22 digits.
  char digits[32];
  int count = 0;
  unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
  const char* alphabet = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  char reversed[32];
  // The do-while loop gives the value 0 its single "0" digit.
  do {
    reversed[count++] = alphabet[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  // The C rule: precision 0 with the value 0 prints no digits.
  bool zero_value = count == 1 && reversed[0] == '0';
  if (field.precision == 0 && zero_value) count = 0;
  for (int i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  const char* prefix = "";
  if (conversion == 'd' || conversion == 'i') {
    prefix = negative ? "-" : field.plus ? "+" : field.space ? " " : "";
  } else if (field.alternate && !zero_value) {
    prefix = conversion == 'x' ? "0x" : conversion == 'X' ? "0X" : conversion == 'o' ? "0" : "";
  }
  PutPadded(out, field, prefix, digits, count);
}

template <typename Char>
void PutText(Output<Char>& out, const Field& field, SourceText text) {
  // Counting takes a pass of its own over the text: only a width needs it.
  int length = field.width > 0 ? text.CountCodePoints() : 0;
  // Padding counts code points, not output units. An emoji counts once even though it takes two
  // wide units or four bytes.
  int pad = field.width > length ? field.width - length : 0;
  if (!field.left) out.Repeat(Char(' '), pad);
  char32_t cp;
  if constexpr (sizeof(Char) == sizeof(WCHAR)) {
    // Wide into wide: plain units are copied in runs; only surrogates need decoding.
    for (;;) {
      const WCHAR* run = nullptr;
      size_t count = text.TakeWideRun(&run);
      if (count != 0) out.PutRun(run, count);
      if (!text.Next(cp)) break;
      out.PutCodePoint(cp);
    }
  } else {
    while (text.Next(cp)) out.PutCodePoint(cp);
  }
  if (field.left) out.Repeat(Char(' '), pad);
}

template <typename Char>
int ReadNumber(const Char*& p) {
  int value = 0;
  while (*p >= Char('0') && *p <= Char('9')) {
    // Digits beyond 100000000 are still consumed but no longer added, so a huge width or precision
    // stays within int.
    if (value < 100000000) value = value * 10 + (*p - Char('0'));
    ++p;
  }
  return value;
}

template <typename Char>
HRESULT Format(Char* dest, size_t dest_count, const Char* format, va_list args) {
  // A buffer that fails these checks is not written to at all, not even a terminator.
  if (dest == nullptr || dest_count == 0 || dest_count > kMaxCount) {
    return STRSAFE_E_INVALID_PARAMETER;
  }
  if (format == nullptr) {
    dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  constexpr bool kWide = sizeof(Char) == sizeof(WCHAR);
  Output<Char> out(dest, dest_count);
  va_list ap;
  // Arguments are read from a copy, so the caller's va_list is not advanced. The va_end below
  // releases the copy.
  va_copy(ap, args);
  const Char* p = format;
  HRESULT result = S_OK;
  while (*p != 0) {
    if (*p != Char('%')) {
      // Literal text is copied as one run, up to the next % or the end of the format.
      const Char* run = p;
      while (*p != 0 && *p != Char('%')) ++p;
      out.PutRun(run, static_cast<size_t>(p - run));
      continue;
    }
    ++p;
    Field field;
    for (;; ++p) {
      if (*p == Char('-')) {
        field.left = true;
      } else if (*p == Char('+')) {
        field.plus = true;
      } else if (*p == Char(' ')) {
        field.space = true;
      } else if (*p == Char('#')) {
        field.alternate = true;
      } else if (*p == Char('0')) {
        field.zero = true;
      } else {
        break;
      }
    }
    // A negative width from * means left alignment with its magnitude, as in C.
    if (*p == Char('*')) {
      field.width = va_arg(ap, int);
      if (field.width < 0) {
        field.left = true;
        field.width = -field.width;
      }
      ++p;
    } else {
      field.width = ReadNumber(p);
    }
    if (*p == Char('.')) {
      ++p;
      if (*p == Char('*')) {
        field.precision = va_arg(ap, int);
        // A negative precision from * counts as none.
        if (field.precision < 0) field.precision = -1;
        ++p;
      } else {
        field.precision = ReadNumber(p);
      }
    }
    // Length modifiers, the platform's I64/I32/I forms among them.
    if (*p == Char('h')) {
      ++p;
      field.size = Field::kShort;
      field.force_narrow = true;
      if (*p == Char('h')) {
        ++p;
        field.size = Field::kChar;
      }
    } else if (*p == Char('l')) {
      // "ll" cancels the wide override that a single "l" set, because "ll" is only an integer
      // size.
      ++p;
      field.size = Field::kLong;
      field.force_wide = true;
      if (*p == Char('l')) {
        ++p;
        field.size = Field::kLongLong;
        field.force_wide = false;
      }
    } else if (*p == Char('w')) {
      ++p;
      field.force_wide = true;
    } else if (*p == Char('L')) {
      ++p;
      field.size = Field::kLongDouble;
    } else if (*p == Char('z') || *p == Char('j') || *p == Char('t')) {
      ++p;
      field.size = *p == Char('j') ? Field::kLongLong : Field::kSize;
    } else if (*p == Char('I')) {
      ++p;
      if (p[0] == Char('6') && p[1] == Char('4')) {
        p += 2;
        field.size = Field::kLongLong;
      } else if (p[0] == Char('3') && p[1] == Char('2')) {
        p += 2;
        field.size = Field::kDefault;
      } else {
        field.size = Field::kSize;
      }
    }
    Char conversion = *p;
    // A format that ends right after % or its modifiers is invalid, and dest is emptied below.
    if (conversion == 0) {
      result = STRSAFE_E_INVALID_PARAMETER;
      break;
    }
    ++p;
    switch (conversion) {
      case Char('%'):
        out.Put(Char('%'));
        break;
      case Char('d'):
      case Char('i'): {
        long long value;
        switch (field.size) {
          case Field::kLongLong:
            value = va_arg(ap, long long);
            break;
          case Field::kSize:
            value = static_cast<long long>(va_arg(ap, ptrdiff_t));
            break;
          case Field::kShort:
            value = static_cast<short>(va_arg(ap, int));
            break;
          case Field::kChar:
            value = static_cast<signed char>(va_arg(ap, int));
            break;
          default:  // "l" is 32 bits on this platform's data model, like int
            value = va_arg(ap, int);
            break;
        }
        // The negation is done in unsigned arithmetic so that the magnitude of LLONG_MIN,
        // 9223372036854775808, comes out exact.
        unsigned long long magnitude =
            value < 0 ? 0ull - static_cast<unsigned long long>(value) : value;
        PutInteger(out, field, 'd', magnitude, value < 0);
        break;
      }
      case Char('u'):
      case Char('x'):
      case Char('X'):
      case Char('o'): {
        unsigned long long value;
        switch (field.size) {
          case Field::kLongLong:
            value = va_arg(ap, unsigned long long);
            break;
          case Field::kSize:
            value = va_arg(ap, size_t);
            break;
          case Field::kShort:
            // Shorts arrive promoted, and the cast restores their range: %hu of 70000 prints 4464.
            value = static_cast<unsigned short>(va_arg(ap, unsigned));
            break;
          case Field::kChar:
            value = static_cast<unsigned char>(va_arg(ap, unsigned));
            break;
          default:
            value = va_arg(ap, unsigned);
            break;
        }
        PutInteger(out, field, static_cast<char>(conversion), value, false);
        break;
      }
      case Char('p'): {
        // The platform prints pointers as 16 upper-case hexadecimal digits.
        Field pointer_field = field;
        // Forcing the precision to 16 pads with zeros, so the pointer 0x1234 prints as
        // 0000000000001234.
        pointer_field.precision = 16;
        PutInteger(out, pointer_field, 'X', reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false);
        break;
      }
      case Char('c'):
      case Char('C'): {
        // Decides whether the argument is wide. In a wide format %c is wide unless h is given and
        // %C is narrow unless l or w is given; an 8-bit format reverses both.
        bool wide = conversion == Char('c') ? (kWide ? !field.force_narrow : field.force_wide)
                                            : (kWide ? field.force_wide : !field.force_narrow);
        int value = va_arg(ap, int);
        WCHAR wide_text[2] = {static_cast<WCHAR>(value), 0};
        char narrow_text[2] = {static_cast<char>(value), 0};
        Field char_field = field;
        char_field.precision = -1;
        // A NUL cannot pass through SourceText, which stops at 0, so it is written directly
        // together with its padding.
        if (value == 0) {
          out.Repeat(Char(' '), field.width > 1 && !field.left ? field.width - 1 : 0);
          out.Put(Char(0));  // a NUL character goes out as it is, as with the C library
          out.Repeat(Char(' '), field.width > 1 && field.left ? field.width - 1 : 0);
        } else {
          PutText(out, char_field,
                  SourceText(wide ? wide_text : nullptr, wide ? nullptr : narrow_text, 2));
        }
        break;
      }
      case Char('s'):
      case Char('S'):
      case Char('Z'): {
        bool wide = conversion == Char('s') ? (kWide ? !field.force_narrow : field.force_wide)
                                            : (kWide ? field.force_wide : !field.force_narrow);
        const void* text = va_arg(ap, const void*);
        // The precision limits the number of source units read, not the number of output units.
        size_t limit = field.precision >= 0 ? static_cast<size_t>(field.precision) : SIZE_MAX;
        if (text == nullptr) {
          // A null string prints "(null)", and that text is cut by the precision like any other.
          PutText(out, field, SourceText(nullptr, "(null)", limit));
        } else if (wide) {
          PutText(out, field, SourceText(static_cast<const WCHAR*>(text), nullptr, limit));
        } else {
          PutText(out, field, SourceText(nullptr, static_cast<const char*>(text), limit));
        }
        break;
      }
      case Char('e'):
      case Char('E'):
      case Char('f'):
      case Char('F'):
      case Char('g'):
      case Char('G'):
      case Char('a'):
      case Char('A'): {
        char c_format[32];
        char text[512];
        // Floating point is left to the C library. The flags are rebuilt into a C format, and
        // width and precision go in as * arguments, where a precision of -1 counts as none.
        snprintf(c_format, sizeof(c_format), "%%%s%s%s%s%s*.*%s%c", field.left ? "-" : "",
                 field.plus ? "+" : "", field.space ? " " : "", field.alternate ? "#" : "",
                 field.zero ? "0" : "", field.size == Field::kLongDouble ? "L" : "",
                 static_cast<char>(conversion));
        int written = field.size == Field::kLongDouble
                          ? snprintf(text, sizeof(text), c_format, field.width, field.precision,
                                     va_arg(ap, long double))
                          : snprintf(text, sizeof(text), c_format, field.width, field.precision,
                                     va_arg(ap, double));
        // snprintf returns the full length even when it cuts, so the copy stops at the 511
        // characters that text can hold.
        for (int i = 0; i < written && i < static_cast<int>(sizeof(text)) - 1; ++i) {
          out.Put(Char(text[i]));
        }
        break;
      }
      default:
        // "%n" and unknown conversions are refused, as the platform's checked functions do.
        result = STRSAFE_E_INVALID_PARAMETER;
        break;
    }
    if (result != S_OK) break;
  }
  va_end(ap);
  // On a format error the partial output is thrown away by emptying dest.
  if (result != S_OK) {
    dest[0] = 0;
    return result;
  }
  out.Finish();
  return out.truncated() ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

template <typename Char>
HRESULT Length(const Char* text, size_t max_count, size_t* length) {
  if (length != nullptr) *length = 0;
  if (text == nullptr || max_count > kMaxCount) return STRSAFE_E_INVALID_PARAMETER;
  size_t n = 0;
  while (n < max_count && text[n] != 0) ++n;
  // A text with no terminator within max_count is an error: "abc" fails with a max_count of 3 and
  // gives 3 with a max_count of 4.
  if (n == max_count) return STRSAFE_E_INVALID_PARAMETER;
  if (length != nullptr) *length = n;
  return S_OK;
}

template <typename Char>
HRESULT Cat(Char* dest, size_t dest_count, const Char* src) {
  size_t used = 0;
  // dest must already be terminated within dest_count, and its length is where src is appended.
  if (dest == nullptr || FAILED(Length(dest, dest_count, &used)) || src == nullptr) {
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t i = 0;
  while (src[i] != 0 && used + 1 < dest_count) dest[used++] = src[i++];
  dest[used] = 0;
  return src[i] == 0 ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

}  // namespace

extern "C" {

HRESULT StringCchVPrintfW(WCHAR* dest, size_t dest_count, const WCHAR* format, va_list args) {
  return Format(dest, dest_count, format, args);
}

HRESULT StringCchPrintfW(WCHAR* dest, size_t dest_count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = Format(dest, dest_count, format, args);
  va_end(args);
  return hr;
}

HRESULT StringCchVPrintfA(char* dest, size_t dest_count, const char* format, va_list args) {
  return Format(dest, dest_count, format, args);
}

HRESULT StringCchPrintfA(char* dest, size_t dest_count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = Format(dest, dest_count, format, args);
  va_end(args);
  return hr;
}

HRESULT StringCchCatA(char* dest, size_t dest_count, const char* src) {
  return Cat(dest, dest_count, src);
}

HRESULT StringCchCatW(WCHAR* dest, size_t dest_count, const WCHAR* src) {
  return Cat(dest, dest_count, src);
}

HRESULT StringCchCopyW(WCHAR* dest, size_t dest_count, const WCHAR* src) {
  if (dest == nullptr || dest_count == 0 || dest_count > kMaxCount) {
    return STRSAFE_E_INVALID_PARAMETER;
  }
  // Emptying dest first makes the copy a concatenation onto an empty string.
  dest[0] = 0;
  return Cat(dest, dest_count, src);
}

HRESULT StringCchLengthW(const WCHAR* text, size_t max_count, size_t* length) {
  return Length(text, max_count, length);
}

HRESULT StringCchLengthA(const char* text, size_t max_count, size_t* length) {
  return Length(text, max_count, length);
}

}  // extern "C"
