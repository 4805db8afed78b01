// The text of a trace line. These functions build the line a trace call is about to write,
// so they do not trace: a result of false or 0 tells the caller to drop the line.
#include "core/trace_line.h"

#include <cstring>
#include <initializer_list>

namespace {

WCHAR* PutText(WCHAR* out, const WCHAR* text) {
  while (*text != 0) *out++ = *text++;
  return out;
}

// `value` (below 100) as two digits.
WCHAR* PutTwoDigits(WCHAR* out, uint32_t value) {
  out[0] = static_cast<WCHAR>(WIDE('0') + value / 10);
  out[1] = static_cast<WCHAR>(WIDE('0') + value % 10);
  return out + 2;
}

// `value` in decimal or lower-case hexadecimal, at least `width` characters, padded with
// blanks in front.
template <unsigned kBase>
WCHAR* PutNumber(WCHAR* out, uint32_t value, int width) {
  WCHAR digits[12];
  int count = 0;
  do {
    digits[count++] = WIDE("0123456789abcdef")[value % kBase];
    value /= kBase;
  } while (value != 0);
  for (int i = count; i < width; ++i) *out++ = WIDE(' ');
  while (count > 0) *out++ = digits[--count];
  return out;
}

bool IsLineBreak(WCHAR c) { return c == WIDE('\r') || c == WIDE('\n'); }

bool HasLineBreak(const WCHAR* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (IsLineBreak(text[i])) return true;
  }
  return false;
}

// Rewrites the message `text` (of `length` characters, in a buffer of `capacity`) with each
// line break that `keep` does not mark written as a visible escape; what no longer fits is
// cut off, never half an escape. `keep` is null when no break is to be kept.
size_t EscapeLineBreaks(WCHAR* text, size_t length, size_t capacity, const bool* keep) {
  WCHAR original[kTraceLineChars];
  if (length >= kTraceLineChars) length = kTraceLineChars - 1;
  memcpy(original, text, length * sizeof(WCHAR));
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    WCHAR c = original[i];
    bool escape = IsLineBreak(c) && (keep == nullptr || !keep[i]);
    size_t need = escape ? 2 : 1;
    if (out + need >= capacity) break;
    if (escape) {
      text[out++] = WIDE('\\');
      text[out++] = c == WIDE('\r') ? WIDE('r') : WIDE('n');
    } else {
      text[out++] = c;
    }
  }
  text[out] = 0;
  return out;
}

// Marks the line breaks of the message `text` that stem from `format` rather than from its
// arguments: the format is applied again with each of its own breaks replaced by a blank, and
// every position that now differs is one of them (a blank is as wide as the break, so the
// two renderings line up character for character). Returns false when this cannot be told,
// and then no break is kept.
bool MarkFormatLineBreaks(const WCHAR* text, size_t length, size_t capacity, const WCHAR* format,
                          va_list args, bool* keep) {
  WCHAR blanked[kTraceLineChars];
  size_t format_length = lstrlenW(format);
  if (format_length >= kTraceLineChars || capacity > kTraceLineChars) return false;
  for (size_t i = 0; i < format_length; ++i) {
    blanked[i] = IsLineBreak(format[i]) ? WIDE(' ') : format[i];
  }
  blanked[format_length] = 0;
  WCHAR again[kTraceLineChars];
  HRESULT hr = StringCchVPrintfW(again, capacity, blanked, args);
  if (FAILED(hr) && hr != STRSAFE_E_INSUFFICIENT_BUFFER) return false;
  if (TraceTextLength(again, again + capacity) != length) return false;
  for (size_t i = 0; i < length; ++i) keep[i] = IsLineBreak(text[i]) && again[i] != text[i];
  return true;
}

}  // namespace

