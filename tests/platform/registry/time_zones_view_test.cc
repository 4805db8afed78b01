// The registry's Time Zones key as the view derives it, through the view's own interface and
// through the entry-point helpers the registry calls use.
#include "registry/time_zones_view.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/registry_test_support.h"
#include "win32/wide_path.h"
#include "win32/zone_rules.h"

namespace {

namespace tz = tovrel::platform::registry::time_zones;
using tovrel::platform::zones::WindowsZones;

// Builds the component path of the Time Zones key under the machine root, followed by tail. With
// no tail it is the Time Zones key itself.
std::vector<std::u16string> Path(std::initializer_list<std::u16string> tail = {}) {
  std::vector<std::u16string> path{u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion",
                                   u"Time Zones"};
  path.insert(path.end(), tail.begin(), tail.end());
  return path;
}

// Turns REG_SZ data into UTF-16 units: size / 2 units, so 44 bytes give 22 units. The stored
// terminator is kept so the tests can check it.
std::u16string StringOf(const std::vector<BYTE>& data) {
  std::u16string text(data.size() / 2, u'\0');
  memcpy(text.data(), data.data(), text.size() * 2);
  return text;
}

// Reads the first four bytes as a DWORD; callers pass the data of a REG_DWORD.
DWORD DwordOf(const std::vector<BYTE>& data) {
  DWORD value = 0;
  memcpy(&value, data.data(), sizeof(value));
  return value;
}

// Each path component is compared whole and without regard to case. So the parent key is not
// covered, and neither is a sibling whose name only starts with "Time Zones".
TEST(TimeZonesView, CoversTheTimeZonesKeyAndBelowOnly) {
  EXPECT_TRUE(tz::Covers(Path()));
  EXPECT_TRUE(tz::Covers(Path({u"Pacific Standard Time", u"Dynamic DST"})));
  EXPECT_TRUE(tz::Covers(
      {u"software", u"MICROSOFT", u"windows nt", u"currentversion", u"time zones", u"x"}));
  EXPECT_FALSE(tz::Covers({u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion"}));
  EXPECT_FALSE(
      tz::Covers({u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion", u"Time Zones2"}));
}

// Zone and subkey names match in any case. Only zones with year rules have Dynamic DST, and
// nothing exists below it.
TEST(TimeZonesView, KeysExistAsTheCatalogueHasThem) {
  struct Case {
    std::vector<std::u16string> path;
    LONG status;
  } cases[] = {
      {Path(), ERROR_SUCCESS},
      {Path({u"Pacific Standard Time"}), ERROR_SUCCESS},
      {Path({u"pacific standard time"}), ERROR_SUCCESS},
      {Path({u"Pacific Standard Time", u"Dynamic DST"}), ERROR_SUCCESS},
      {Path({u"Pacific Standard Time", u"dynamic dst"}), ERROR_SUCCESS},
      {Path({u"W. Europe Standard Time", u"Dynamic DST"}), ERROR_FILE_NOT_FOUND},  // no changes
      {Path({u"Pacific Standard Time", u"Other"}), ERROR_FILE_NOT_FOUND},
      {Path({u"Pacific Standard Time", u"Dynamic DST", u"2007"}), ERROR_FILE_NOT_FOUND},
      {Path({u"Mid-Atlantic Standard Time"}), ERROR_FILE_NOT_FOUND},  // gone from the mapping
      {{u"SOFTWARE"}, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tz::OpenKey(c.path), c.status) << tovrel::platform::ToUtf8(c.path.back());
  }
}

TEST(TimeZonesView, EnumeratesZonesInNameOrder) {
  std::u16string name;
  size_t count = 0;
  // The view lists subkeys in the catalogue's own order, index for index. The index equal to the
  // catalogue's size is the first past the end.
  for (DWORD i = 0; tz::EnumSubkey(Path(), i, &name) == ERROR_SUCCESS; ++i) {
    EXPECT_EQ(name, WindowsZones()[i].key_name);
    ++count;
  }
  EXPECT_EQ(count, WindowsZones().size());
  EXPECT_EQ(tz::EnumSubkey(Path(), static_cast<DWORD>(count), &name), ERROR_NO_MORE_ITEMS);
  // A zone has exactly one subkey. An unknown zone gives ERROR_FILE_NOT_FOUND rather than
  // ERROR_NO_MORE_ITEMS.
  EXPECT_EQ(tz::EnumSubkey(Path({u"Pacific Standard Time"}), 0, &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"Dynamic DST");
  EXPECT_EQ(tz::EnumSubkey(Path({u"Pacific Standard Time"}), 1, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(tz::EnumSubkey(Path({u"Nowhere"}), 0, &name), ERROR_FILE_NOT_FOUND);
}

TEST(TimeZonesView, ValuesOfAZoneAndItsYears) {
  DWORD type = 0;
  std::vector<BYTE> data;
  const auto zone = Path({u"Pacific Standard Time"});
  ASSERT_EQ(tz::QueryValue(zone, u"TZI", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  ASSERT_EQ(data.size(), 44u);
  REG_TZI_FORMAT tzi;
  memcpy(&tzi, data.data(), sizeof(tzi));
  // The bias is in minutes added to local time to reach UTC: 8 × 60 = 480 for UTC-08:00. Daylight
  // time is 60 minutes less.
  EXPECT_EQ(tzi.Bias, 480);
  EXPECT_EQ(tzi.DaylightBias, -60);
  // In this transition form wDay counts the occurrence of the weekday in the month: March, second
  // week.
  EXPECT_EQ(tzi.DaylightDate.wMonth, 3);
  EXPECT_EQ(tzi.DaylightDate.wDay, 2);

  // Value names match without regard to case, like key names.
  ASSERT_EQ(tz::QueryValue(zone, u"display", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  std::u16string display = StringOf(data);
  ASSERT_FALSE(display.empty());
  // Because the terminator is stored, the data holds 2 × (characters + 1) bytes.
  EXPECT_EQ(display.back(), u'\0');  // stored with its terminator
  EXPECT_EQ(display.rfind(u"(UTC-08:00) ", 0), 0u);
  ASSERT_EQ(tz::QueryValue(zone, u"Std", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(StringOf(data), std::u16string(u"Pacific Standard Time") + u'\0');
  ASSERT_EQ(tz::QueryValue(zone, u"Dlt", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(StringOf(data), std::u16string(u"Pacific Daylight Time") + u'\0');
  EXPECT_EQ(tz::QueryValue(zone, u"MUI_Display", &type, &data), ERROR_FILE_NOT_FOUND);

  const auto years = Path({u"Pacific Standard Time", u"Dynamic DST"});
  ASSERT_EQ(tz::QueryValue(years, u"FirstEntry", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  // FirstEntry and LastEntry bound the years that have a record, here 2006 and 2007, so 2008 has
  // none.
  EXPECT_EQ(DwordOf(data), 2006u);
  ASSERT_EQ(tz::QueryValue(years, u"LastEntry", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(DwordOf(data), 2007u);
  ASSERT_EQ(tz::QueryValue(years, u"2006", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  ASSERT_EQ(data.size(), 44u);
  memcpy(&tzi, data.data(), sizeof(tzi));
  EXPECT_EQ(tzi.DaylightDate.wMonth, 4);  // the first Sunday of April, before 2007
  EXPECT_EQ(tz::QueryValue(years, u"2008", &type, &data), ERROR_FILE_NOT_FOUND);

  std::u16string name;
  // FirstEntry and LastEntry come first and the years follow, so index 2 is 2006. Index 4 is past
  // the end, which makes four values in all.
  ASSERT_EQ(tz::EnumValue(years, 2, &name, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(name, u"2006");
  EXPECT_EQ(tz::EnumValue(years, 4, &name, &type, &data), ERROR_NO_MORE_ITEMS);

  tz::KeyInfo info;
  // max_value_length is the largest data size in bytes: the display text with its terminator, or
  // TZI's 44 if that is larger.
  ASSERT_EQ(tz::QueryInfo(zone, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, 1u);
  EXPECT_EQ(info.values, 4u);
  EXPECT_EQ(info.max_value_length, 2 * (display.size()) > 44 ? 2 * display.size() : 44u);
  // The Time Zones key holds no values of its own, only one subkey per catalogue zone.
  ASSERT_EQ(tz::QueryInfo(Path(), &info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, WindowsZones().size());
  EXPECT_EQ(info.values, 0u);
}

// The registry calls reach the view through these helpers while the machine hive has no Time
// Zones key of its own.
class TimeZonesViewHook : public tovrel::testing::PrivateHives {};

TEST_F(TimeZonesViewHook, AnswersUnderTheMachineRootUntilTheHiveHasItsOwnKey) {
  tovrel::platform::registry::KeyPlace place;
  const WCHAR kPacific[] =
      u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\Pacific Standard Time";
  // Only HKEY_LOCAL_MACHINE paths inside Time Zones are answered. The place's path has six
  // components: five for Time Zones plus the zone. A doubled backslash makes an empty component,
  // which is refused.
  ASSERT_TRUE(tz::Answers(HKEY_LOCAL_MACHINE, kPacific, &place));
  EXPECT_EQ(place.path.size(), 6u);
  EXPECT_FALSE(tz::Answers(HKEY_CURRENT_USER, kPacific, &place));
  EXPECT_FALSE(tz::Answers(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft", &place));
  EXPECT_FALSE(tz::Answers(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Microsoft", &place));

  ASSERT_TRUE(tz::Answers(HKEY_LOCAL_MACHINE, kPacific, &place));
  EXPECT_EQ(tz::CheckOpen(place, KEY_QUERY_VALUE), ERROR_SUCCESS);
  EXPECT_EQ(tz::CheckOpen(place, KEY_SET_VALUE), ERROR_ACCESS_DENIED);
  // The Out helpers check place.access, so it is set here to the access an open handle would hold.
  place.access = KEY_QUERY_VALUE;
  BYTE record[44];
  // One byte short: ERROR_MORE_DATA, with size set to the 44 needed. The retry with that size
  // succeeds.
  DWORD size = sizeof(record) - 1;
  DWORD type = 0;
  EXPECT_EQ(tz::QueryValueOut(place, u"TZI", &type, record, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 44u);
  EXPECT_EQ(tz::QueryValueOut(place, u"TZI", &type, record, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  WCHAR name[8];
  DWORD name_size = 8;
  place.access = KEY_QUERY_VALUE;
  // Listing subkeys needs more than KEY_QUERY_VALUE. With KEY_READ the access passes and the
  // eight-character buffer is too short.
  EXPECT_EQ(tz::EnumSubkeyOut(place, 0, name, &name_size, nullptr, nullptr, nullptr),
            ERROR_ACCESS_DENIED);
  place.access = KEY_READ;
  EXPECT_EQ(tz::EnumSubkeyOut(place, 0, name, &name_size, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);  // "Dynamic DST" needs 12 characters

  // An administrator's own Time Zones key replaces the view.
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE,
                     u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\Mine",
                     u"FirstEntry", 1),
            ERROR_SUCCESS);
  // Once the hive holds anything under Time Zones (here a zone called Mine), the view steps back
  // for every path, Pacific included, and the registry calls read the hive.
  EXPECT_FALSE(tz::Answers(HKEY_LOCAL_MACHINE, kPacific, &place));
}

}  // namespace
