// The clock of the trace log: the local time a line is stamped with, and its offset from UTC.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The local time now and its offset from UTC in seconds (east positive). Returns false when
// the time-zone conversion fails; the line is then dropped.
bool GetTraceLocalTimeAndOffset(SYSTEMTIME* local, int64_t* offset_seconds);

// The local time now; the system's local time if the conversion fails.
void GetTraceLocalTime(SYSTEMTIME* now);

// Tests replace the clock the log reads its local time from (line headers, file dates and
// names, retention); null returns to the system clock and looks the UTC offset up afresh (it
// is otherwise remembered for the rest of the minute).
using TraceLocalTimeSource = void (*)(SYSTEMTIME* now);
void SetTraceLocalTimeSource(TraceLocalTimeSource source);
