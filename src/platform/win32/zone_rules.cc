// Time zones in the platform's terms, from ICU's copy of the zone database and of CLDR's
// windowsZones mapping.
#include "win32/zone_rules.h"

#include <sys/stat.h>
#include <time.h>
#include <unicode/dtrule.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tzrule.h>
#include <unicode/tztrans.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "win32/civil_date.h"
#include "win32/wide_path.h"

namespace tovrel::platform::zones {

namespace {

constexpr double kMillisPerDay = 86400000.0;
constexpr int32_t kMillisPerMinute = 60000;

// Gives the UTC instant of 1 January 00:00 as ICU's millisecond UDate, for example 1971 → 365 ×
// 86,400,000 = 31,536,000,000.
UDate YearStart(int year) { return static_cast<double>(DaysFromCivil(year, 1, 1)) * kMillisPerDay; }

// Calendar fields of a moment given in local milliseconds since 1970.
SYSTEMTIME LocalFields(double local_millis) {
  auto millis = static_cast<int64_t>(local_millis);
  // Floor division puts moments before 1970 on the previous day with a positive rest: −1 ms gives
  // days −1 and rest 86,399,999, which is 23:59:59.999.
  int64_t days = millis >= 0 ? millis / 86400000 : (millis - 86399999) / 86400000;
  int64_t rest = millis - days * 86400000;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, &year, &month, &day);
  SYSTEMTIME fields{};
  fields.wYear = static_cast<WORD>(year);
  fields.wMonth = static_cast<WORD>(month);
  fields.wDay = static_cast<WORD>(day);
  // days % 7 is negative before 1970, and adding 11 keeps the sum positive: days −1 gives (−1 +
  // 11) % 7 = 3, a Wednesday.
  fields.wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  fields.wHour = static_cast<WORD>(rest / 3600000);
  fields.wMinute = static_cast<WORD>(rest / 60000 % 60);
  fields.wSecond = static_cast<WORD>(rest / 1000 % 60);
  fields.wMilliseconds = static_cast<WORD>(rest % 1000);
  return fields;
}

// Both sides are UTF-16, so the units are copied as they are.
std::u16string ToU16(const icu::UnicodeString& text) {
  return std::u16string(text.getBuffer(), static_cast<size_t>(text.length()));
}

// One change between standard and daylight time, with the offsets in force before it.
struct Change {
  // found stays false until RuleForYear stores a matching transition. The offsets are ICU
  // milliseconds: raw is the standard offset from UTC and savings is the daylight amount added to
  // it.
  bool found = false;
  UDate time = 0;
  int32_t raw_before = 0;
  int32_t savings_before = 0;
  int32_t raw_after = 0;
  int32_t savings_after = 0;
};

// The week of the month (1 to 4, 5 for the last) that an annual rule names, or 0 when the
// rule is not one the recurring form can state.
int WeekOfRule(const icu::DateTimeRule& rule, int year) {
  // ICU counts months from 0. The month length decides whether a DOW_LEQ_DOM rule on the last day
  // means the last week.
  int month_length = DaysInMonth(year, rule.getRuleMonth() + 1);
  int day = rule.getRuleDayOfMonth();
  switch (rule.getDateRuleType()) {
    case icu::DateTimeRule::DOW: {
      int week = rule.getRuleWeekInMonth();
      if (week >= 1 && week <= 4) return week;
      // ICU's week −1 (the last) and week 5 both map to 5; other counts such as −2 cannot be
      // stated.
      return week == -1 || week == 5 ? 5 : 0;
    }
    case icu::DateTimeRule::DOW_GEQ_DOM:  // "Sun>=8": the second Sunday
      // Only starts 1, 8, 15 and 22 name a whole week, so Sun>=15 gives 3 while Sun>=9 gives 0.
      return day >= 1 && day <= 22 && (day - 1) % 7 == 0 ? (day - 1) / 7 + 1 : 0;
    case icu::DateTimeRule::DOW_LEQ_DOM:  // "Sun<=31" in a 31-day month: the last Sunday
      // Sun<=30 in April is the last Sunday, Sun<=14 is the second, and Sun<=30 in a 31-day month
      // gives 0.
      if (day == month_length) return 5;
      return day % 7 == 0 && day <= 28 ? day / 7 : 0;
    default:
      return 0;
  }
}

// Puts the date in the recurring form when the annual rule of the year states it.
bool MakeRecurring(const icu::AnnualTimeZoneRule* rule, int year, SYSTEMTIME* date) {
  if (rule == nullptr) return false;
  const icu::DateTimeRule* when = rule->getRule();
  // ICU months count from 0 and its weekdays from Sunday as 1, while SYSTEMTIME counts months from
  // 1 and Sunday as 0; hence the adjustments below.
  int week = WeekOfRule(*when, year);
  // A rule whose change falls on another day than its own (a change at 24:00) keeps its
  // calendar date.
  if (week == 0 || when->getRuleMonth() + 1 != date->wMonth ||
      when->getRuleDayOfWeek() - 1 != date->wDayOfWeek) {
    return false;
  }
  // wYear 0 marks the recurring form, in which wDay holds the week (5 for the last). The second
  // Sunday of March is wMonth 3, wDay 2, wDayOfWeek 0.
  date->wYear = 0;
  date->wDay = static_cast<WORD>(week);
  return true;
}

}  // namespace

