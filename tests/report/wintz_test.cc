// Time-zone identification: fingerprints, time-zone definitions, the registry reader, the
// table loading and the lookups.
#include "report/wintz.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/holders.h"
#include "support/system_time.h"
#include "support/trace_log_folder.h"
#include "support/wide_text.h"

namespace {

using Tzi = WinTZ::Tzi;

using test_support::Date;

// Builds a Tzi from two SYSTEMTIMEs. Each transition's year field is copied from that SYSTEMTIME's
// wYear, and standard_bias stays zero from the value-initialisation, so every fixture below has a
// standard bias of 0.
Tzi MakeTzi(int32_t bias, int32_t daylight_bias, SYSTEMTIME standard, SYSTEMTIME daylight) {
  Tzi tzi{};
  tzi.bias = bias;
  tzi.daylight_bias = daylight_bias;
  tzi.standard_date = standard;
  tzi.standard_year = standard.wYear;
  tzi.daylight_date = daylight;
  tzi.daylight_year = daylight.wYear;
  return tzi;
}

// Repacks a Tzi into the 44-byte registry TZI record. The two year fields have no place in it, so
// they are lost.
REG_TZI_FORMAT Record(const Tzi& tzi) {
  REG_TZI_FORMAT record{};
  record.Bias = tzi.bias;
  record.StandardBias = tzi.standard_bias;
  record.DaylightBias = tzi.daylight_bias;
  record.StandardDate = tzi.standard_date;
  record.DaylightDate = tzi.daylight_date;
  return record;
}

// The Date arguments run year, month, day of week, day, hour, as the string test further down
// shows. A year of 0 marks a recurring rule whose day is a week of the month, with 5 as the last.
// So kPacific returns to standard time on the first Sunday of November at 02:00.
const Tzi kPacific = MakeTzi(480, -60, Date(0, 11, 0, 1, 2), Date(0, 3, 0, 2, 2));
const Tzi kPacific2006 = MakeTzi(480, -60, Date(0, 10, 0, 5, 2), Date(0, 4, 0, 1, 2));
const Tzi kCentralEurope = MakeTzi(-60, -60, Date(0, 10, 0, 5, 3), Date(0, 3, 0, 5, 2));
// All-zero transition dates and a daylight bias of 0 describe a zone without daylight saving.
// kIndia and kArab differ only in their bias of -330 and -180 minutes.
const Tzi kIndia = MakeTzi(-330, 0, Date(0, 0, 0, 0, 0), Date(0, 0, 0, 0, 0));
const Tzi kArab = MakeTzi(-180, 0, Date(0, 0, 0, 0, 0), Date(0, 0, 0, 0, 0));
const Tzi kEastern = MakeTzi(300, -60, Date(0, 11, 0, 1, 2), Date(0, 3, 0, 2, 2));

// Formats one fingerprint into a buffer of exactly kHexStringLength characters. Each WCHAR is then
// narrowed into a char, which keeps the hexadecimal digits intact.
std::string Hex(const Tzi& tzi, bool relative) {
  WCHAR buffer[WinTZ::kHexStringLength];
  EXPECT_EQ(WinTZ::TZIToHexString(tzi, relative, buffer, std::size(buffer)), S_OK);
  return std::string(buffer, buffer + lstrlenW(buffer));
}

using test_support::NarrowOrNull;

// ---- Fingerprints ---------------------------------------------------------------------------

TEST(TZIToHexString, TheFortyEightBytesInUpperCaseHexadecimal) {
  EXPECT_EQ(Hex(kPacific, false),
            "E001000000000000C4FFFFFF000000000B000000010002000000000000000000"
            "00000300000002000200000000000000");
  // The relative form drops the hours.
  EXPECT_EQ(Hex(kPacific, true),
            "E001000000000000C4FFFFFF000000000B000000010000000000000000000000"
            "00000300000002000000000000000000");
  // A buffer one element short is refused even though the 96 digits would fit, so kHexStringLength
  // counts the terminator.
  WCHAR small[WinTZ::kHexStringLength - 1];
  EXPECT_EQ(WinTZ::TZIToHexString(kPacific, false, small, std::size(small)), E_INVALIDARG);
  // A null buffer is refused even with a claimed capacity of 97 characters.
  EXPECT_EQ(WinTZ::TZIToHexString(kPacific, false, nullptr, 97), E_INVALIDARG);
}

// Pairs rules that describe transitions in different ways and checks when the exact and the
// relative fingerprints treat them as equal. Real differences in month, bias or week change both
// forms.
TEST(TZIToHexString, EqualRulesStatedDifferentlyShareTheRelativeForm) {
  Tzi later_hour = kPacific;
  later_hour.standard_date.wHour = 3;
  later_hour.daylight_date.wHour = 1;
  Tzi fourth_week = kCentralEurope;
  fourth_week.standard_date.wDay = 4;
  // The 2026 dates of the Pacific rule, as calendar dates.
  Tzi absolute = MakeTzi(480, -60, Date(2026, 11, 0, 1, 2), Date(2026, 3, 0, 8, 2));
  Tzi no_daylight_with_bias = kIndia;
  no_daylight_with_bias.daylight_bias = -60;
  Tzi other_month = kPacific;
  other_month.daylight_date.wMonth = 4;
  Tzi other_bias = kPacific;
  other_bias.bias = 300;
  Tzi third_week = kCentralEurope;
  third_week.standard_date.wDay = 3;

  // same_exact and same_relative give the expected equality of each pair's fingerprints. The India
  // pair is equal in both forms, so a daylight bias is ignored when a zone has no daylight dates.
  struct Case {
    const char* name;
    Tzi a;
    Tzi b;
    bool same_exact;
    bool same_relative;
  } cases[] = {
      {"transition hour", kPacific, later_hour, false, true},
      {"fourth against last week", kCentralEurope, fourth_week, false, true},
      {"calendar against recurring dates", kPacific, absolute, false, true},
      {"daylight bias without daylight saving", kIndia, no_daylight_with_bias, true, true},
      {"another month", kPacific, other_month, false, false},
      {"another bias", kPacific, other_bias, false, false},
      {"third against last week", kCentralEurope, third_week, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.a, false) == Hex(c.b, false), c.same_exact) << c.name;
    EXPECT_EQ(Hex(c.a, true) == Hex(c.b, true), c.same_relative) << c.name;
  }
}

