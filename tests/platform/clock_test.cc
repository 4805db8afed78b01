// The clock: file times, calendar fields, and local time across zones and daylight-saving
// changes.
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace tovrel::testing {
#include "support/saved_time_zone.h"

namespace {

constexpr int64_t kTicksPerMinute = 600000000ll;

uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FromTicks(uint64_t ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

uint64_t TicksOf(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second = 0) {
  SYSTEMTIME fields{year, month, 0, day, hour, minute, second, 0};
  FILETIME time{};
  EXPECT_TRUE(SystemTimeToFileTime(&fields, &time));
  return Ticks(time);
}

TEST(ClockTest, CalendarFieldsAndFileTimes) {
  struct Row {
    SYSTEMTIME fields;
    uint64_t ticks;
  };
  const Row rows[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},  // a Monday
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},
      {{2024, 12, 2, 31, 23, 59, 59, 999}, 133801631999990000ull},
      {{30827, 12, 5, 31, 23, 59, 59, 999}, 0x7FFF35F4F06C58F0ull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fields.wYear);
    FILETIME time{};
    ASSERT_TRUE(SystemTimeToFileTime(&row.fields, &time));
    EXPECT_EQ(Ticks(time), row.ticks);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&time, &back));
    EXPECT_EQ(back.wYear, row.fields.wYear);
    EXPECT_EQ(back.wMonth, row.fields.wMonth);
    EXPECT_EQ(back.wDay, row.fields.wDay);
    EXPECT_EQ(back.wDayOfWeek, row.fields.wDayOfWeek);
    EXPECT_EQ(back.wHour, row.fields.wHour);
    EXPECT_EQ(back.wMinute, row.fields.wMinute);
    EXPECT_EQ(back.wSecond, row.fields.wSecond);
    EXPECT_EQ(back.wMilliseconds, row.fields.wMilliseconds);
  }

  const SYSTEMTIME invalid[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {30828, 1, 0, 1, 0, 0, 0, 0},   {2024, 13, 0, 1, 0, 0, 0, 0},
      {2024, 0, 0, 1, 0, 0, 0, 0},   {2023, 2, 0, 29, 0, 0, 0, 0},   {2024, 4, 0, 31, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},   {2024, 1, 0, 1, 24, 0, 0, 0},   {2024, 1, 0, 1, 0, 60, 0, 0},
      {2024, 1, 0, 1, 0, 0, 60, 0},  {2024, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const SYSTEMTIME& fields : invalid) {
    FILETIME time{7, 7};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&fields, &time));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  SYSTEMTIME leap{2024, 2, 0, 29, 0, 0, 0, 0};
  FILETIME time{};
  EXPECT_TRUE(SystemTimeToFileTime(&leap, &time));
  FILETIME too_big = FromTicks(0x8000000000000000ull);
  SYSTEMTIME fields{};
  EXPECT_FALSE(FileTimeToSystemTime(&too_big, &fields));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ClockTest, SystemTimeIsNow) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  auto expected = static_cast<uint64_t>(116444736000000000ll + time(nullptr) * 10000000ll);
  EXPECT_LT(Ticks(now) > expected ? Ticks(now) - expected : expected - Ticks(now),
            20000000ull);  // two seconds
  SYSTEMTIME fields{};
  GetSystemTime(&fields);
  FILETIME again{};
  ASSERT_TRUE(SystemTimeToFileTime(&fields, &again));
  // The calendar fields stop at milliseconds, so `again` may lie a little before `now`.
  EXPECT_LT(Ticks(again) > Ticks(now) ? Ticks(again) - Ticks(now) : Ticks(now) - Ticks(again),
            20000000ull);
}

class LocalTimeTest : public ::testing::Test {
 protected:
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  test_support::SavedTimeZone saved_time_zone_;
};