// Tries TZ first, then the localtime link, then the localtime file together with the timezone
// file, and the name must open in ICU. ERROR_FILE_NOT_FOUND means no usable name, the only error
// on which GetTimeZoneInformation reads TZ as a rule; ERROR_INVALID_DATA means localtime exists
// but cannot be used.
DWORD DetectZoneName(const ZoneSources& sources, std::string* name) {
  name->clear();
  std::string candidate;
  if (sources.tz != nullptr) {
    candidate = sources.tz;
    if (!candidate.empty() && candidate[0] == ':') candidate.erase(0, 1);
    // An empty value means UTC, which also keeps candidate[0] below in range.
    if (candidate.empty()) candidate = "UTC";
    size_t folder = candidate.rfind("zoneinfo/");
    if (candidate[0] == '/') {
      // An absolute path must lie under a zoneinfo folder, and the part after the last "zoneinfo/"
      // is the name: ".../zoneinfo/Europe/Paris" gives "Europe/Paris".
      if (folder == std::string::npos) return ERROR_FILE_NOT_FOUND;
      candidate.erase(0, folder + strlen("zoneinfo/"));
    }
  } else {
    char target[4096];
    // readlink fails on a regular file, which the else branch handles. One byte is kept back for
    // the terminator.
    ssize_t length = readlink(sources.localtime_path, target, sizeof(target) - 1);
    if (length > 0) {
      target[length] = 0;
      struct stat info;
      // stat follows the link, so a dangling link is rejected even when its target text names a
      // zone.
      if (stat(sources.localtime_path, &info) != 0) return ERROR_INVALID_DATA;  // broken link
      std::string link(target);
      size_t folder = link.rfind("zoneinfo/");
      if (folder == std::string::npos) return ERROR_INVALID_DATA;
      candidate = link.substr(folder + strlen("zoneinfo/"));
    } else {
      FILE* file = fopen(sources.localtime_path, "rb");
      if (file == nullptr) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_DATA;
      char magic[4] = {};
      size_t got = fread(magic, 1, sizeof(magic), file);
      fclose(file);
      // The localtime file is only checked for the TZif magic. The name comes from the first line
      // of the timezone file, with trailing newlines, carriage returns and spaces trimmed.
      if (got != sizeof(magic) || memcmp(magic, "TZif", 4) != 0) return ERROR_INVALID_DATA;
      FILE* names = fopen(sources.timezone_path, "rb");
      if (names == nullptr) return ERROR_FILE_NOT_FOUND;
      char line[256] = {};
      bool read = fgets(line, sizeof(line), names) != nullptr;
      fclose(names);
      if (!read) return ERROR_FILE_NOT_FOUND;
      candidate = line;
      while (!candidate.empty() &&
             (candidate.back() == '\n' || candidate.back() == '\r' || candidate.back() == ' ')) {
        candidate.pop_back();
      }
    }
  }
  // The database's alternative trees hold the same zones.
  for (const char* tree : {"posix/", "right/"}) {
    // Only a leading tree is removed: "right/Europe/Paris" becomes "Europe/Paris".
    if (candidate.rfind(tree, 0) == 0) candidate.erase(0, strlen(tree));
  }
  // Opening the zone checks the name, and a name ICU does not know counts as not found.
  if (candidate.empty() || OpenZone(candidate) == nullptr) return ERROR_FILE_NOT_FOUND;
  *name = candidate;
  return ERROR_SUCCESS;
}

