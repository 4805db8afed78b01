// The system's own descriptions: time zone, version, processor, language, version resources.
#include "platform/system_info.h"

#include <cpuid.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_files.h"
#include "support/wide_text.h"

namespace {

using test_support::Narrow;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // Copies the old value into old_, because the pointer getenv returns may not stay valid once
  // setenv changes the same variable. A null value unsets the variable. tzset makes the C
  // library's local-time functions reread TZ; for other variables the call does no harm.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
    tzset();
  }
  // Restores the old value, or removes the variable if there was none, then calls tzset again so
  // later cases do not see this scope's zone. Objects in one scope are destroyed in reverse order,
  // so stacked ScopedEnvs unwind correctly.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }
  // Copying is forbidden, so the old state is restored exactly once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the caller's string must outlive the object; every use here
  // passes a literal.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

int CurrentYear() {
  time_t now = time(nullptr);
  struct tm fields;
  gmtime_r(&now, &fields);
  return fields.tm_year + 1900;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month runs from 1 to 12 and indexes the table one below.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The calendar day of a transition date in `year`: as given, or the week-of-month weekday.
int DayOf(const SYSTEMTIME& date, int year) {
  // A nonzero wYear marks an absolute date whose wDay is the day itself. Zero marks a recurring
  // rule whose wDay is the week of the month, where 5 means the last.
  if (date.wYear != 0) return date.wDay;
  struct tm first = {};
  first.tm_year = year - 1900;
  first.tm_mon = date.wMonth - 1;
  first.tm_mday = 1;
  first.tm_hour = 12;
  // timegm is called only for its side effect: it normalises the fields and fills tm_wday with the
  // weekday of the first of the month.
  timegm(&first);
  // Example: the second Sunday (wDay 2, wDayOfWeek 0) of a month that starts on a Wednesday
  // (tm_wday 3) gives 1 + 4 + 7 = 12. A week-5 rule in a 31-day month starting on Wednesday first
  // gives 33, and the loop steps back to 26.
  int day = 1 + (date.wDayOfWeek - first.tm_wday + 7) % 7 + 7 * (date.wDay - 1);
  while (day > DaysInMonth(year, date.wMonth)) day -= 7;
  return day;
}

// Seconds since 1970 of a local wall time at which UTC = local + bias minutes.
time_t UtcOf(const SYSTEMTIME& date, int year, LONG bias) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = date.wMonth - 1;
  fields.tm_mday = DayOf(date, year);
  fields.tm_hour = date.wHour;
  fields.tm_min = date.wMinute;
  fields.tm_sec = date.wSecond;
  // Example: Los Angeles changes at 2:00 local time with bias 480 minutes, so the change falls at
  // 10:00 UTC.
  return timegm(&fields) + static_cast<time_t>(bias) * 60;
}

bool IsDst(time_t when) {
  struct tm fields;
  localtime_r(&when, &fields);
  // A negative tm_isdst means unknown, so only a positive value counts as daylight time.
  return fields.tm_isdst > 0;
}

// ---- GetTimeZoneInformation ----------------------------------------------------------------