// A calendar date becomes the week of its month, counted as (day - 1) / 7 + 1, and its weekday is
// filled in. For example, 31 March 2026 gives (31 - 1) / 7 + 1 = 5 and Tuesday (2).
TEST(ConvertAbsoluteToRelativeSystemtime, CalendarDatesBecomeWeeksOfTheMonth) {
  struct Case {
    SYSTEMTIME date;
    HRESULT result;
    int day_of_week;
    int week;
  } cases[] = {
      {Date(2026, 3, 3, 1, 2), S_OK, 0, 1},  // the weekday is filled in: 1 March 2026, Sunday
      {Date(2026, 3, 0, 7, 2), S_OK, 6, 1},
      {Date(2026, 3, 0, 8, 2), S_OK, 0, 2},
      {Date(2026, 3, 0, 15, 2), S_OK, 0, 3},
      {Date(2026, 3, 0, 21, 2), S_OK, 6, 3},
      {Date(2026, 3, 0, 22, 2), S_OK, 0, 4},
      {Date(2026, 3, 0, 28, 2), S_OK, 6, 4},
      {Date(2026, 3, 0, 29, 2), S_OK, 0, 5},
      {Date(2026, 3, 0, 31, 2), S_OK, 2, 5},
      {Date(0, 3, 0, 2, 2), S_OK, 0, 2},  // already recurring
      {Date(2026, 13, 0, 1, 2), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), 0, 1},
      {Date(2026, 2, 0, 30, 2), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), 0, 30},
  };
  // For a refused date the rows expect the checked fields to stay as given, such as 30 in wDay for
  // 30 February. The hour is kept in every case.
  for (const Case& c : cases) {
    SYSTEMTIME date = c.date;
    EXPECT_EQ(ConvertAbsoluteToRelativeSystemtime(&date), c.result) << c.date.wDay;
    if (c.result == S_OK) {
      // Only a successful conversion must clear the year, turning the date into a recurring rule.
      EXPECT_EQ(date.wYear, 0);
    }
    EXPECT_EQ(date.wDayOfWeek, c.day_of_week) << c.date.wDay;
    EXPECT_EQ(date.wDay, c.week) << c.date.wDay;
    EXPECT_EQ(date.wHour, 2);
  }
  // Day 22 to 28 is week 4 here, and the relative fingerprint counts it as the last.
  Tzi fourth = MakeTzi(0, -60, Date(2026, 10, 0, 25, 3), Date(2026, 3, 0, 29, 2));
  Tzi last = MakeTzi(0, -60, Date(0, 10, 0, 5, 3), Date(0, 3, 0, 5, 2));
  EXPECT_EQ(Hex(fourth, true), Hex(last, true));
  // A null pointer gives E_INVALIDARG, unlike the ERROR_INVALID_PARAMETER that the rows expect for
  // impossible dates.
  EXPECT_EQ(ConvertAbsoluteToRelativeSystemtime(nullptr), E_INVALIDARG);
}

