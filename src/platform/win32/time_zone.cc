// GetTimeZoneInformation: the system's zone and its rule for the current year.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/system_info.h"
#include "win32/no_throw.h"
#include "win32/posix_zone_rule.h"
#include "win32/wide_path.h"
#include "win32/zone_rules.h"

namespace {

void CopyName(std::u16string_view name, WCHAR (&field)[32]) {
  size_t length = std::min<size_t>(name.size(), 31);
  memcpy(field, name.data(), length * sizeof(WCHAR));
  field[length] = 0;
}

}  // namespace

extern "C" DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
  return tovrel::platform::NoThrow<DWORD>(TIME_ZONE_ID_INVALID, [&]() -> DWORD {
    using namespace tovrel::platform::zones;
    if (info == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return TIME_ZONE_ID_INVALID;
    }
    *info = TIME_ZONE_INFORMATION{};
    DWORD error = ERROR_SUCCESS;
    std::unique_ptr<icu::BasicTimeZone> zone = OpenSystemZone(&error);
    // TZ may state the zone's rule itself instead of naming it; the rule then names the zone.
    PosixZoneRule posix;
    const char* tz = getenv("TZ");
    bool from_rule = zone == nullptr && error == ERROR_FILE_NOT_FOUND && tz != nullptr &&
                     ParsePosixZoneRule(tz, &posix);
    if (from_rule) zone = ZoneFromPosixRule(posix, tz);
    if (zone == nullptr) {
      SetLastError(error);
      return TIME_ZONE_ID_INVALID;
    }
    REG_TZI_FORMAT rule{};
    bool has_daylight = RuleForYear(*zone, CurrentYear(), &rule);
    info->Bias = rule.Bias;
    info->StandardBias = rule.StandardBias;
    info->DaylightBias = rule.DaylightBias;
    info->StandardDate = rule.StandardDate;
    info->DaylightDate = rule.DaylightDate;
    if (from_rule) {
      CopyName(tovrel::platform::NativeToWidePath(posix.standard_name), info->StandardName);
      CopyName(tovrel::platform::NativeToWidePath(posix.daylight_name), info->DaylightName);
    } else {
      // A zone outside the mapping goes by its own name, which no key of the platform matches.
      std::u16string key_name = WindowsKeyName(*zone);
      if (key_name.empty()) key_name = tovrel::platform::NativeToWidePath(ZoneName(*zone));
      CopyName(key_name, info->StandardName);
      CopyName(DaylightName(key_name), info->DaylightName);
    }
    if (!has_daylight) return TIME_ZONE_ID_UNKNOWN;
    return InDaylightTimeNow(*zone) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
  });
}