std::unique_ptr<icu::BasicTimeZone> OpenZone(const std::string& name) {
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
  // ICU answers an unknown ID with its unknown zone, not with null, so that zone is rejected by
  // comparison.
  if (zone == nullptr || *zone == icu::TimeZone::getUnknown()) return nullptr;
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(zone.get());
  if (basic == nullptr) return nullptr;
  (void)zone.release();
  return std::unique_ptr<icu::BasicTimeZone>(basic);
}

std::unique_ptr<icu::BasicTimeZone> OpenSystemZone(DWORD* error) {
  // Only TZ is set, so the other members of ZoneSources keep their defaults.
  tzset();
  ZoneSources sources;
  sources.tz = getenv("TZ");
  std::string name;
  *error = DetectZoneName(sources, &name);
  if (*error != ERROR_SUCCESS) return nullptr;
  return OpenZone(name);
}

std::string ZoneName(const icu::BasicTimeZone& zone) {
  icu::UnicodeString id;
  zone.getID(id);
  std::string name;
  id.toUTF8String(name);
  return name;
}

std::u16string WindowsKeyName(const icu::BasicTimeZone& zone) {
  icu::UnicodeString id;
  icu::UnicodeString windows_id;
  UErrorCode status = U_ZERO_ERROR;
  zone.getID(id);
  icu::TimeZone::getWindowsID(id, windows_id, status);
  // An empty result means no key, and GetTimeZoneInformation then uses the zone's own ID.
  return U_SUCCESS(status) ? ToU16(windows_id) : std::u16string();
}

// "Pacific Standard Time" becomes "Pacific Daylight Time". Only the first "Standard" is replaced,
// and a key without it, such as "UTC", comes back unchanged.
std::u16string DaylightName(std::u16string_view key_name) {
  std::u16string name(key_name);
  size_t standard = name.find(u"Standard");
  if (standard != std::u16string::npos) name.replace(standard, 8, u"Daylight");
  return name;
}

// Walks ICU's transitions from 1 January up to the next year and keeps the first change into
// daylight time and the first change out of it. Without both, the year gets only a Bias and false
// is returned with the dates left zero.
bool RuleForYear(const icu::BasicTimeZone& zone, int year, REG_TZI_FORMAT* rule) {
  *rule = REG_TZI_FORMAT{};
  UDate start = YearStart(year);
  UDate end = YearStart(year + 1);
  Change into;
  Change out_of;
  icu::TimeZoneTransition transition;
  UDate base = start;
  // The first query includes a transition exactly at 1 January. Later queries exclude the one just
  // found, so the loop moves on.
  UBool inclusive = true;
  while (zone.getNextTransition(base, inclusive, transition) && transition.getTime() < end) {
    const icu::TimeZoneRule* from = transition.getFrom();
    const icu::TimeZoneRule* to = transition.getTo();
    Change change{true,
                  transition.getTime(),
                  from->getRawOffset(),
                  from->getDSTSavings(),
                  to->getRawOffset(),
                  to->getDSTSavings()};
    if (!into.found && change.savings_before == 0 && change.savings_after != 0) into = change;
    if (!out_of.found && change.savings_before != 0 && change.savings_after == 0) out_of = change;
    base = transition.getTime();
    inclusive = false;
  }

  if (!into.found || !out_of.found) {
    int32_t raw = 0;
    int32_t savings = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone.getOffset(end - 1, false, raw, savings, status);
    // Bias is the minutes added to local time to reach UTC, hence the sign: raw −5 h (−18,000,000
    // ms) gives 300. The offset is read at the year's last millisecond.
    rule->Bias = U_SUCCESS(status) ? -(raw + savings) / kMillisPerMinute : 0;
    return false;
  }

  rule->Bias = -into.raw_after / kMillisPerMinute;
  rule->StandardBias = 0;
  // The offsets come from the daylight period: raw −5 h with 1 h savings gives Bias 300,
  // DaylightBias −60 and StandardBias 0.
  rule->DaylightBias = -into.savings_after / kMillisPerMinute;
  // Each change is stated in the wall time in force before it.
  rule->DaylightDate = LocalFields(into.time + into.raw_before + into.savings_before);
  // The return to standard time is stated in daylight wall time: a change at 06:00 UTC with raw −5
  // h and savings 1 h reads 02:00.
  rule->StandardDate = LocalFields(out_of.time + out_of.raw_before + out_of.savings_before);

  // The recurring form needs both annual rules of the year.
  const icu::AnnualTimeZoneRule* daylight_rule = nullptr;
  const icu::AnnualTimeZoneRule* standard_rule = nullptr;
  UErrorCode status = U_ZERO_ERROR;
  int32_t count = zone.countTransitionRules(status);
  if (U_SUCCESS(status) && count > 0) {
    std::vector<const icu::TimeZoneRule*> rules(static_cast<size_t>(count));
    const icu::InitialTimeZoneRule* initial = nullptr;
    zone.getTimeZoneRules(initial, rules.data(), count, status);
    // Only annual rules whose span covers the year count. When several of one kind match, the
    // later one in ICU's list wins.
    for (int32_t i = 0; U_SUCCESS(status) && i < count; ++i) {
      auto* annual = dynamic_cast<const icu::AnnualTimeZoneRule*>(rules[static_cast<size_t>(i)]);
      if (annual == nullptr || annual->getStartYear() > year || annual->getEndYear() < year) {
        continue;
      }
      (annual->getDSTSavings() != 0 ? daylight_rule : standard_rule) = annual;
    }
  }
  SYSTEMTIME daylight_date = rule->DaylightDate;
  SYSTEMTIME standard_date = rule->StandardDate;
  // Both dates convert or neither does, so the record never mixes the recurring form with a
  // calendar date.
  if (MakeRecurring(daylight_rule, year, &daylight_date) &&
      MakeRecurring(standard_rule, year, &standard_date)) {
    rule->DaylightDate = daylight_date;
    rule->StandardDate = standard_date;
  }
  return true;
}