TEST(DescriptiveStrings, TextsForTraceLines) {
  // Reset empties the holder before it receives the second string.
  ScopedCoMem<WCHAR> text;
  // The sixth Date argument is the minute, shown as :30. The recurring rules of kPacific print
  // below with year 0000 and their week number in the day position.
  ASSERT_EQ(SYSTEMTIMEToString(Date(2026, 3, 0, 8, 2, 30), text.Receive()), S_OK);
  EXPECT_EQ(NarrowOrNull(text.Get()), "2026-03-08T02:30:00.000 DayOfWeek(00)");
  text.Reset();
  ASSERT_EQ(WinTZ::GetTZIDescriptiveString(kPacific, text.Receive()), S_OK);
  EXPECT_EQ(NarrowOrNull(text.Get()),
            "bias/standard bias/daylight bias (480/0/-60).  Standard/daylight year (0/0).  "
            "Standard/daylight time: (0000-11-01T02:00:00.000 DayOfWeek(00)/"
            "0000-03-02T02:00:00.000 DayOfWeek(00)).");
}

// ---- Time-zone definitions ------------------------------------------------------------------

TEST(TZDefinition, WrittenLittleEndianAndReadBack) {
  // The 2006 rule comes first because the rules' years count up from the given first year, making
  // it 2006 and the current rule 2007.
  REG_TZI_FORMAT records[] = {Record(kPacific2006), Record(kPacific)};
  ScopedArray<BYTE> bytes;
  uint32_t size = 0;
  ASSERT_EQ(WinTZ::ConvertRegTZIArrayToTZDefinitionByteArray(records, sizeof(records), 2006, u"PST",
                                                             bytes.Receive(), &size),
            S_OK);
  // The expected size is a 10-byte header, two bytes for each of the three name characters, and 66
  // bytes for each of the two rules: 10 + 6 + 132 = 148.
  ASSERT_EQ(size, 10u + 2 * 3 + 2 * 66);
  const BYTE* b = bytes.Get();
  const BYTE header[] = {0x02, 0x01, 12, 0, 0x02, 0, 3, 0, 'P', 0, 'S', 0, 'T', 0, 2, 0};
  EXPECT_EQ(memcmp(b, header, sizeof(header)), 0);
  // The first rule starts right after the name, at 10 + 2 × 3 = 16.
  const BYTE* rule = b + 16;
  const BYTE rule_head[] = {0x02, 0x01, 0x3E, 0x00, 0, 0, 0xD6, 0x07};  // year 2006
  EXPECT_EQ(memcmp(rule, rule_head, sizeof(rule_head)), 0);
  // Bytes 8 to 21 of a rule are zero, and the 44-byte registry record follows at offset 22,
  // filling out the rule's 66 bytes.
  for (int i = 8; i < 22; ++i) EXPECT_EQ(rule[i], 0) << i;
  EXPECT_EQ(memcmp(rule + 22, &records[0], sizeof(REG_TZI_FORMAT)), 0);
  EXPECT_EQ(rule[66 + 6], 0xD7);  // 2007

  ScopedCoMem<WCHAR> name;
  uint16_t count = 0;
  const BYTE* first = nullptr;
  // The returned rule pointer points into the same buffer, at its first rule.
  ASSERT_EQ(WinTZ::ParseTzdefByteArray(b, size, name.Receive(), &count, &first), S_OK);
  EXPECT_EQ(NarrowOrNull(name.Get()), "PST");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(first, rule);
  Tzi tzi;
  // Filling the Tzi with 0xCC first means any byte that ConvertTZRuleToTzi leaves unwritten breaks
  // the memcmp against kPacific.
  memset(&tzi, 0xCC, sizeof(tzi));
  ASSERT_EQ(WinTZ::ConvertTZRuleToTzi(first + 66, &tzi), S_OK);
  EXPECT_EQ(memcmp(&tzi, &kPacific, sizeof(tzi)), 0);  // the rule's year is not carried over
}

