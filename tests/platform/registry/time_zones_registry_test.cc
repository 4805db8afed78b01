// The machine's Time Zones key through the registry calls, as the component reads it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/registry_test_support.h"

namespace {

// Read under HKEY_LOCAL_MACHINE as a relative path; the private machine hive has no such key, and
// the last check shows that none of the answers below end up in its file.
constexpr WCHAR kTimeZones[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";

class TimeZonesKey : public tovrel::testing::PrivateHives {};

TEST_F(TimeZonesKey, ZonesOpenAndReadThroughTheRegistryCalls) {
  HKEY zones = nullptr;
  // KEY_READ rather than KEY_QUERY_VALUE, because the enumeration of zones further down uses this
  // same handle.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTimeZones, 0, KEY_READ, &zones), ERROR_SUCCESS);
  HKEY pacific = nullptr;
  ASSERT_EQ(RegOpenKeyExW(zones, u"Pacific Standard Time", 0, KEY_QUERY_VALUE, &pacific),
            ERROR_SUCCESS);

  // The record is the rule the system's time zone reports for the same zone.
  REG_TZI_FORMAT record{};
  // In and out: the buffer's size in bytes goes in, and on success the bytes written come back.
  // The 44 is three 4-byte biases plus two 16-byte SYSTEMTIMEs.
  DWORD size = sizeof(record);
  DWORD type = 0;
  ASSERT_EQ(
      RegQueryValueExW(pacific, u"TZI", nullptr, &type, reinterpret_cast<BYTE*>(&record), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 44u);
  // The old TZ text is copied before setenv, since setenv may overwrite the text that getenv
  // pointed to, and the copy is used to restore it.
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "America/Los_Angeles", 1);
  TIME_ZONE_INFORMATION info{};
  ASSERT_NE(GetTimeZoneInformation(&info), TIME_ZONE_ID_INVALID);
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Reloads the zone from the restored TZ so that later time conversions in this process do not
  // keep Los Angeles.
  tzset();
  EXPECT_EQ(record.Bias, info.Bias);
  EXPECT_EQ(record.DaylightBias, info.DaylightBias);
  EXPECT_EQ(memcmp(&record.StandardDate, &info.StandardDate, sizeof(SYSTEMTIME)), 0);
  EXPECT_EQ(memcmp(&record.DaylightDate, &info.DaylightDate, sizeof(SYSTEMTIME)), 0);

  WCHAR display[256] = {};
  // Reset because the TZI query overwrote size with 44. Here it is the buffer's 512 bytes.
  size = sizeof(display);
  ASSERT_EQ(RegQueryValueExW(pacific, u"Display", nullptr, &type, reinterpret_cast<BYTE*>(display),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // rfind from position 0 is a prefix test: the display text starts with the zone's offset.
  EXPECT_EQ(std::u16string(display).rfind(u"(UTC-08:00) ", 0), 0u);

  // The year-by-year rules, opened relative to the zone's handle.
  HKEY years = nullptr;
  ASSERT_EQ(RegOpenKeyExW(pacific, u"Dynamic DST", 0, KEY_QUERY_VALUE, &years), ERROR_SUCCESS);
  DWORD first = 0;
  size = sizeof(first);
  ASSERT_EQ(RegQueryValueExW(years, u"FirstEntry", nullptr, &type, reinterpret_cast<BYTE*>(&first),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(first, 2006u);
  // No value exists for a year before FirstEntry. A query with no data buffer only checks that the
  // value is there.
  EXPECT_EQ(RegQueryValueExW(years, u"1999", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  WCHAR name[16];
  // Counted in characters. Index 0 is FirstEntry, so it is the first value listed.
  DWORD name_size = std::size(name);
  ASSERT_EQ(RegEnumValueW(years, 0, name, &name_size, nullptr, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"FirstEntry");
  EXPECT_EQ(RegCloseKey(years), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(pacific), ERROR_SUCCESS);

  // The zones, listed in name order; the view cannot be written.
  WCHAR zone[64];
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    // Reset on every round, because each call replaces it with the length of the name it returned.
    DWORD zone_size = std::size(zone);
    LONG status = RegEnumKeyExW(zones, i, zone, &zone_size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, ERROR_SUCCESS);
    names.emplace_back(zone);
  }
  EXPECT_GT(names.size(), 100u);
  EXPECT_NE(std::find(names.begin(), names.end(), u"W. Europe Standard Time"), names.end());
  HKEY writable = nullptr;
  // Write access to the view is refused, and the out handle stays null.
  EXPECT_EQ(RegOpenKeyExW(zones, u"Pacific Standard Time", 0, KEY_SET_VALUE, &writable),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(writable, nullptr);
  EXPECT_EQ(RegOpenKeyExW(zones, u"Nowhere Standard Time", 0, KEY_QUERY_VALUE, &writable),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(zones), ERROR_SUCCESS);

  // Nothing of it was written to the hive file.
  EXPECT_EQ(tovrel::testing::ReadFileText(machine_).find("Time Zones"), std::string::npos);
}

}  // namespace