void RecordForYear(const icu::BasicTimeZone& zone, int year, REG_TZI_FORMAT* record) {
  RuleForYear(zone, year, record);
  for (SYSTEMTIME* date : {&record->StandardDate, &record->DaylightDate}) {
    // A zero month marks a year without daylight time, and wYear 0 marks a date already recurring;
    // neither is touched.
    if (date->wYear == 0 || date->wMonth == 0) continue;
    // The week comes from the day: 10 March is week (10−1)/7+1 = 2, while 27 March falls in the
    // last seven days of a 31-day month and becomes 5.
    bool last = date->wDay + 7u > DaysInMonth(date->wYear, date->wMonth);
    date->wDay = static_cast<WORD>(last ? 5 : (date->wDay - 1) / 7 + 1);
    date->wYear = 0;
  }
}

// The year is taken in UTC, so near New Year it can differ from the local year.
int CurrentYear() {
  time_t now = time(nullptr);
  struct tm fields;
  gmtime_r(&now, &fields);
  return fields.tm_year + 1900;
}

bool InDaylightTimeNow(const icu::BasicTimeZone& zone) {
  int32_t raw = 0;
  int32_t savings = 0;
  UErrorCode status = U_ZERO_ERROR;
  // time() gives seconds since 1970; ICU wants milliseconds, and local=false marks the moment as
  // UTC.
  zone.getOffset(static_cast<UDate>(time(nullptr)) * 1000.0, false, raw, savings, status);
  return U_SUCCESS(status) && savings != 0;
}