// The parser must refuse buffers too short for the header, the name or a whole rule, and on
// refusal leave every output empty.
TEST(TZDefinition, ShortOrOddBytesAreRefused) {
  REG_TZI_FORMAT record = Record(kPacific);
  ScopedArray<BYTE> bytes;
  uint32_t size = 0;
  ASSERT_EQ(WinTZ::ConvertRegTZIArrayToTZDefinitionByteArray(
                &record, sizeof(record), 0, u"Pacific Standard Time", bytes.Receive(), &size),
            S_OK);
  // With a 21-character name, header and name take 10 + 42 = 52 bytes, and the single rule brings
  // the total to 118.
  ASSERT_EQ(size, 10u + 2 * 21 + 66);
  EXPECT_EQ(bytes[16 + 2 * 21 + 6], 0);  // year 0 for a zone without year-by-year rules

  struct Case {
    uint32_t size;
    HRESULT result;
  } cases[] = {
      {0, E_UNEXPECTED},       {9, E_UNEXPECTED}, {10, E_UNEXPECTED}, {51, E_UNEXPECTED},
      {52 + 65, E_UNEXPECTED}, {52 + 66, S_OK},   {size + 5, S_OK},
  };
  // The copy is padded with zeros so that the size + 5 case reads bytes that belong to the vector.
  std::vector<BYTE> copy(bytes.Get(), bytes.Get() + size);
  copy.resize(size + 5, 0);
  for (const Case& c : cases) {
    ScopedCoMem<WCHAR> name;
    // count and first start non-empty so that a refusal is seen to reset them to 0 and null.
    uint16_t count = 7;
    const BYTE* first = copy.data();
    EXPECT_EQ(WinTZ::ParseTzdefByteArray(copy.data(), c.size, name.Receive(), &count, &first),
              c.result)
        << c.size;
    if (c.result != S_OK) {
      EXPECT_EQ(name.Get(), nullptr);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(first, nullptr);
    }
  }

  // A name cut short by a NUL, and an empty one.
  const BYTE with_nul[] = {2, 1, 0, 0, 2, 0, 3, 0, 'A', 0, 0, 0, 'B', 0, 0, 0};
  ScopedCoMem<WCHAR> name;
  uint16_t count = 0;
  const BYTE* first = nullptr;
  ASSERT_EQ(WinTZ::ParseTzdefByteArray(with_nul, sizeof(with_nul), name.Receive(), &count, &first),
            S_OK);
  EXPECT_EQ(NarrowOrNull(name.Get()), "A");
  // The test expects a count of 0 here even though the name stops early at its NUL.
  EXPECT_EQ(count, 0);
  const BYTE empty[] = {2, 1, 0, 0, 2, 0, 0, 0, 0, 0};
  name.Reset();
  // An empty name still yields an allocated empty string, not a null one.
  ASSERT_EQ(WinTZ::ParseTzdefByteArray(empty, sizeof(empty), name.Receive(), &count, &first), S_OK);
  ASSERT_NE(name.Get(), nullptr);
  EXPECT_EQ(NarrowOrNull(name.Get()), "");

  ByteBufferWriter writer;
  // A negative year is refused. Year 0 leaves the writer at 12 bytes: the 10-byte header and one
  // two-byte character.
  EXPECT_EQ(WinTZ::InitializeTZDef(u"X", -1, &writer), E_INVALIDARG);
  ASSERT_EQ(WinTZ::InitializeTZDef(u"X", 0, &writer), S_OK);  // written, with a warning
  EXPECT_EQ(writer.CurrentOffset(), 12u);
}

// ---- The registry and the tables ------------------------------------------------------------