TEST(GetTimeZoneInformation, NamesTheZoneByItsKeyNameWithTheBias) {
  // Each row gives a TZ value and the expected names and biases. The rows cover a colon prefix, an
  // absolute zoneinfo path and an empty value (UTC). The last row is a zone with a two-hour
  // daylight shift.
  struct Case {
    const char* tz;
    const char* standard_name;
    const char* daylight_name;
    LONG bias;
    LONG daylight_bias;
    bool daylight;
  } cases[] = {
      {"America/Los_Angeles", "Pacific Standard Time", "Pacific Daylight Time", 480, -60, true},
      {"Europe/Amsterdam", "W. Europe Standard Time", "W. Europe Daylight Time", -60, -60, true},
      {"Asia/Kolkata", "India Standard Time", "India Daylight Time", -330, 0, false},
      {"Australia/Adelaide", "Cen. Australia Standard Time", "Cen. Australia Daylight Time", -570,
       -60, true},
      {"Asia/Kathmandu", "Nepal Standard Time", "Nepal Daylight Time", -345, 0, false},
      {"America/Santiago", "Pacific SA Standard Time", "Pacific SA Daylight Time", 240, -60, true},
      {"Europe/Minsk", "Belarus Standard Time", "Belarus Daylight Time", -180, 0, false},
      {":Europe/Paris", "Romance Standard Time", "Romance Daylight Time", -60, -60, true},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Tokyo Standard Time", "Tokyo Daylight Time", -540, 0,
       false},
      {"", "UTC", "UTC", 0, 0, false},
      // Outside the mapping: the zone's own name, which no key matches.
      {"Antarctica/Troll", "Antarctica/Troll", "Antarctica/Troll", 0, -120, true},
  };
  for (const Case& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    TIME_ZONE_INFORMATION info;
    // The fill pattern makes any field the call leaves unwritten show up as a mismatch.
    memset(&info, 0xCC, sizeof(info));
    DWORD id = GetTimeZoneInformation(&info);
    ASSERT_NE(id, TIME_ZONE_ID_INVALID) << c.tz;
    EXPECT_EQ(Narrow(info.StandardName), c.standard_name) << c.tz;
    EXPECT_EQ(Narrow(info.DaylightName), c.daylight_name) << c.tz;
    EXPECT_EQ(info.Bias, c.bias) << c.tz;
    EXPECT_EQ(info.StandardBias, 0) << c.tz;
    EXPECT_EQ(info.DaylightBias, c.daylight_bias) << c.tz;
    // A zone without daylight time must report TIME_ZONE_ID_UNKNOWN and leave both change dates
    // all zero.
    if (!c.daylight) {
      EXPECT_EQ(id, TIME_ZONE_ID_UNKNOWN) << c.tz;
      SYSTEMTIME zero{};
      EXPECT_EQ(memcmp(&info.DaylightDate, &zero, sizeof(zero)), 0) << c.tz;
      EXPECT_EQ(memcmp(&info.StandardDate, &zero, sizeof(zero)), 0) << c.tz;
      continue;
    }
    // Standard or daylight time now, as the C library sees it.
    EXPECT_EQ(id, IsDst(time(nullptr)) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD) << c.tz;
  }
}

// The changes the rule states happen when the C library's own zone files say they do.
TEST(GetTimeZoneInformation, TransitionsAgreeWithTheSystemZoneFiles) {
  const int year = CurrentYear();
  for (const char* zone : {"America/Los_Angeles", "Europe/Amsterdam", "Australia/Adelaide",
                           "Australia/Sydney", "America/Santiago", "America/New_York"}) {
    ScopedEnv tz("TZ", zone);
    TIME_ZONE_INFORMATION info{};
    ASSERT_NE(GetTimeZoneInformation(&info), TIME_ZONE_ID_INVALID) << zone;
    // A nonzero month is required before UtcOf and DaysInMonth index by month.
    ASSERT_NE(info.DaylightDate.wMonth, 0) << zone;
    for (const SYSTEMTIME* date : {&info.StandardDate, &info.DaylightDate}) {
      // A recurring date (wYear 0) uses week numbers 1 to 5; an absolute date must belong to this
      // year.
      EXPECT_TRUE(date->wYear == 0 || date->wYear == year) << zone;
      EXPECT_LE(date->wDay, date->wYear == 0 ? 5 : 31) << zone;
    }
    time_t daylight_starts = UtcOf(info.DaylightDate, year, info.Bias);
    // The change back to standard time is stated in daylight wall time, so its bias includes
    // DaylightBias. For Los Angeles that is 480 - 60 = 420 minutes.
    time_t standard_starts = UtcOf(info.StandardDate, year, info.Bias + info.DaylightBias);
    // One second before and after each computed instant, the C library must disagree about
    // daylight time, proving both instants fall exactly on its transitions.
    EXPECT_FALSE(IsDst(daylight_starts - 1)) << zone;
    EXPECT_TRUE(IsDst(daylight_starts + 1)) << zone;
    EXPECT_TRUE(IsDst(standard_starts - 1)) << zone;
    EXPECT_FALSE(IsDst(standard_starts + 1)) << zone;
  }
}

