// The clock and calendar conversions. File times count 100-ns intervals since 1601-01-01 UTC;
// local time comes from the C library's time-zone database.
#include "platform/clock.h"

#include <time.h>

#include <cstdint>

#include "win32/civil_date.h"

namespace {

using tovrel::platform::CivilFromDays;
using tovrel::platform::DaysFromCivil;
using tovrel::platform::DaysInMonth;
using tovrel::platform::FloorDiv;

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;
constexpr int64_t kUnixEpochTicks = 116444736000000000ll;  // 1970-01-01 as a file time
constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;

uint64_t TicksOf(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FileTimeOf(uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

void ToSystemTime(uint64_t ticks, SYSTEMTIME* out) {
  auto days = static_cast<int64_t>(ticks / kTicksPerDay);
  uint64_t rest = ticks % kTicksPerDay;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days - kDaysFrom1601To1970, &year, &month, &day);
  out->wYear = static_cast<WORD>(year);
  out->wMonth = static_cast<WORD>(month);
  out->wDay = static_cast<WORD>(day);
  out->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  out->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
  out->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
  out->wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
  out->wMilliseconds = static_cast<WORD>(rest / 10000 % 1000);
}

uint64_t NowTicks() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(kUnixEpochTicks + now.tv_sec * kTicksPerSecond + now.tv_nsec / 100);
}

// The UTC offset in seconds in force at `seconds` since 1970 UTC.
int64_t OffsetAt(int64_t seconds) {
  auto t = static_cast<time_t>(seconds);
  struct tm fields;
  if (localtime_r(&t, &fields) == nullptr) return 0;
  return fields.tm_gmtoff;
}

// Seconds since 1970 (rounded down) of a file time.
int64_t UnixSecondsOf(uint64_t ticks) {
  return FloorDiv(static_cast<int64_t>(ticks) - kUnixEpochTicks, kTicksPerSecond);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

extern "C" {

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (time != nullptr) *time = FileTimeOf(NowTicks());
}

void GetSystemTime(SYSTEMTIME* time) {
  if (time != nullptr) ToSystemTime(NowTicks(), time);
}

void GetLocalTime(SYSTEMTIME* time) {
  if (time == nullptr) return;
  tzset();  // take up a changed TZ, as a new process would
  uint64_t now = NowTicks();
  int64_t offset = OffsetAt(UnixSecondsOf(now));
  ToSystemTime(static_cast<uint64_t>(static_cast<int64_t>(now) + offset * kTicksPerSecond), time);
}

BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time) {
  if (file_time == nullptr || system_time == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t ticks = TicksOf(*file_time);
  if (ticks > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  ToSystemTime(ticks, system_time);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, FILETIME* file_time) {
  if (system_time == nullptr || file_time == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const SYSTEMTIME& t = *system_time;
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
      t.wMilliseconds > 999) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDaysFrom1601To1970;
  int64_t ticks = days * kTicksPerDay +
                  ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * kTicksPerSecond +
                  t.wMilliseconds * 10000ll;
  *file_time = FileTimeOf(static_cast<uint64_t>(ticks));
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  if (utc == nullptr || local == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t ticks = TicksOf(*utc);
  if (ticks > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  tzset();
  int64_t result = static_cast<int64_t>(ticks) + OffsetAt(UnixSecondsOf(ticks)) * kTicksPerSecond;
  if (result < 0) return Fail(ERROR_INVALID_PARAMETER);
  *local = FileTimeOf(static_cast<uint64_t>(result));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  if (local == nullptr || utc == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t ticks = TicksOf(*local);
  if (ticks > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  tzset();
  // The offset o is right when the moment local - o has offset o. Near a change there may be
  // two such offsets (the hour that repeats) or none (the hour that is skipped); the offsets
  // a day before and a day after are the candidates.
  int64_t seconds = UnixSecondsOf(ticks);
  int64_t before = OffsetAt(seconds - 86400);
  int64_t after = OffsetAt(seconds + 86400);
  int64_t candidates[] = {before, OffsetAt(seconds), after};
  int64_t chosen = 0;
  int valid = 0;
  int64_t valid_offsets[3];
  for (int64_t offset : candidates) {
    if (OffsetAt(seconds - offset) != offset) continue;
    bool seen = false;
    for (int i = 0; i < valid; ++i) seen = seen || valid_offsets[i] == offset;
    if (!seen) valid_offsets[valid++] = offset;
  }
  if (valid == 0) {
    chosen = before;  // a skipped local time: read it with the offset it was written in
  } else if (valid == 1) {
    chosen = valid_offsets[0];
  } else {
    // A repeated local time: the offset in force now when it is one of them (so that "now"
    // converts back to now), else the earlier moment (the larger offset).
    int64_t current = OffsetAt(UnixSecondsOf(NowTicks()));
    chosen = valid_offsets[0];
    bool current_valid = false;
    for (int i = 0; i < valid; ++i) {
      if (valid_offsets[i] == current) current_valid = true;
      if (valid_offsets[i] > chosen) chosen = valid_offsets[i];
    }
    if (current_valid) chosen = current;
  }
  int64_t result = static_cast<int64_t>(ticks) - chosen * kTicksPerSecond;
  if (result < 0) return Fail(ERROR_INVALID_PARAMETER);
  *utc = FileTimeOf(static_cast<uint64_t>(result));
  return TRUE;
}

}  // extern "C"
