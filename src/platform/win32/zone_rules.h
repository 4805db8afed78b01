// Time zones in the platform's terms, from ICU: the system's zone, the CLDR mapping of IANA
// names to the platform's zone key names, and a zone's rule for one year in the registry's
// 44-byte form. Shared by GetTimeZoneInformation and the registry's Time Zones view. Not
// exported from the platform library.
#pragma once

#include <unicode/basictz.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace tovrel::platform::zones {

// Where the system's zone comes from; tests point these elsewhere.
struct ZoneSources {
  const char* tz = nullptr;  // the TZ variable's value, null when unset
  const char* localtime_path = "/etc/localtime";
  const char* timezone_path = "/etc/timezone";
};

// The IANA name of the system's zone, as the C library picks it: TZ when set (a leading ":"
// dropped, an empty value meaning UTC, a path into a "zoneinfo" folder meaning the name
// below it), else the target of the /etc/localtime link below a "zoneinfo" folder, else,
// when /etc/localtime is a zone file (it starts with "TZif"), the name in /etc/timezone.
// The name is then checked against the zone database. Returns ERROR_SUCCESS;
// ERROR_FILE_NOT_FOUND when the name is unknown (a POSIX rule string in TZ included) or
// nothing names a zone; ERROR_INVALID_DATA when /etc/localtime is a broken link or no zone
// file. Names are outside input: they are only ever looked up, never opened as paths.
DWORD DetectZoneName(const ZoneSources& sources, std::string* name);

// The system's zone (TZ read now). Null with the error of DetectZoneName.
std::unique_ptr<icu::BasicTimeZone> OpenSystemZone(DWORD* error);
// The zone of a known IANA name; null when the database does not know it.
std::unique_ptr<icu::BasicTimeZone> OpenZone(const std::string& name);

// The zone's IANA name and its key name in the CLDR mapping (empty when unmapped).
std::string ZoneName(const icu::BasicTimeZone& zone);
std::u16string WindowsKeyName(const icu::BasicTimeZone& zone);
// "Pacific Standard Time" -> "Pacific Daylight Time"; names without "Standard" stay.
std::u16string DaylightName(std::u16string_view key_name);

// The zone's rule for `year`: the standard offset as Bias, the daylight saving as
// DaylightBias (StandardBias 0), and the two changes of that year as local wall times. The
// dates take the recurring form (wYear 0, wDay the week of the month, 5 the last) when the
// zone's rule for the year is an annual weekday rule that this form can state, else the
// calendar dates of that year. A year without both changes has no daylight saving: zero
// dates and DaylightBias 0, Bias from the offset at the end of the year. Returns whether
// the year has daylight saving.
bool RuleForYear(const icu::BasicTimeZone& zone, int year, REG_TZI_FORMAT* rule);

// The rule for `year` as the registry records it: RuleForYear with calendar dates turned into
// the recurring form of that year (the week of the month, 5 when no later week of the month
// has that weekday), since a record's year is given by its place.
void RecordForYear(const icu::BasicTimeZone& zone, int year, REG_TZI_FORMAT* record);

// The year of now in UTC, and whether daylight saving time is in force in `zone` now.
int CurrentYear();
bool InDaylightTimeNow(const icu::BasicTimeZone& zone);

// One zone key of the registry's Time Zones view.
struct WindowsZone {
  std::u16string key_name;  // "W. Europe Standard Time"
  std::string iana_name;    // the mapping's zone for the key in the world region
  std::u16string display;   // "(UTC+01:00) Amsterdam, Andorra, Belgrade, ..."
  std::u16string standard_name;
  std::u16string daylight_name;
  REG_TZI_FORMAT tzi{};  // the record of the current year
  // Year-by-year rules when they changed within the years covered; empty otherwise.
  int first_entry = 0;
  int last_entry = 0;
  std::vector<REG_TZI_FORMAT> years;  // first_entry .. last_entry
};

// The first year whose rule the Dynamic DST records cover.
constexpr int kFirstDynamicYear = 2000;

// Every key name of the mapping, sorted without regard to case, built on first use and
// kept for the life of the process.
const std::vector<WindowsZone>& WindowsZones();

}  // namespace tovrel::platform::zones