constexpr WCHAR kZones[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\";

// Private hives with a Time Zones key of the test's own making (which the platform reads in
// place of its derived view), a trace log, and fresh lookup tables.
class WinTZRegistryTest : public tovrel::testing::TraceLogFolder {
 protected:
  // Clearing the tables before and after each test makes every lookup load them from the keys that
  // this test wrote.
  void SetUp() override {
    TraceLogFolder::SetUp();
    WinTZ::ResetTablesForTesting();
  }
  void TearDown() override {
    WinTZ::ResetTablesForTesting();
    TraceLogFolder::TearDown();
  }

  // Builds the path of a zone's key under Time Zones, with an optional subkey such as Dynamic DST.
  static std::u16string KeyOf(const std::u16string& zone, const std::u16string& sub = u"") {
    return std::u16string(kZones) + zone + (sub.empty() ? u"" : u"\\" + sub);
  }

  // Writes the zone's TZI record as REG_BINARY and its display text as REG_SZ.
  void AddZone(const std::u16string& zone, const std::u16string& display, const Tzi& tzi) {
    REG_TZI_FORMAT record = Record(tzi);
    std::vector<BYTE> bytes(sizeof(record));
    memcpy(bytes.data(), &record, sizeof(record));
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, KeyOf(zone).c_str(), u"TZI", REG_BINARY, bytes),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, KeyOf(zone).c_str(), u"Display", REG_SZ,
                  tovrel::testing::WideBytes(display)),
              ERROR_SUCCESS);
  }

  // Writes FirstEntry and LastEntry as DWORDs, then one REG_BINARY value per rule, named by its
  // decimal year counting up from first. A rules list shorter than the span leaves later years
  // without a value, and last may be below first; the damage cases rely on both.
  void AddYears(const std::u16string& zone, DWORD first, DWORD last,
                const std::vector<Tzi>& rules) {
    std::u16string key = KeyOf(zone, u"Dynamic DST");
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, key.c_str(), u"FirstEntry", first), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, key.c_str(), u"LastEntry", last), ERROR_SUCCESS);
    for (size_t i = 0; i < rules.size(); ++i) {
      REG_TZI_FORMAT record = Record(rules[i]);
      std::vector<BYTE> bytes(sizeof(record));
      memcpy(bytes.data(), &record, sizeof(record));
      std::string year = std::to_string(first + i);
      ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, key.c_str(),
                    std::u16string(year.begin(), year.end()).c_str(), REG_BINARY, bytes),
                ERROR_SUCCESS);
    }
  }

  // NarrowOrNull gives "(null)" when no ID comes back, which is what the S_FALSE cases compare
  // against.
  HRESULT Lookup(const Tzi& tzi, std::string* olson_id) {
    ScopedCoMem<WCHAR> found;
    HRESULT hr = WinTZ::TryGetOlsonIDFromTzi(tzi, found.Receive());
    *olson_id = NarrowOrNull(found.Get());
    return hr;
  }
};

TEST_F(WinTZRegistryTest, TryGetTZIReadsAZoneAndItsYears) {
  AddZone(u"Pacific Standard Time", u"(UTC-08:00) Pacific Time (US & Canada)", kPacific);
  AddYears(u"Pacific Standard Time", 2006, 2007, {kPacific2006, kPacific});
  ScopedCoMem<WCHAR> display;
  Tzi tzi;
  ScopedArray<BYTE> bytes;
  uint32_t size = 0;
  ASSERT_EQ(
      WinTZ::TryGetTZI(u"Pacific Standard Time", display.Receive(), &tzi, bytes.Receive(), &size),
      S_OK);
  EXPECT_EQ(NarrowOrNull(display.Get()), "(UTC-08:00) Pacific Time (US & Canada)");
  // The returned Tzi is the zone's own TZI value, while the year rules arrive separately as
  // time-zone definition bytes.
  EXPECT_EQ(memcmp(&tzi, &kPacific, sizeof(tzi)), 0);
  ScopedCoMem<WCHAR> name;
  uint16_t count = 0;
  const BYTE* rule = nullptr;
  ASSERT_EQ(WinTZ::ParseTzdefByteArray(bytes.Get(), size, name.Receive(), &count, &rule), S_OK);
  EXPECT_EQ(NarrowOrNull(name.Get()), "Pacific Standard Time");
  ASSERT_EQ(count, 2);
  // The first rule's year, read as a little-endian 16-bit value, is 2006.
  EXPECT_EQ(rule[6] | rule[7] << 8, 2006);
  ASSERT_EQ(WinTZ::ConvertTZRuleToTzi(rule, &tzi), S_OK);
  EXPECT_EQ(memcmp(&tzi, &kPacific2006, sizeof(tzi)), 0);

  // A zone without its key.
  display.Reset();
  bytes.Reset();
  // A zone without a key is not an error: S_FALSE, with both allocated outputs left null.
  EXPECT_EQ(
      WinTZ::TryGetTZI(u"Nowhere Standard Time", display.Receive(), &tzi, bytes.Receive(), &size),
      S_FALSE);
  EXPECT_EQ(display.Get(), nullptr);
  EXPECT_EQ(bytes.Get(), nullptr);
}