namespace {

// Bias counts minutes west of UTC, so its sign is flipped: 300 gives "(UTC-05:00) " and −330 gives
// "(UTC+05:30) ".
std::u16string OffsetLabel(LONG bias) {
  int minutes = -bias;
  char text[32];
  snprintf(text, sizeof(text), "(UTC%c%02d:%02d) ", minutes < 0 ? '-' : '+', abs(minutes) / 60,
           abs(minutes) % 60);
  return std::u16string(text, text + strlen(text));
}

// "America/Argentina/Buenos_Aires" -> "Buenos Aires"; zones of the Etc tree name no place.
std::u16string CityOf(const std::string& iana_name) {
  // A name without '/' such as "UTC" gives no city either, and empty results are left out of the
  // display.
  if (iana_name.rfind("Etc/", 0) == 0 || iana_name.find('/') == std::string::npos) return {};
  std::string city = iana_name.substr(iana_name.rfind('/') + 1);
  std::replace(city.begin(), city.end(), '_', ' ');
  std::u16string wide;
  if (!FromUtf8(city, &wide)) return {};
  return wide;
}

// Fills one entry for a key: its names, the zone ICU maps the key to when no region is given, that
// zone's record for the current year, and its per-year records when they differ.
WindowsZone MakeWindowsZone(const std::u16string& key_name,
                            const std::vector<std::u16string>& cities, int current_year) {
  WindowsZone entry;
  entry.key_name = key_name;
  entry.standard_name = key_name;
  entry.daylight_name = DaylightName(key_name);
  icu::UnicodeString iana;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getIDForWindowsID(
      icu::UnicodeString(key_name.data(), static_cast<int32_t>(key_name.size())), nullptr, iana,
      status);
  iana.toUTF8String(entry.iana_name);
  std::unique_ptr<icu::BasicTimeZone> zone = OpenZone(entry.iana_name);
  // When the mapped name does not open, no records are filled.
  if (zone != nullptr) {
    RecordForYear(*zone, current_year, &entry.tzi);
    std::vector<REG_TZI_FORMAT> rules;
    // Makes one record per year from kFirstDynamicYear through the current year; the records are
    // compared byte for byte.
    for (int year = kFirstDynamicYear; year <= current_year; ++year) {
      rules.emplace_back();
      RecordForYear(*zone, year, &rules.back());
    }
    auto same = [](const REG_TZI_FORMAT& a, const REG_TZI_FORMAT& b) {
      return memcmp(&a, &b, sizeof(a)) == 0;
    };
    // The records run from the last year whose rule all earlier years share to the first
    // year whose rule all later years share: the rules before and after are those of the
    // first and last records.
    size_t first = 0;
    while (first + 1 < rules.size() && same(rules[first + 1], rules[0])) ++first;
    size_t last = rules.size() - 1;
    while (last > 0 && same(rules[last - 1], rules.back())) --last;
    // Rules A A B C C give first 1 and last 3, so the records A B C are kept. When every year is
    // the same, first does not stay below last and no year list is stored.
    if (first < last) {
      entry.first_entry = kFirstDynamicYear + static_cast<int>(first);
      entry.last_entry = kFirstDynamicYear + static_cast<int>(last);
      entry.years.assign(rules.begin() + static_cast<ptrdiff_t>(first),
                         rules.begin() + static_cast<ptrdiff_t>(last) + 1);
    }
  }
  // The display text names the places of the zone, as many as fit a readable line.
  entry.display = OffsetLabel(entry.tzi.Bias);
  size_t shown = 0;
  for (const std::u16string& city : cities) {
    // The cities arrive sorted, so seven or more show the first six followed by ", ...".
    if (shown == 6) {
      entry.display += u", ...";
      break;
    }
    if (shown > 0) entry.display += u", ";
    entry.display += city;
    ++shown;
  }
  // A key with no city shows its own name, or the spelled-out name for UTC.
  if (shown == 0) entry.display += key_name == u"UTC" ? u"Coordinated Universal Time" : key_name;
  return entry;
}

}  // namespace

// Built once under call_once, so concurrent first callers wait for a single build. The vector is
// never deleted, so the returned reference stays valid for the rest of the process.
const std::vector<WindowsZone>& WindowsZones() {
  static std::once_flag once;
  static std::vector<WindowsZone>* zones = nullptr;
  std::call_once(once, [] {
    auto* built = new std::vector<WindowsZone>();
    std::map<std::u16string, std::vector<std::u16string>> cities_of_key;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::StringEnumeration> ids(icu::TimeZone::createTimeZoneIDEnumeration(
        UCAL_ZONE_TYPE_CANONICAL, nullptr, nullptr, status));
    if (U_SUCCESS(status) && ids != nullptr) {
      while (const icu::UnicodeString* id = ids->snext(status)) {
        if (U_FAILURE(status)) break;
        icu::UnicodeString windows_id;
        UErrorCode mapping = U_ZERO_ERROR;
        icu::TimeZone::getWindowsID(*id, windows_id, mapping);
        if (U_FAILURE(mapping) || windows_id.isEmpty()) continue;
        std::string name;
        id->toUTF8String(name);
        // operator[] creates the key's list before the city check, so a key is kept even when none
        // of its zones names a city; zones without a key are skipped above.
        std::vector<std::u16string>& cities = cities_of_key[ToU16(windows_id)];
        std::u16string city = CityOf(name);
        if (!city.empty()) cities.push_back(city);
      }
    }
    int current_year = CurrentYear();
    // The map gives each key exactly one entry.
    for (auto& [key_name, cities] : cities_of_key) {
      std::sort(cities.begin(), cities.end());
      built->push_back(MakeWindowsZone(key_name, cities, current_year));
    }
    // The final order uses the platform's case folding rather than the map's plain unit order.
    std::sort(built->begin(), built->end(), [](const WindowsZone& a, const WindowsZone& b) {
      return FoldCase(a.key_name) < FoldCase(b.key_name);
    });
    zones = built;
  });
  return *zones;
}

}  // namespace tovrel::platform::zones
