// GetTimeZoneInformation: the system's zone and its rule for the current year.
#include <algorithm>
#include <cstring>

#include "platform/system_info.h"
#include "win32/zone_rules.h"

namespace {

void CopyName(std::u16string_view name, WCHAR (&field)[32]) {
  size_t length = std::min<size_t>(name.size(), 31);
  memcpy(field, name.data(), length * sizeof(WCHAR));
  field[length] = 0;
}

}  // namespace

extern "C" DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
  using namespace tovrel::platform::zones;
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  *info = TIME_ZONE_INFORMATION{};
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<icu::BasicTimeZone> zone = OpenSystemZone(&error);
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
  // A zone outside the mapping goes by its own name, which no key of the platform matches.
  std::u16string key_name = WindowsKeyName(*zone);
  if (key_name.empty()) {
    std::string name = ZoneName(*zone);
    key_name.assign(name.begin(), name.end());
  }
  CopyName(key_name, info->StandardName);
  CopyName(DaylightName(key_name), info->DaylightName);
  if (!has_daylight) return TIME_ZONE_ID_UNKNOWN;
  return InDaylightTimeNow(*zone) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