// Each case rebuilds a healthy Tokyo zone and then damages one value. Every refusal must leave
// display, bytes and size empty.
TEST_F(WinTZRegistryTest, TryGetTZIRefusesValuesOfTheWrongShape) {
  const std::u16string zone = u"Tokyo Standard Time";
  const Tzi tokyo = MakeTzi(-540, 0, Date(0, 0, 0, 0, 0), Date(0, 0, 0, 0, 0));
  struct Case {
    const char* name;
    std::function<void()> damage;
    HRESULT result;
  } cases[] = {
      {"display of 256 characters that fill the buffer",
       [&] {
         // A display of exactly 256 characters leaves no room for a terminator and gives E_FAIL.
         ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, KeyOf(zone).c_str(), u"Display", REG_SZ,
                       tovrel::testing::WideBytes(std::u16string(256, u'x'), false)),
                   ERROR_SUCCESS);
       },
       E_FAIL},
      {"display of 256 characters and a terminator",
       [&] {
         // Adding the terminator makes the value one character longer than the read allows, which
         // gives ERROR_MORE_DATA instead.
         ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, KeyOf(zone).c_str(), u"Display", REG_SZ,
                       tovrel::testing::WideBytes(std::u16string(256, u'x'))),
                   ERROR_SUCCESS);
       },
       HRESULT_FROM_WIN32(ERROR_MORE_DATA)},
      {"TZI longer than 44 bytes",
       [&] {
         // 48 bytes is four more than the 44-byte record, so the read overflows.
         ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, KeyOf(zone).c_str(), u"TZI", REG_BINARY,
                       std::vector<BYTE>(48, 0)),
                   ERROR_SUCCESS);
       },
       HRESULT_FROM_WIN32(ERROR_MORE_DATA)},
      {"LastEntry below FirstEntry", [&] { AddYears(zone, 2011, 2010, {}); }, E_FAIL},
      {"FirstEntry as a string",
       [&] {
         // FirstEntry is overwritten with a string after AddYears wrote it as a DWORD.
         AddYears(zone, 2010, 2010, {tokyo});
         ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, KeyOf(zone, u"Dynamic DST").c_str(), u"FirstEntry",
                       REG_SZ, tovrel::testing::WideBytes(u"2010")),
                   ERROR_SUCCESS);
       },
       E_FAIL},
      {"a year record of 40 bytes",
       [&] {
         // The year range is written without records, and 2010 then gets 40 bytes, four short of a
         // record.
         AddYears(zone, 2010, 2010, {});
         ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, KeyOf(zone, u"Dynamic DST").c_str(), u"2010", REG_BINARY,
                       std::vector<BYTE>(40, 0)),
                   ERROR_SUCCESS);
       },
       E_FAIL},
      {"a missing year record", [&] { AddYears(zone, 2010, 2011, {tokyo}); },
       HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
  };
  // Deleting the whole SOFTWARE tree first removes whatever the previous case damaged.
  for (const Case& c : cases) {
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE");
    AddZone(zone, u"(UTC+09:00) Osaka, Sapporo, Tokyo", tokyo);
    c.damage();
    ScopedCoMem<WCHAR> display;
    Tzi tzi{};
    ScopedArray<BYTE> bytes;
    // size starts at 9 so that the test sees it reset to 0 on failure.
    uint32_t size = 9;
    EXPECT_EQ(WinTZ::TryGetTZI(zone.c_str(), display.Receive(), &tzi, bytes.Receive(), &size),
              c.result)
        << c.name;
    EXPECT_EQ(display.Get(), nullptr) << c.name;
    EXPECT_EQ(bytes.Get(), nullptr) << c.name;
    EXPECT_EQ(size, 0u) << c.name;
  }
}