TEST_F(LocalTimeTest, OffsetsEastWestHalfHoursAndAcrossChanges) {
  struct Row {
    const char* zone;
    uint64_t utc;
    int offset_minutes;
    bool repeated;  // a local time that occurs twice: it need not convert back to this moment
  };
  const Row rows[] = {
      {"UTC", TicksOf(2024, 6, 1, 12, 0), 0, false},
      {"Asia/Kolkata", TicksOf(2024, 6, 1, 12, 0), 330, false},
      {"Asia/Kathmandu", TicksOf(2024, 1, 1, 0, 0), 345, false},
      {"America/St_Johns", TicksOf(2024, 1, 15, 12, 0), -210, false},
      {"America/St_Johns", TicksOf(2024, 7, 15, 12, 0), -150, false},
      {"Australia/Lord_Howe", TicksOf(2024, 1, 15, 12, 0), 660, false},
      {"Australia/Lord_Howe", TicksOf(2024, 7, 15, 12, 0), 630, false},
      // New York: clocks go forward at 07:00 UTC on 2024-03-10, back at 06:00 UTC on 11-03
      // (so 01:00 to 02:00 local happens twice).
      {"America/New_York", TicksOf(2024, 3, 10, 6, 59, 59), -300, false},
      {"America/New_York", TicksOf(2024, 3, 10, 7, 0), -240, false},
      {"America/New_York", TicksOf(2024, 11, 3, 4, 59, 59), -240, false},
      {"America/New_York", TicksOf(2024, 11, 3, 5, 59, 59), -240, true},
      {"America/New_York", TicksOf(2024, 11, 3, 6, 0), -300, true},
      {"America/New_York", TicksOf(2024, 11, 3, 7, 0), -300, false},
      // Berlin: forward at 01:00 UTC on 2024-03-31, back at 01:00 UTC on 10-27.
      {"Europe/Berlin", TicksOf(2024, 3, 31, 0, 59, 59), 60, false},
      {"Europe/Berlin", TicksOf(2024, 3, 31, 1, 0), 120, false},
      {"Europe/Berlin", TicksOf(2024, 10, 26, 23, 59, 59), 120, false},
      {"Europe/Berlin", TicksOf(2024, 10, 27, 0, 59, 59), 120, true},
      {"Europe/Berlin", TicksOf(2024, 10, 27, 1, 0, 0), 60, true},
      {"Europe/Berlin", TicksOf(2024, 10, 27, 2, 0, 0), 60, false},
      {"Europe/Berlin", TicksOf(2024, 12, 24, 18, 0), 60, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + std::to_string(row.offset_minutes));
    UseZone(row.zone);
    FILETIME utc = FromTicks(row.utc);
    FILETIME local{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(static_cast<int64_t>(Ticks(local) - row.utc), row.offset_minutes * kTicksPerMinute);
    FILETIME back{};
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    if (!row.repeated) {
      EXPECT_EQ(Ticks(back), row.utc);
    } else {
      // One of the two moments with that local time: the other is an hour later when this
      // is the first (daylight) one, an hour earlier when it is the second.
      int64_t other = row.offset_minutes == 60 || row.offset_minutes == -300 ? -60 : 60;
      EXPECT_TRUE(Ticks(back) == row.utc || Ticks(back) == row.utc + other * kTicksPerMinute);
    }
  }
}

TEST_F(LocalTimeTest, SkippedAndRepeatedLocalTimes) {
  UseZone("America/New_York");
  // 02:30 on 2024-03-10 never happened; it is read with the offset from before the change.
  FILETIME skipped = FromTicks(TicksOf(2024, 3, 10, 2, 30));
  FILETIME utc{};
  ASSERT_TRUE(LocalFileTimeToFileTime(&skipped, &utc));
  EXPECT_EQ(Ticks(utc), TicksOf(2024, 3, 10, 7, 30));

  // 01:30 on 2024-11-03 happened twice: at 05:30 UTC (EDT) and 06:30 UTC (EST). The offset in
  // force now is taken when it is one of the two, so that now converts back to now.
  FILETIME repeated = FromTicks(TicksOf(2024, 11, 3, 1, 30));
  ASSERT_TRUE(LocalFileTimeToFileTime(&repeated, &utc));
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  FILETIME local_now{};
  ASSERT_TRUE(FileTimeToLocalFileTime(&now, &local_now));
  int64_t current = static_cast<int64_t>(Ticks(local_now) - Ticks(now));
  uint64_t expected =
      current == -300 * kTicksPerMinute ? TicksOf(2024, 11, 3, 6, 30) : TicksOf(2024, 11, 3, 5, 30);
  EXPECT_EQ(Ticks(utc), expected);
}

// The trace log's offset: local now as a file time against the same converted back.
TEST_F(LocalTimeTest, LocalTimeAgreesWithTheZone) {
  const struct {
    const char* zone;
    int offset_minutes;  // zones without daylight saving, so the answer is fixed
  } zones[] = {{"Asia/Kolkata", 330}, {"America/Regina", -360}, {"UTC", 0}, {"Asia/Tokyo", 540}};
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.zone);
    // Only the variable changes: the clock calls take up the new zone themselves.
    setenv("TZ", zone.zone, 1);
    SYSTEMTIME local{};
    GetLocalTime(&local);
    FILETIME local_file{};
    ASSERT_TRUE(SystemTimeToFileTime(&local, &local_file));
    FILETIME utc{};
    ASSERT_TRUE(LocalFileTimeToFileTime(&local_file, &utc));
    EXPECT_EQ(static_cast<int64_t>(Ticks(local_file) - Ticks(utc)),
              zone.offset_minutes * kTicksPerMinute);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    EXPECT_LT(Ticks(now) - Ticks(utc), 20000000ull);
  }
}

}  // namespace
}  // namespace tovrel::testing
