// GetTimeZoneInformation for a TZ that states the zone's rule in the POSIX syntax instead of
// naming a zone of the database.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <ostream>
#include <string>

#include "platform/platform.h"
#include "support/case_names.h"
#include "support/saved_time_zone.h"

namespace {

// The recurring form of a change: month, weekday (0 Sunday), week of the month (5 the last),
// hour.
struct Change {
  WORD month;
  WORD day_of_week;
  WORD week;
  WORD hour;
};

struct RuleCase {
  const char* name;
  const char* tz;
  LONG bias;
  LONG daylight_bias;
  const char16_t* standard_name;
  const char16_t* daylight_name;
  Change daylight;  // all zero: no daylight saving time
  Change standard;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

const RuleCase kRuleCases[] = {
    {"UnitedStatesEastern",
     "EST5EDT,M3.2.0,M11.1.0",
     300,
     -60,
     u"EST",
     u"EDT",
     {3, 0, 2, 2},
     {11, 0, 1, 2}},
    // ("EST5EDT" alone is a zone of the database, and goes by its key name.)
    {"DaylightWithoutChangesTakesTheUnitedStatesRule",
     "XST5XDT",
     300,
     -60,
     u"XST",
     u"XDT",
     {3, 0, 2, 2},
     {11, 0, 1, 2}},
    {"CentralEuropeLastSundays",
     "CET-1CEST,M3.5.0,M10.5.0/3",
     -60,
     -60,
     u"CET",
     u"CEST",
     {3, 0, 5, 2},
     {10, 0, 5, 3}},
    {"SouthernHemisphere",
     "AEST-10AEDT,M10.1.0,M4.1.0/3",
     -600,
     -60,
     u"AEST",
     u"AEDT",
     {10, 0, 1, 2},
     {4, 0, 1, 3}},
    {"ExplicitDaylightOffset",
     "NZST-12NZDT-13,M9.5.0,M4.1.0/3",
     -720,
     -60,
     u"NZST",
     u"NZDT",
     {9, 0, 5, 2},
     {4, 0, 1, 3}},
    {"HalfHourDaylight",
     "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
     -630,
     -30,
     u"+1030",
     u"+11",
     {10, 0, 1, 2},
     {4, 0, 1, 2}},
    {"QuotedNameAndMinutesNoDaylight", "<+0530>-5:30", -330, 0, u"+0530", u"", {}, {}},
    {"QuotedNegativeName", "<-03>3", 180, 0, u"-03", u"", {}, {}},
    {"PlainNameNoDaylight", "JST-9", -540, 0, u"JST", u"", {}, {}},
};

class TimeZoneRule : public ::testing::TestWithParam<RuleCase> {
 private:
  test_support::SavedTimeZone saved_time_zone_;
};

TEST_P(TimeZoneRule, AnswersFromTheRule) {
  const RuleCase& c = GetParam();
  setenv("TZ", c.tz, 1);
  tzset();
  TIME_ZONE_INFORMATION info;
  DWORD id = GetTimeZoneInformation(&info);

  bool has_daylight = c.daylight.month != 0;
  if (has_daylight) {
    // The C library reads the same rule: whether daylight saving time is in force now.
    time_t now = time(nullptr);
    struct tm local;
    ASSERT_NE(localtime_r(&now, &local), nullptr);
    EXPECT_EQ(id, local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD);
  } else {
    EXPECT_EQ(id, TIME_ZONE_ID_UNKNOWN);
  }
  EXPECT_EQ(info.Bias, c.bias);
  EXPECT_EQ(info.StandardBias, 0);
  EXPECT_EQ(info.DaylightBias, c.daylight_bias);
  EXPECT_EQ(std::u16string(info.StandardName), c.standard_name);
  EXPECT_EQ(std::u16string(info.DaylightName), c.daylight_name);
  struct Expected {
    const char* which;
    const SYSTEMTIME& date;
    Change change;
  } dates[] = {{"daylight", info.DaylightDate, c.daylight},
               {"standard", info.StandardDate, c.standard}};
  for (const Expected& d : dates) {
    SCOPED_TRACE(d.which);
    EXPECT_EQ(d.date.wYear, 0);
    EXPECT_EQ(d.date.wMonth, d.change.month);
    EXPECT_EQ(d.date.wDayOfWeek, d.change.day_of_week);
    EXPECT_EQ(d.date.wDay, d.change.week);
    EXPECT_EQ(d.date.wHour, d.change.hour);
    EXPECT_EQ(d.date.wMinute, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, TimeZoneRule, ::testing::ValuesIn(kRuleCases),
                         test_support::CaseName<RuleCase>);

// What is not a rule this reads stays an unknown zone, as before.
TEST_F(TimeZoneRule, WhatIsNotARuleIsAnUnknownZone) {
  for (const char* tz : {"EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0", "EST5EDT,J60,J300", "E5",
                         "EST5EDT6,M3.2.0,M11.1.0", "<+05>-5<x>,M3.2.0,M11.1.0",
                         "EST5EDT,M3.2.0/25,M11.1.0", "EST5EDT,M3.2.0,M11.1.0junk"}) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    TIME_ZONE_INFORMATION info;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetTimeZoneInformation(&info), TIME_ZONE_ID_INVALID);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
}

}  // namespace