// Writes seven zones, including one with a broken year range and one that reuses Pacific's display
// text, then matches rules to IDs through the tables loaded from them.
TEST_F(WinTZRegistryTest, LoadTablesSkipsBrokenZonesAndMatchesByFingerprint) {
  AddZone(u"Arab Standard Time", u"(UTC+03:00) Kuwait, Riyadh", kArab);
  AddZone(u"Arabic Standard Time", u"(UTC+03:00) Baghdad", kArab);
  AddZone(u"Pacific Standard Time", u"(UTC-08:00) Pacific Time (US & Canada)", kPacific);
  AddYears(u"Pacific Standard Time", 2006, 2007, {kPacific2006, kPacific});
  AddZone(u"Central Europe Standard Time", u"(UTC+01:00) Belgrade, Budapest", kCentralEurope);
  AddZone(u"India Standard Time", u"(UTC+05:30) Chennai, Kolkata", kIndia);
  // The same display text as Pacific, later in the table.
  AddZone(u"Pacific Standard Time (Mexico)", u"(UTC-08:00) Pacific Time (US & Canada)",
          MakeTzi(480, -60, Date(0, 10, 0, 5, 2), Date(0, 4, 0, 1, 2)));
  AddZone(u"Eastern Standard Time", u"(UTC-05:00) Eastern Time (US & Canada)", kEastern);
  // LastEntry below FirstEntry makes Eastern fail to load, so its rule later finds no ID.
  AddYears(u"Eastern Standard Time", 2007, 2006, {});
  StartTracing();

  Tzi later_hour = kPacific;
  later_hour.standard_date.wHour = 3;
  Tzi fourth_week = kCentralEurope;
  fourth_week.standard_date.wDay = 4;
  Tzi india_with_bias = kIndia;
  india_with_bias.daylight_bias = -60;
  // 29 October and 2 April 2006 fall in weeks 5 and 1, the weeks of kPacific2006. So a
  // year-by-year rule also reaches the fingerprint table.
  Tzi pacific_2006_absolute = MakeTzi(480, -60, Date(2006, 10, 0, 29, 2), Date(2006, 4, 0, 2, 2));
  struct Case {
    const char* name;
    Tzi tzi;
    HRESULT result;
    const char* olson_id;
  } cases[] = {
      {"exact", kPacific, S_OK, "America/Los_Angeles"},
      {"another transition hour", later_hour, S_OK, "America/Los_Angeles"},
      {"the fourth for the last week", fourth_week, S_OK, "Europe/Budapest"},
      {"a daylight bias without daylight saving", india_with_bias, S_OK, "Asia/Calcutta"},
      {"a year-by-year rule as calendar dates", pacific_2006_absolute, S_OK, "America/Los_Angeles"},
      {"a rule shared by two rows: the earlier row", kArab, S_OK, "Asia/Riyadh"},
      {"the rule of a zone that failed to load", kEastern, S_FALSE, "(null)"},
  };
  for (const Case& c : cases) {
    std::string olson_id;
    EXPECT_EQ(Lookup(c.tzi, &olson_id), c.result) << c.name;
    EXPECT_EQ(olson_id, c.olson_id) << c.name;
  }

  std::string log = LogText();
  // Eastern is reported once, when its year range fails to load.
  EXPECT_EQ(Count(log, "Failed to get windows timezone info for Eastern Standard Time"), 1u);
  // The second row with the same display text is reported as a clash, and the first mapping stays.
  EXPECT_EQ(Count(log,
                  "Trying to map windows timezone label (UTC-08:00) Pacific Time (US & Canada) "
                  "to America/Santa_Isabel, but it's already mapped to America/Los_Angeles"),
            1u);
  // Every other row of the table has no key: 105 rows, 7 written.
  EXPECT_EQ(Count(log, "W:Parser tovrel_tests!WinTZ::LoadTables"), 98u);
  // Yakutsk is one of the rows whose zone this test never wrote.
  EXPECT_EQ(Count(log, "Windows timezone info missing for Yakutsk Standard Time"), 1u);
  // The failed Eastern lookup logs its fingerprint's biases.
  EXPECT_EQ(Count(log, "Can't find olson ID for TZI bias/standard bias/daylight bias (300/0/-60)."),
            1u);
  // The tables are filled once.
  EXPECT_EQ(Count(log, "Windows timezone info missing for Yakutsk Standard Time"), 1u);
  // A second LoadTables returns S_OK without logging the missing zones again.
  EXPECT_EQ(WinTZ::LoadTables(), S_OK);
  EXPECT_EQ(Count(LogText(), "Windows timezone info missing for Yakutsk Standard Time"), 1u);
}

