// The text of a trace line: its header, its message and its UTF-8 form. Lines are built on
// the stack in fixed buffers, without heap use.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "core/trace_category.h"

// A line is built in this many wide characters, then converted into this many bytes.
constexpr size_t kTraceLineChars = 2048;
constexpr size_t kTraceLineBytes = 3072;

// What a line header shows besides the time.
struct TraceLineOrigin {
  TraceLevel level;
  TraceCategory category;
  const WCHAR* module;
  const char* function;  // 8-bit, printed as it is
  uint16_t line;
  const WCHAR* context;  // the thread's context text, "" when it has none
};

// Writes the line header
//   "%4d-%02d-%02dT%02d:%02d:%02d.%03d%+03d:%02d %4x %s:%s %s!%S @ %d (%s)> "
// for local time `now`, `offset_minutes` east of UTC and the calling thread, except that the
// sign is that of the whole offset (half an hour west of UTC reads -00:30, which "%+03d" of
// zero hours cannot show). Returns its length, 0 when it does not fit in `capacity`
// characters with its terminator.
size_t FormatTraceLineHeader(WCHAR* text, size_t capacity, const SYSTEMTIME& now,
                             int offset_minutes, const TraceLineOrigin& origin);

// Formats the message of a header line into `capacity` characters (terminator included); a
// message that does not fit is cut off. A carriage return or line feed that an argument
// brings in is written as the two characters "\r" or "\n", so that no argument can start
// what would look like a line of its own; the line breaks of the format itself stay. Returns
// false, with nothing usable in `text`, when the format cannot be applied for another reason
// than room.
[[nodiscard]] bool FormatTraceMessage(WCHAR* text, size_t capacity, size_t* length,
                                      const WCHAR* format, va_list args);

// The length of a terminated wide text that ends before `end`, or the distance to `end`.
// Reads in steps of four characters, so the whole range up to `end` must be readable: a
// buffer, not a string constant.
size_t TraceTextLength(const WCHAR* text, const WCHAR* end);

// Appends as much of CR LF as fits in `room` characters (terminator included) at `end`;
// returns the number of characters appended.
size_t AppendTraceLineEnd(WCHAR* end, size_t room);

// Converts a finished line to UTF-8 in `bytes` (kTraceLineBytes of them). A line whose UTF-8
// form is longer is cut at a character boundary and ended with CR LF again. Returns the
// number of bytes, 0 when there is nothing to write.
size_t TraceLineToUtf8(const WCHAR* line, size_t length, char* bytes);