size_t TraceTextLength(const WCHAR* text, const WCHAR* end) {
  // Four characters at a time: a line's message can be long.
  const WCHAR* p = text;
  for (; p + 4 <= end; p += 4) {
    uint64_t units;
    memcpy(&units, p, sizeof(units));
    if (((units - 0x0001000100010001ULL) & ~units & 0x8000800080008000ULL) != 0) break;
  }
  while (p < end && *p != 0) ++p;
  return static_cast<size_t>(p - text);
}

// Every line has a header, so the usual case (ASCII function name, a header that fits) is
// written directly rather than through the general formatter; the characters are the same.
size_t FormatTraceLineHeader(WCHAR* text, size_t capacity, const SYSTEMTIME& now,
                             int offset_minutes, const TraceLineOrigin& origin) {
  uint32_t offset_hours =
      static_cast<uint32_t>(offset_minutes < 0 ? -offset_minutes : offset_minutes) / 60;
  uint32_t offset_rest =
      static_cast<uint32_t>(offset_minutes < 0 ? -offset_minutes : offset_minutes) % 60;
  const WCHAR* level_letter = TraceLevelLetter(origin.level);
  const WCHAR* category_name = TraceCategoryName(origin.category);

  // The longest header these strings can make: 30 characters of date, time and offset, up to
  // 8 of thread, 16 of level and category, 15 of separators and line number.
  bool ascii = true;
  size_t function_length = 0;
  for (; origin.function[function_length] != 0; ++function_length) {
    ascii = ascii && static_cast<unsigned char>(origin.function[function_length]) < 0x80;
  }
  size_t longest =
      30 + 8 + 16 + 15 + lstrlenW(origin.module) + function_length + lstrlenW(origin.context);
  if (!ascii || longest >= capacity || now.wYear > 9999 || offset_hours > 99) {
    HRESULT hr = StringCchPrintfW(
        text, capacity,
        WIDE("%4d-%02d-%02dT%02d:%02d:%02d.%03d%s%02d:%02d %4x %s:%s %s!%S @ %d (%s)> "), now.wYear,
        now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
        offset_minutes < 0 ? WIDE("-") : WIDE("+"), offset_hours, offset_rest, GetCurrentThreadId(),
        level_letter, category_name, origin.module, origin.function, static_cast<int>(origin.line),
        origin.context);
    if (FAILED(hr)) return 0;
    return lstrlenW(text);
  }
  WCHAR* out = PutNumber<10>(text, now.wYear, 4);
  *out++ = WIDE('-');
  out = PutTwoDigits(out, now.wMonth);
  *out++ = WIDE('-');
  out = PutTwoDigits(out, now.wDay);
  *out++ = WIDE('T');
  out = PutTwoDigits(out, now.wHour);
  *out++ = WIDE(':');
  out = PutTwoDigits(out, now.wMinute);
  *out++ = WIDE(':');
  out = PutTwoDigits(out, now.wSecond);
  *out++ = WIDE('.');
  *out++ = static_cast<WCHAR>(WIDE('0') + now.wMilliseconds / 100 % 10);
  out = PutTwoDigits(out, now.wMilliseconds % 100);
  *out++ = offset_minutes < 0 ? WIDE('-') : WIDE('+');
  out = PutTwoDigits(out, offset_hours);
  *out++ = WIDE(':');
  out = PutTwoDigits(out, offset_rest);
  *out++ = WIDE(' ');
  out = PutNumber<16>(out, GetCurrentThreadId(), 4);
  *out++ = WIDE(' ');
  out = PutText(out, level_letter);
  *out++ = WIDE(':');
  out = PutText(out, category_name);
  *out++ = WIDE(' ');
  out = PutText(out, origin.module);
  *out++ = WIDE('!');
  for (size_t i = 0; i < function_length; ++i) *out++ = static_cast<WCHAR>(origin.function[i]);
  *out++ = WIDE(' ');
  *out++ = WIDE('@');
  *out++ = WIDE(' ');
  out = PutNumber<10>(out, origin.line, 1);
  *out++ = WIDE(' ');
  *out++ = WIDE('(');
  out = PutText(out, origin.context);
  *out++ = WIDE(')');
  *out++ = WIDE('>');
  *out++ = WIDE(' ');
  *out = 0;
  return static_cast<size_t>(out - text);
}