TEST(GetTimeZoneInformation, ANameOfNoZoneIsInvalid) {
  // These are an unknown name, a POSIX rule with month 13, and a path to a file that holds no
  // zone.
  for (const char* value : {"Not/AZone", "CET-1CEST,M13.5.0,M10.5.0/3", "/etc/passwd"}) {
    ScopedEnv tz("TZ", value);
    TIME_ZONE_INFORMATION info{};
    SetLastError(0);
    EXPECT_EQ(GetTimeZoneInformation(&info), TIME_ZONE_ID_INVALID) << value;
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << value;
  }
  SetLastError(0);
  EXPECT_EQ(GetTimeZoneInformation(nullptr), TIME_ZONE_ID_INVALID);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The inner scope restores TZ before the second zone is set, so the second result must come from a
// fresh reading of TZ.
TEST(GetTimeZoneInformation, FollowsAChangedTzAtTheNextCall) {
  TIME_ZONE_INFORMATION info{};
  {
    ScopedEnv tz("TZ", "Asia/Tokyo");
    ASSERT_NE(GetTimeZoneInformation(&info), TIME_ZONE_ID_INVALID);
    EXPECT_EQ(info.Bias, -540);
  }
  ScopedEnv tz("TZ", "Asia/Kolkata");
  ASSERT_NE(GetTimeZoneInformation(&info), TIME_ZONE_ID_INVALID);
  EXPECT_EQ(info.Bias, -330);
}

// ---- Version, processor, language ----------------------------------------------------------

TEST(GetVersionExW, TheKernelReleaseAsAWorkstation) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  unsigned major = 0, minor = 0, build = 0;
  // A release such as "6.8.0-45-generic" parses as 6, 8, 0. Any field that sscanf cannot read
  // stays 0.
  sscanf(names.release, "%u.%u.%u", &major, &minor, &build);

  OSVERSIONINFOEXW info;
  memset(&info, 0xCC, sizeof(info));
  // The size tells the call which structure it was given.
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, major);
  EXPECT_EQ(info.dwMinorVersion, minor);
  EXPECT_EQ(info.dwBuildNumber, build);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.szCSDVersion[0], 0);
  EXPECT_EQ(info.wServicePackMajor, 0);
  EXPECT_EQ(info.wServicePackMinor, 0);
  EXPECT_EQ(info.wSuiteMask, 0);
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);

  // The short structure leaves the bytes beyond it alone.
  memset(&info, 0xCC, sizeof(info));
  // wProductType lies beyond OSVERSIONINFOW, so it must keep the 0xCC fill byte.
  info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, major);
  EXPECT_EQ(info.wProductType, 0xCC);

  // 12 bytes is smaller than either structure.
  info.dwOSVersionInfoSize = 12;
  SetLastError(0);
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetVersionExW(static_cast<OSVERSIONINFOW*>(nullptr)));
}

TEST(GetNativeSystemInfo, ProcessorAsThePlatformReportsIt) {
  SYSTEM_INFO info;
  memset(&info, 0xCC, sizeof(info));
  GetNativeSystemInfo(&info);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  EXPECT_GT(info.dwPageSize, 0u);
#if defined(__x86_64__)
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(info.dwProcessorType, PROCESSOR_AMD_X8664);
  // The processor's own answer: family, model and stepping with the extended fields folded in.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
  // From the CPUID leaf 1 EAX: stepping is bits 0-3, model bits 4-7, family bits 8-11, extended
  // model bits 16-19 and extended family bits 20-27. For EAX 0x000906EA: family 6, model 0x9E,
  // stepping 0xA, revision 0x9E0A.
  unsigned family = (eax >> 8) & 0xF;
  unsigned model = (eax >> 4) & 0xF;
  if (family == 0x6 || family == 0xF) model |= ((eax >> 16) & 0xF) << 4;
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  EXPECT_EQ(info.wProcessorLevel, family);
  EXPECT_EQ(info.wProcessorRevision, (model << 8) | (eax & 0xF));
#endif
  // Passing null must simply return; the test fails only by crashing.
  GetNativeSystemInfo(nullptr);
}