// No zones are written here, so key names resolve through the table alone. An unknown name gives
// S_FALSE and one error line.
TEST_F(WinTZRegistryTest, TryGetOlsonIDLooksTheKeyNameUpWithoutRegardToCase) {
  StartTracing();
  struct Case {
    const WCHAR* name;
    HRESULT result;
    const char* olson_id;
  } cases[] = {
      {u"Pacific Standard Time", S_OK, "America/Los_Angeles"},
      {u"pacific STANDARD time", S_OK, "America/Los_Angeles"},
      {u"W. Europe Standard Time", S_OK, "Europe/Berlin"},
      {u"Central Standard Time (Mexico)", S_OK, "America/Mexico_City"},
      {u"UTC", S_OK, "Etc/GMT"},
      {u"Pacifique (heure normale)", S_FALSE, "(null)"},
  };
  for (const Case& c : cases) {
    ScopedCoMem<WCHAR> found;
    EXPECT_EQ(WinTZ::TryGetOlsonID(c.name, found.Receive()), c.result);
    EXPECT_EQ(NarrowOrNull(found.Get()), c.olson_id);
  }
  std::string log = LogText();
  // Only the unknown name logs an error.
  EXPECT_EQ(Count(log, "E:Parser tovrel_tests!WinTZ::TryGetOlsonID"), 1u);
  EXPECT_EQ(Count(log, "Can't find olson ID for windows timezone ID 'Pacifique (heure normale)'"),
            1u);
}

// ---- The current zone, from the system's own zone settings ----------------------------------

class CurrentZoneTest : public WinTZRegistryTest {
 protected:
  // TZ is saved before any case changes it.
  void SetUp() override {
    WinTZRegistryTest::SetUp();
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
  }
  // Restoring or removing TZ and calling tzset puts the process back in its earlier zone for the
  // tests that follow.
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    WinTZRegistryTest::TearDown();
  }

  bool had_tz_ = false;
  std::string old_tz_;
};

// Each case sets TZ and expects the current zone to resolve either through its key name or, for
// Minsk, through the Time Zones key and a fingerprint match.
TEST_F(CurrentZoneTest, RealZonesByKeyNameOrByFingerprint) {
  struct Case {
    const char* tz;
    HRESULT result;
    const char* olson_id;
    bool by_fingerprint;
  } cases[] = {
      {"America/Los_Angeles", S_OK, "America/Los_Angeles", false},
      {"Europe/Amsterdam", S_OK, "Europe/Berlin", false},  // the row of its key name
      {"Asia/Kolkata", S_OK, "Asia/Calcutta", false},
      {"Australia/Adelaide", S_OK, "Australia/Adelaide", false},  // half an hour, southern
      {"Asia/Kathmandu", S_OK, "Asia/Katmandu", false},           // 45 minutes
      {"Asia/Tokyo", S_OK, "Asia/Tokyo", false},                  // no daylight saving
      {"America/Sao_Paulo", S_OK, "America/Sao_Paulo", false},    // southern, no more DST
      {"Australia/Sydney", S_OK, "Australia/Sydney", false},      // southern with DST
      // Belarus Standard Time is no row of the table: UTC+3 without daylight saving is first
      // the rule of Arab Standard Time.
      {"Europe/Minsk", S_OK, "Asia/Riyadh", true},
      {"Not/AZone", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "(null)", false},
  };
  // With the verbose entry lines of this Part's functions (the maps' own stay quiet).
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kTracingKey, u"Parser", 0x1F), ERROR_SUCCESS);
  StartTracing();
  for (const Case& c : cases) {
    // The tables are cleared per case, so whether LoadTables shows up in the log reveals which
    // path that case took.
    WinTZ::ResetTablesForTesting();
    // Only the log written after this offset belongs to the current case.
    size_t before = LogText().size();
    setenv("TZ", c.tz, 1);
    // tzset makes the C library reread TZ before the lookup.
    tzset();
    ScopedCoMem<WCHAR> found;
    EXPECT_EQ(WinTZ::TryGetCurrentOlsonId(found.Receive()), c.result) << c.tz;
    EXPECT_EQ(NarrowOrNull(found.Get()), c.olson_id) << c.tz;
    std::string log = LogText().substr(before);
    ASSERT_NE(log.find("WinTZ::TryGetCurrentOlsonId"), std::string::npos) << c.tz;
    // The Time Zones key is read only when the key name is not in the table.
    EXPECT_EQ(log.find("WinTZ::LoadTables") != std::string::npos, c.by_fingerprint) << c.tz;
    // Only the Minsk case logs the failed key-name lookup for Belarus Standard Time before it
    // falls back.
    EXPECT_EQ(Count(log, "Can't find olson ID for windows timezone ID 'Belarus Standard Time'"),
              c.by_fingerprint ? 1u : 0u)
        << c.tz;
  }
}

}  // namespace
