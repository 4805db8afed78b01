// The system's zone name, a zone's yearly rule in the registry's form, and the catalogue of
// zone key names behind the registry's Time Zones view.
#include "win32/zone_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/system_time.h"
#include "support/temp_files.h"
#include "support/wide_text.h"
#include "win32/wide_path.h"

namespace {

using namespace tovrel::platform::zones;

using test_support::Narrow;

using test_support::Date;

std::string Text(const SYSTEMTIME& t) {
  char text[96];
  snprintf(text, sizeof(text), "%04d-%02d dow %d day %d %02d:%02d:%02d.%03d", t.wYear, t.wMonth,
           t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

// ---- The system's zone name ---------------------------------------------------------------

class DetectZoneNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    folder_ = temp_.path();
    ASSERT_TRUE(std::filesystem::create_directories(folder_ + "/zoneinfo/Europe"));
    Write(folder_ + "/zoneinfo/Europe/Berlin", "TZif2 zone data");
    Write(folder_ + "/zoneinfo/Not_A_Zone", "TZif2 zone data");
    localtime_ = folder_ + "/localtime";
    timezone_ = folder_ + "/timezone";
  }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  DWORD Detect(const char* tz, std::string* name) {
    ZoneSources sources;
    sources.tz = tz;
    sources.localtime_path = localtime_.c_str();
    sources.timezone_path = timezone_.c_str();
    return DetectZoneName(sources, name);
  }

  test_support::TempDir temp_{"tovrel-zones-"};
  std::string folder_;
  std::string localtime_;
  std::string timezone_;
};

TEST_F(DetectZoneNameTest, TzNamesTheZoneInEveryFormTheCLibraryAccepts) {
  struct Case {
    const char* tz;
    DWORD error;
    const char* name;
  } cases[] = {
      {"America/Los_Angeles", ERROR_SUCCESS, "America/Los_Angeles"},
      {":Europe/Paris", ERROR_SUCCESS, "Europe/Paris"},
      {"", ERROR_SUCCESS, "UTC"},
      {":", ERROR_SUCCESS, "UTC"},
      {"/usr/share/zoneinfo/Asia/Tokyo", ERROR_SUCCESS, "Asia/Tokyo"},
      {"/usr/share/zoneinfo/posix/Asia/Kolkata", ERROR_SUCCESS, "Asia/Kolkata"},
      {"right/Europe/Minsk", ERROR_SUCCESS, "Europe/Minsk"},
      // Names of no zone, and texts that are not names at all, are outside input.
      {"Not/AZone", ERROR_FILE_NOT_FOUND, ""},
      {"CET-1CEST,M3.5.0,M10.5.0/3", ERROR_FILE_NOT_FOUND, ""},
      {"/etc/passwd", ERROR_FILE_NOT_FOUND, ""},
      {"../../../../etc/passwd", ERROR_FILE_NOT_FOUND, ""},
      {"/usr/share/zoneinfo/", ERROR_FILE_NOT_FOUND, ""},
      {"Europe/Berlin\nAsia/Tokyo", ERROR_FILE_NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    std::string name = "stale";
    EXPECT_EQ(Detect(c.tz, &name), c.error) << c.tz;
    EXPECT_EQ(name, c.name) << c.tz;
  }
}

TEST_F(DetectZoneNameTest, WithoutTzTheLocaltimeLinkNamesTheZone) {
  ASSERT_EQ(symlink((folder_ + "/zoneinfo/Europe/Berlin").c_str(), localtime_.c_str()), 0);
  std::string name;
  EXPECT_EQ(Detect(nullptr, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Europe/Berlin");
}

TEST_F(DetectZoneNameTest, ABrokenOrForeignLocaltimeNamesNoZone) {
  std::string name;
  // Nothing there at all.
  EXPECT_EQ(Detect(nullptr, &name), ERROR_FILE_NOT_FOUND);
  // A link whose target is gone.
  ASSERT_EQ(symlink((folder_ + "/zoneinfo/Europe/Gone").c_str(), localtime_.c_str()), 0);
  EXPECT_EQ(Detect(nullptr, &name), ERROR_INVALID_DATA);
  // A link outside any zone folder.
  ASSERT_EQ(unlink(localtime_.c_str()), 0);
  ASSERT_EQ(symlink(timezone_.c_str(), localtime_.c_str()), 0);
  Write(timezone_, "Europe/Berlin\n");
  EXPECT_EQ(Detect(nullptr, &name), ERROR_INVALID_DATA);
  // A link to a file of the zone folder whose name the database does not know.
  ASSERT_EQ(unlink(localtime_.c_str()), 0);
  ASSERT_EQ(symlink((folder_ + "/zoneinfo/Not_A_Zone").c_str(), localtime_.c_str()), 0);
  EXPECT_EQ(Detect(nullptr, &name), ERROR_FILE_NOT_FOUND);
  // A copy that is no zone file.
  ASSERT_EQ(unlink(localtime_.c_str()), 0);
  Write(localtime_, "garbage");
  EXPECT_EQ(Detect(nullptr, &name), ERROR_INVALID_DATA);
  Write(localtime_, "");
  EXPECT_EQ(Detect(nullptr, &name), ERROR_INVALID_DATA);
  EXPECT_EQ(name, "");
}

TEST_F(DetectZoneNameTest, ACopiedZoneFileTakesItsNameFromTheTimezoneFile) {
  Write(localtime_, "TZif2 zone data");
  std::string name;
  EXPECT_EQ(Detect(nullptr, &name), ERROR_FILE_NOT_FOUND);  // no timezone file
  Write(timezone_, "Asia/Kolkata\n");
  EXPECT_EQ(Detect(nullptr, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, "Asia/Kolkata");
  Write(timezone_, "Nowhere/Special\n");
  EXPECT_EQ(Detect(nullptr, &name), ERROR_FILE_NOT_FOUND);
}

// ---- A zone's rule for a year -------------------------------------------------------------

TEST(RuleForYear, StatesEachYearAsThePlatformDoes) {
  struct Case {
    const char* zone;
    int year;
    bool daylight;
    LONG bias;
    LONG daylight_bias;
    SYSTEMTIME standard_date;
    SYSTEMTIME daylight_date;
  } cases[] = {
      // Recurring: the second Sunday of March and the first of November, at 2:00.
      {"America/Los_Angeles", 2026, true, 480, -60, Date(0, 11, 0, 1, 2), Date(0, 3, 0, 2, 2)},
      // The last Sunday (week 5), at 3:00 daylight and 2:00 standard time.
      {"Europe/Amsterdam", 2026, true, -60, -60, Date(0, 10, 0, 5, 3), Date(0, 3, 0, 5, 2)},
      // Southern hemisphere, half-hour offset: daylight time starts in October.
      {"Australia/Adelaide", 2026, true, -570, -60, Date(0, 4, 0, 1, 3), Date(0, 10, 0, 1, 2)},
      {"Australia/Sydney", 2026, true, -600, -60, Date(0, 4, 0, 1, 3), Date(0, 10, 0, 1, 2)},
      // No daylight saving: zero dates and daylight bias.
      {"Asia/Kolkata", 2026, false, -330, 0, Date(0, 0, 0, 0, 0), Date(0, 0, 0, 0, 0)},
      {"Asia/Kathmandu", 2026, false, -345, 0, Date(0, 0, 0, 0, 0), Date(0, 0, 0, 0, 0)},
      {"America/Sao_Paulo", 2026, false, 180, 0, Date(0, 0, 0, 0, 0), Date(0, 0, 0, 0, 0)},
      // Before the annual rule of today: the year's own dates.
      {"America/Los_Angeles", 2006, true, 480, -60, Date(2006, 10, 0, 29, 2),
       Date(2006, 4, 0, 2, 2)},
      // "The first Sunday on or after the 2nd" has no week form: calendar dates.
      {"America/Santiago", 2026, true, 240, -60, Date(2026, 4, 0, 5, 0), Date(2026, 9, 0, 6, 0)},
  };
  for (const Case& c : cases) {
    std::unique_ptr<icu::BasicTimeZone> zone = OpenZone(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    REG_TZI_FORMAT rule;
    memset(&rule, 0xCC, sizeof(rule));
    EXPECT_EQ(RuleForYear(*zone, c.year, &rule), c.daylight) << c.zone;
    EXPECT_EQ(rule.Bias, c.bias) << c.zone;
    EXPECT_EQ(rule.StandardBias, 0) << c.zone;
    EXPECT_EQ(rule.DaylightBias, c.daylight_bias) << c.zone;
    EXPECT_EQ(Text(rule.StandardDate), Text(c.standard_date)) << c.zone << " " << c.year;
    EXPECT_EQ(Text(rule.DaylightDate), Text(c.daylight_date)) << c.zone << " " << c.year;
  }
}

TEST(ZoneNames, KeyNamesComeFromTheMapping) {
  struct Case {
    const char* zone;
    const char16_t* key_name;
  } cases[] = {
      {"America/Los_Angeles", u"Pacific Standard Time"},
      {"Europe/Amsterdam", u"W. Europe Standard Time"},
      {"Asia/Kolkata", u"India Standard Time"},
      {"Europe/Minsk", u"Belarus Standard Time"},
      {"UTC", u"UTC"},
      {"Antarctica/Troll", u""},  // a zone the mapping leaves out
  };
  for (const Case& c : cases) {
    std::unique_ptr<icu::BasicTimeZone> zone = OpenZone(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    EXPECT_EQ(Narrow(WindowsKeyName(*zone)), Narrow(c.key_name)) << c.zone;
  }
  EXPECT_EQ(OpenZone("Not/AZone"), nullptr);
  EXPECT_EQ(Narrow(DaylightName(u"Pacific Standard Time")), "Pacific Daylight Time");
  EXPECT_EQ(Narrow(DaylightName(u"UTC+12")), "UTC+12");
}

// ---- The catalogue of the Time Zones view -------------------------------------------------

const WindowsZone* FindZone(std::u16string_view key_name) {
  for (const WindowsZone& zone : WindowsZones()) {
    if (zone.key_name == key_name) return &zone;
  }
  return nullptr;
}

TEST(WindowsZones, OneEntryPerKeyNameSortedWithReadableDistinctDisplays) {
  const std::vector<WindowsZone>& zones = WindowsZones();
  ASSERT_GT(zones.size(), 100u);
  std::set<std::u16string> displays;
  for (size_t i = 0; i < zones.size(); ++i) {
    const WindowsZone& zone = zones[i];
    if (i > 0) {
      EXPECT_LT(tovrel::platform::FoldCase(zones[i - 1].key_name),
                tovrel::platform::FoldCase(zone.key_name));
    }
    EXPECT_LT(zone.display.size(), 256u) << Narrow(zone.key_name);
    EXPECT_TRUE(displays.insert(zone.display).second) << Narrow(zone.display);
    EXPECT_EQ(zone.display.rfind(u"(UTC", 0), 0u) << Narrow(zone.display);
    EXPECT_EQ(zone.standard_name, zone.key_name);
    // The current rule is the rule of the zone the mapping names for the key.
    std::unique_ptr<icu::BasicTimeZone> own = OpenZone(zone.iana_name);
    ASSERT_NE(own, nullptr) << zone.iana_name;
    REG_TZI_FORMAT rule{};
    RecordForYear(*own, CurrentYear(), &rule);
    EXPECT_EQ(memcmp(&rule, &zone.tzi, sizeof(rule)), 0) << zone.iana_name;
    if (!zone.years.empty()) {
      EXPECT_LT(zone.first_entry, zone.last_entry);
      EXPECT_EQ(zone.years.size(), static_cast<size_t>(zone.last_entry - zone.first_entry + 1));
    }
  }
}

TEST(WindowsZones, YearByYearRulesSpanTheYearsTheRuleChanged) {
  const WindowsZone* pacific = FindZone(u"Pacific Standard Time");
  ASSERT_NE(pacific, nullptr);
  EXPECT_EQ(pacific->iana_name, "America/Los_Angeles");
  EXPECT_EQ(Narrow(pacific->display).rfind("(UTC-08:00) ", 0), 0u);
  EXPECT_NE(Narrow(pacific->display).find("Los Angeles"), std::string::npos);
  EXPECT_EQ(Narrow(pacific->daylight_name), "Pacific Daylight Time");
  // The United States moved their changes in 2007.
  ASSERT_EQ(pacific->first_entry, 2006);
  ASSERT_EQ(pacific->last_entry, 2007);
  // Records state each year's rule in the recurring form: the first Sunday of April.
  EXPECT_EQ(Text(pacific->years[0].DaylightDate), Text(Date(0, 4, 0, 1, 2)));
  EXPECT_EQ(Text(pacific->years[0].StandardDate), Text(Date(0, 10, 0, 5, 2)));
  EXPECT_EQ(memcmp(&pacific->years[1], &pacific->tzi, sizeof(REG_TZI_FORMAT)), 0);

  const WindowsZone* belarus = FindZone(u"Belarus Standard Time");
  ASSERT_NE(belarus, nullptr);
  EXPECT_EQ(belarus->first_entry, 2010);  // daylight saving ended after 2010
  EXPECT_EQ(belarus->last_entry, 2011);
  EXPECT_EQ(belarus->tzi.Bias, -180);
  EXPECT_EQ(belarus->tzi.DaylightDate.wMonth, 0);

  const WindowsZone* europe = FindZone(u"W. Europe Standard Time");
  ASSERT_NE(europe, nullptr);
  EXPECT_TRUE(europe->years.empty());  // the same rule since 1996
  EXPECT_EQ(Narrow(europe->display).rfind("(UTC+01:00) Amsterdam, ", 0), 0u);

  const WindowsZone* utc = FindZone(u"UTC");
  ASSERT_NE(utc, nullptr);
  EXPECT_EQ(Narrow(utc->display), "(UTC+00:00) Coordinated Universal Time");
}

}  // namespace