// Each row expects LC_ALL to win over LC_MESSAGES, and LC_MESSAGES over LANG, with empty values
// skipped. C, POSIX or no locale give the invariant identifier, and an unknown one gives the
// custom default. The @latin modifier is part of the match.
TEST(GetUserDefaultLangID, TheMessagesLocaleAsALanguageIdentifier) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    LANGID expected;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", 0x0407},
      {nullptr, nullptr, "en_US", 0x0409},
      {nullptr, nullptr, "pt_BR.utf8", 0x0416},
      {nullptr, nullptr, "sr_RS@latin", 0x241A},
      {nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", 0x040C},
      {"ja_JP.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", 0x0411},
      {"", "", "en_GB.UTF-8", 0x0809},
      {nullptr, nullptr, "C.UTF-8", LANG_INVARIANT_ID},
      {nullptr, nullptr, "POSIX", LANG_INVARIANT_ID},
      {nullptr, nullptr, nullptr, LANG_INVARIANT_ID},
      {nullptr, nullptr, "xx_YY.UTF-8", LANG_CUSTOM_DEFAULT},
  };
  for (const Case& c : cases) {
    ScopedEnv all("LC_ALL", c.lc_all);
    ScopedEnv messages("LC_MESSAGES", c.lc_messages);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(GetUserDefaultLangID(), c.expected) << (c.lang != nullptr ? c.lang : "(none)");
  }
}

TEST(VersionResources, ProgramsOfThisSystemCarryNone) {
  WCHAR path[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  // The sentinels 7, 9 and block let the checks see that each call clears its outputs.
  DWORD handle = 7;
  SetLastError(0);
  // The test program itself carries no version resource.
  EXPECT_EQ(GetFileVersionInfoSizeW(path, &handle), 0u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  BYTE block[64];
  EXPECT_FALSE(GetFileVersionInfoW(path, 0, sizeof(block), block));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  void* fixed = block;
  UINT length = 9;
  EXPECT_FALSE(VerQueryValueW(block, u"\\", &fixed, &length));
  EXPECT_EQ(fixed, nullptr);
  EXPECT_EQ(length, 0u);

  // A missing directory reports a path error, while a missing file in an existing directory
  // reports a file error.
  EXPECT_EQ(GetFileVersionInfoSizeW(u"/nonexistent/tovrel.exe", nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileVersionInfoSizeW(u"/tmp/no-such-tovrel-file", nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A program built with TOVREL_VERSION_RESOURCE carries its version in its file (the command
// line does), read back as the platform reads a version resource.
TEST(VersionResources, AProgramBuiltWithOneCarriesItsVersion) {
  const std::string command = std::string(TOVREL_BINARY_DIR) + "/tovrel";
  // Each byte becomes one UTF-16 unit, which keeps an ASCII path intact.
  const std::u16string path(command.begin(), command.end());
  DWORD handle = 7;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  // The block holds more than the fixed part, so it is larger than VS_FIXEDFILEINFO.
  ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(handle, 0u);
  std::vector<BYTE> block(size);
  // A buffer one byte short is refused outright.
  EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, size - 1, block.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  void* fixed = nullptr;
  UINT length = 0;
  // Only the fixed part is present; no string table is stored.
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo", &fixed, &length));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &fixed, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  EXPECT_EQ(info->dwSignature, VS_FFI_SIGNATURE);
  char version[32];
  // Each version DWORD holds two 16-bit parts, high word first, so 0x00010002 and 0x00030004 print
  // as 1.2.3.4.
  snprintf(version, sizeof(version), "%u.%u.%u.%u", info->dwFileVersionMS >> 16,
           info->dwFileVersionMS & 0xFFFF, info->dwFileVersionLS >> 16,
           info->dwFileVersionLS & 0xFFFF);
  EXPECT_STREQ(version, TOVREL_VERSION);
  EXPECT_EQ(info->dwProductVersionMS, info->dwFileVersionMS);

  // A file that is not a program, or is cut short, has none.
  test_support::TempDir folder;
  ASSERT_TRUE(folder.ok());
  const std::string bytes = test_support::ReadFile(command);
  // The program's first 40 bytes stand for a program cut short.
  for (const std::string& text : {std::string("not a program"), bytes.substr(0, 40)}) {
    ASSERT_TRUE(test_support::WriteFile(folder.File("file"), text));
    const std::string file = folder.File("file");
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(std::u16string(file.begin(), file.end()).c_str(), nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
}

}  // namespace
