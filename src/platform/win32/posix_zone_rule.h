// A zone given as a POSIX rule in TZ ("EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30") rather than by
// a name of the zone database: its names, offsets and yearly changes, and an ICU zone that
// follows them, so that GetTimeZoneInformation answers for it as for a named zone. Not
// exported from the platform library.
#pragma once

#include <unicode/basictz.h>

#include <memory>
#include <string>
#include <string_view>

namespace tovrel::platform::zones {

// A yearly change: in month `month` (1-12), the `week`th (1-5, 5 the last) `day_of_week`
// (0 Sunday - 6), at `seconds` after midnight of the wall time in force before the change.
struct PosixChange {
  int month = 0;
  int week = 0;
  int day_of_week = 0;
  int seconds = 2 * 3600;
};

struct PosixZoneRule {
  std::string standard_name;      // "EST", "+0530" (without the angle brackets)
  std::string daylight_name;      // empty when the zone has no daylight saving time
  int standard_west_seconds = 0;  // seconds west of UTC, as POSIX writes them: EST is 18000
  int daylight_west_seconds = 0;
  PosixChange daylight_start;
  PosixChange daylight_end;
};

// Reads `text` ("std offset [dst [offset] [,start[/time],end[/time]]]", a leading ':' not
// allowed: that names a file). Names are three or more letters, or any letters, digits, '+'
// and '-' within "<>". A daylight name without changes takes the United States' rule
// (M3.2.0,M11.1.0), as the C library does. Changes are the "Mm.w.d" form; the day-of-year
// forms ("Jn", "n") and change times outside 0-24 hours are not read, nor is a daylight time
// that is not ahead of standard time. False for anything it does not read whole.
bool ParsePosixZoneRule(std::string_view text, PosixZoneRule* rule);

// A zone that follows `rule` for every year, with `id` as its ICU identifier. Null when ICU
// refuses the rule.
std::unique_ptr<icu::BasicTimeZone> ZoneFromPosixRule(const PosixZoneRule& rule,
                                                      const std::string& id);

}  // namespace tovrel::platform::zones
