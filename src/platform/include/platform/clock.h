// Time: the system clock as file times (100-nanosecond intervals since 1601-01-01 UTC) and
// calendar times, in UTC and in local time.
//
// Local time follows the system's time-zone database (the TZ environment variable, else
// /etc/localtime), with the offset in force at the moment converted, so conversions are
// right on both sides of a daylight-saving change. A changed TZ is honoured from the next call.
#pragma once

#include "platform/types.h"
#include "platform/win32.h"

extern "C" {

// Now, UTC.
TOVREL_API void GetSystemTimeAsFileTime(FILETIME* time);
TOVREL_API void GetSystemTime(SYSTEMTIME* time);
// Now, local time.
TOVREL_API void GetLocalTime(SYSTEMTIME* time);

// Calendar fields of a file time (wDayOfWeek filled in, 0 = Sunday). FALSE with
// ERROR_INVALID_PARAMETER for a file time of 2^63 or more.
TOVREL_API BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time);
// The file time of calendar fields (wDayOfWeek is ignored). FALSE with ERROR_INVALID_PARAMETER
// for fields out of range: year 1601 to 30827, month 1 to 12, a day of that month, hour below
// 24, minute and second below 60, milliseconds below 1000.
TOVREL_API BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, FILETIME* file_time);

// UTC file time -> local file time with the offset in force at that moment.
TOVREL_API BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
// Local file time -> UTC with the offset in force at that local time. A local time that
// occurs twice (when clocks go back) takes the offset in force now if that is one of the two,
// else the earlier moment; a local time skipped when clocks go forward is taken with the
// offset from before the change.
TOVREL_API BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

}  // extern "C"