bool FormatTraceMessage(WCHAR* text, size_t capacity, size_t* length, const WCHAR* format,
                        va_list args) {
  *length = 0;
  if (capacity == 0) return true;
  va_list again;
  va_copy(again, args);
  HRESULT hr = StringCchVPrintfW(text, capacity, format, args);
  if (FAILED(hr) && hr != STRSAFE_E_INSUFFICIENT_BUFFER) {
    va_end(again);
    return false;
  }
  size_t written = TraceTextLength(text, text + capacity);
  // The usual line has no break at all and is done here.
  if (!HasLineBreak(text, written)) {
    va_end(again);
    *length = written;
    return true;
  }
  bool keep[kTraceLineChars];
  bool marked = HasLineBreak(format, lstrlenW(format)) &&
                MarkFormatLineBreaks(text, written, capacity, format, again, keep);
  va_end(again);
  *length = EscapeLineBreaks(text, written, capacity, marked ? keep : nullptr);
  return true;
}

size_t AppendTraceLineEnd(WCHAR* end, size_t room) {
  size_t added = 0;
  for (WCHAR c : {WIDE('\r'), WIDE('\n')}) {
    if (added + 1 >= room) break;
    end[added++] = c;
  }
  end[added] = 0;
  return added;
}

namespace {

// How many UTF-16 units of `text` fit in `limit` bytes of UTF-8, never splitting a
// surrogate pair.
size_t Utf8FittingUnits(const WCHAR* text, size_t length, size_t limit) {
  size_t bytes = 0;
  size_t i = 0;
  while (i < length) {
    WCHAR c = text[i];
    size_t units = 1;
    size_t need = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      units = 2;
      need = 4;
    }
    if (bytes + need > limit) break;
    bytes += need;
    i += units;
  }
  return i;
}

// Converts a line that is ASCII throughout, as nearly every line is, byte for byte; false
// (nothing written) when it has other characters or does not fit.
bool NarrowAsciiLine(const WCHAR* line, size_t length, char* bytes, size_t capacity) {
  using Wide8 = uint16_t __attribute__((vector_size(16)));
  using Narrow8 = uint8_t __attribute__((vector_size(8)));
  if (length > capacity) return false;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t halves[2];
    memcpy(halves, line + i, sizeof(halves));
    if (((halves[0] | halves[1]) & 0xFF80FF80FF80FF80ULL) != 0) return false;
    Wide8 units;
    memcpy(&units, halves, sizeof(units));
    Narrow8 narrow = __builtin_convertvector(units, Narrow8);
    memcpy(bytes + i, &narrow, sizeof(narrow));
  }
  for (; i < length; ++i) {
    if (line[i] >= 0x80) return false;
    bytes[i] = static_cast<char>(line[i]);
  }
  return true;
}

}  // namespace

size_t TraceLineToUtf8(const WCHAR* line, size_t length, char* bytes) {
  if (length == 0) return 0;
  if (NarrowAsciiLine(line, length, bytes, kTraceLineBytes)) return length;
  int written = WideCharToMultiByte(CP_UTF8, 0, line, static_cast<int>(length), bytes,
                                    static_cast<int>(kTraceLineBytes), nullptr, nullptr);
  if (written > 0) return static_cast<size_t>(written);
  // Too long in UTF-8 (many characters outside ASCII): cut at a character boundary and end
  // the line as usual.
  size_t units = Utf8FittingUnits(line, length, kTraceLineBytes - 2);
  written = WideCharToMultiByte(CP_UTF8, 0, line, static_cast<int>(units), bytes,
                                static_cast<int>(kTraceLineBytes - 2), nullptr, nullptr);
  if (written <= 0) return 0;
  bytes[written++] = '\r';
  bytes[written++] = '\n';
  return static_cast<size_t>(written);
}
