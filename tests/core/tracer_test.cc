/*
 * Tests the tracer that filters lines by category and level and writes them as UTF-8 to log files.
 * Settings come from a machine-wide Tracing key plus a per-user LogFolder value, and the installed
 * instance sits in g_tracer. A file is named by the second of its first line and the process id,
 * starts with a byte-order mark, and rolls over by size, date or a lost file; old files are
 * deleted when a new one is made. The TraceLogTest fixture gives each test its own log folder, a
 * fixed clock through SetLocalTimeSourceForTesting and a UTC zone, then destroys the Tracer. Tests
 * read the files back through LinesOf, which splits on CR LF.
 */
#include "core/tracer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/assertion_report.h"
#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/trace_flags.h"
#include "core/trace_log_file.h"
#include "support/debug_capture.h"
#include "support/temp_files.h"
#include "support/wide_text.h"

TRACE_SOURCE_FILE("tests\\tracer_test.cc")

namespace fs = std::filesystem;

// Reads the private state of the installed Tracer, for the settings checks.
class TracerTestAccess {
 public:
  // A copy of the private fields set by Tracer::Create, so the tests can compare them with the
  // registry values they wrote.
  struct Settings {
    bool enabled;
    uint32_t category_mask;
    uint32_t level_masks[32];
    uint32_t days_to_keep;
    uint32_t max_file_size;
    std::u16string module_name;
  };
  // Reads whatever g_tracer holds right now. With no Tracer installed it returns the
  // value-initialized struct: everything false, zero or empty.
  static Settings Installed() {
    Tracer* tracer = g_tracer.load();
    Settings settings{};
    if (tracer == nullptr) return settings;
    settings.enabled = tracer->enabled_;
    settings.category_mask = tracer->category_mask_;
    std::copy(std::begin(tracer->level_masks_), std::end(tracer->level_masks_),
              settings.level_masks);
    settings.days_to_keep = tracer->days_to_keep_;
    settings.max_file_size = tracer->max_file_size_;
    settings.module_name = tracer->module_name_;
    return settings;
  }
};

namespace {

constexpr WCHAR kTracingKey[] = u"Software\\Corvane\\Tessel\\Tracing";
constexpr WCHAR kTesselKey[] = u"Software\\Corvane\\Tessel";
// Matches a line header: local time with milliseconds and a signed hour:minute offset, the thread
// id in hex padded to at least four characters, a level letter and category, module!function, the
// source line, then "()> ". Callers append the message pattern after it.
constexpr char kHeaderPattern[] =
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2} [ 0-9a-f]{4,8} )"
    R"((A|F|E|W|I|V|MV|P|SEC|\?):[A-Za-z0-9]+ [A-Za-z0-9_]+![A-Za-z:_]+ @ \d+ \(\)> )";

// Test paths are ASCII.
using test_support::Wide;

// ---- Clock ------------------------------------------------------------------------------------

SYSTEMTIME g_now;
// Every line stamp and file name the tracer makes while this is the source comes from g_now, which
// the tests set.
void FixedNow(SYSTEMTIME* now) { *now = g_now; }

// Fields not given, including the day of the week, stay zero. Milliseconds default to 0.
SYSTEMTIME Time(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(year);
  time.wMonth = static_cast<WORD>(month);
  time.wDay = static_cast<WORD>(day);
  time.wHour = static_cast<WORD>(hour);
  time.wMinute = static_cast<WORD>(minute);
  time.wSecond = static_cast<WORD>(second);
  time.wMilliseconds = static_cast<WORD>(ms);
  return time;
}

// ---- Registry -----------------------------------------------------------------------------

void SetValue(HKEY root, const WCHAR* path, const WCHAR* name, DWORD type, const void* data,
              DWORD size) {
  // Creates the key path if it is missing. The ASSERT only leaves this helper, so the caller goes
  // on after a failure.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetSetting(const WCHAR* name, DWORD value) {
  // Tracing settings are DWORD values under the machine-wide key.
  SetValue(HKEY_LOCAL_MACHINE, kTracingKey, name, REG_DWORD, &value, sizeof(value));
}

// LogFolder is written as REG_SZ under the per-user parent key. Its size counts the terminator, so
// "abc" is (3 + 1) * sizeof(WCHAR) bytes.
void SetLogFolder(const std::string& folder) {
  std::u16string wide = Wide(folder);
  SetValue(HKEY_CURRENT_USER, kTesselKey, u"LogFolder", REG_SZ, wide.c_str(),
           static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR)));
}

// Removes the whole Tracing key but only the LogFolder value of its parent, so other values there
// survive. Both calls may find nothing to remove, which is why their results are ignored.
void ClearSettings() {
  (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTracingKey);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kTesselKey, 0, KEY_WRITE | KEY_READ, &key) ==
      ERROR_SUCCESS) {
    (void)RegDeleteValueW(key, u"LogFolder");
    RegCloseKey(key);
  }
}

// ---- Files --------------------------------------------------------------------------------

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The lines of a log file after its byte-order mark, each without its CR LF.
std::vector<std::string> LinesOf(const std::string& content) {
  std::vector<std::string> lines;
  // A byte-order mark is skipped only at the very start of the content.
  size_t start = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    // A last piece with no CR LF is kept as a line. Content ending in CR LF adds no empty line,
    // but "a\r\n\r\n" gives "a" and "".
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::string Hex4(DWORD value) {
  char text[16];
  // "%4x" pads with leading spaces to at least four characters, as the header's thread id field
  // does: 0x1a becomes "  1a".
  snprintf(text, sizeof(text), "%4x", value);
  return text;
}

// The system time in whole seconds, from the same clock as the line stamps.
time_t PreciseNow() {
  // The real-time clock read with full precision, so the bounds taken around a line do not fall
  // behind the line's own stamp.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// Sets TZ for one scope.
class ScopedTimeZone {
 public:
  // Saves any earlier TZ, then calls tzset so the C library's local-time functions use the new
  // zone at once.
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the saved zone, or removes TZ when there was none, and calls tzset again.
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A log folder of its own per test, the Tracing key removed, the clock fixed at noon on
// 10 March 2024, UTC; the installed Tracer is removed afterwards.
class TraceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops any Tracer left by an earlier test, so the next Create reads this test's settings.
    Tracer::Destroy();
    ClearSettings();
    ASSERT_TRUE(log_folder_.ok());
    root_ = log_folder_.path();
    // The parent of the program folder; the tracer adds a folder named after the module below it.
    SetLogFolder(root_.string());
    g_now = Time(2024, 3, 10, 12, 0, 0);
    // Fixed before any Create, so file names and stamps are known in advance.
    Tracer::SetLocalTimeSourceForTesting(&FixedNow);
    zone_ = std::make_unique<ScopedTimeZone>("UTC");
  }

  void TearDown() override {
    // Destroyed before the clock source is reset, then the zone and the registry values are put
    // back.
    Tracer::Destroy();
    Tracer::SetLocalTimeSourceForTesting(nullptr);
    zone_.reset();
    ClearSettings();
  }

  // The folder the files of this program go to.
  fs::path ProgramFolder() const { return root_ / "tovrel_tests"; }

  // Seconds are the finest unit in the name, so every file made within one second by this process
  // has the same name. The fixture's noon clock gives "...-12-00-00-p" followed by the process id.
  std::string FileNameAt(const SYSTEMTIME& time) const {
    char name[96];
    snprintf(name, sizeof(name), "Trace-%04d-%02d-%02d-%02d-%02d-%02d-p%d.log", time.wYear,
             time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
             static_cast<int>(getpid()));
    return name;
  }

  // Only regular files, sorted so that for one process earlier seconds come first. A missing
  // folder gives an empty list through the error code instead of an exception.
  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(ProgramFolder(), error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // Every line of every log file, in file name order.
  std::vector<std::string> AllLines() const {
    // Reads the files in LogFiles order, so lines are in time order across roll-overs.
    std::vector<std::string> lines;
    for (const fs::path& file : LogFiles()) {
      for (std::string& line : LinesOf(ReadAll(file))) lines.push_back(std::move(line));
    }
    return lines;
  }

  static void TraceError(const WCHAR* format, int value) {
    Tracer::Trace(g_tracer.load(), "Sample::Trace", 42, LEVEL_ERROR, TraceCategory::Generic, false,
                  format, value);
  }

  // A separate folder for each test.
  test_support::TempDir log_folder_{"tovrel-log-"};
  fs::path root_;
  std::unique_ptr<ScopedTimeZone> zone_;
};

// ---- Settings -----------------------------------------------------------------------------

TEST_F(TraceLogTest, SettingsAndTheirDefaults) {
  struct Value {
    const WCHAR* name;
    DWORD type;
    std::vector<uint8_t> data;
  };
  // The four little-endian bytes of a REG_DWORD.
  auto dword = [](DWORD v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  };
  // Defaults: enabled, categories 0x7FFFFFFF, 31 days, a 0x2000000-byte file limit and 7 as every
  // category's level mask. Zero Categories and MaxLogFileSize mean the default, but zero days
  // gives 1. A per-category value such as Json overrides Level for its own bit only; "unknown"
  // sets bits 26 to 28; values of other types are ignored.
  struct Case {
    const char* what;
    bool key;
    std::vector<Value> values;
    bool enabled;
    uint32_t categories;
    uint32_t days;
    uint32_t max_size;
    uint32_t level;          // every category's mask but those below
    uint32_t json_level;     // bit 24
    uint32_t unknown_level;  // bits 26 to 28
  } cases[] = {
      {"no key", false, {}, true, 0x7FFFFFFF, 31, 0x2000000, 7, 7, 7},
      {"empty key", true, {}, true, 0x7FFFFFFF, 31, 0x2000000, 7, 7, 7},
      {"zeros mean defaults",
       true,
       {{u"Categories", REG_DWORD, dword(0)},
        {u"MaxLogFileSize", REG_DWORD, dword(0)},
        {u"LogFilesToKeepDays", REG_DWORD, dword(0)}},
       true,
       0x7FFFFFFF,
       1,
       0x2000000,
       7,
       7,
       7},
      {"values taken",
       true,
       {{u"Enabled", REG_DWORD, dword(0)},
        {u"Categories", REG_DWORD, dword(0x1000001)},
        {u"MaxLogFileSize", REG_DWORD, dword(4096)},
        {u"LogFilesToKeepDays", REG_DWORD, dword(3)},
        {u"Level", REG_DWORD, dword(0)}},
       false,
       0x1000001,
       3,
       4096,
       0,
       0,
       0},
      {"a category over Level",
       true,
       {{u"Level", REG_DWORD, dword(0x3)}, {u"Json", REG_DWORD, dword(0x1F)}},
       true,
       0x7FFFFFFF,
       31,
       0x2000000,
       3,
       0x1F,
       3},
      {"Unknown names three bits",
       true,
       {{u"unknown", REG_DWORD, dword(0xFF)}},
       true,
       0x7FFFFFFF,
       31,
       0x2000000,
       7,
       7,
       0xFF},
      {"other types count as absent",
       true,
       {{u"Level", REG_SZ, {'7', 0, 0, 0}},
        {u"Enabled", REG_BINARY, dword(0)},
        {u"MaxLogFileSize", REG_QWORD, {0, 1, 0, 0, 0, 0, 0, 0}},
        {u"Json", REG_SZ, {'1', 0, 'F', 0, 0, 0}}},
       true,
       0x7FFFFFFF,
       31,
       0x2000000,
       7,
       7,
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ClearSettings also removes LogFolder, so it is written again before each case.
    ClearSettings();
    SetLogFolder(root_.string());
    // Separates a missing Tracing key from an empty one; both rows expect the defaults.
    if (c.key) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTracingKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                                &key, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    for (const Value& v : c.values) {
      SetValue(HKEY_LOCAL_MACHINE, kTracingKey, v.name, v.type, v.data.data(),
               static_cast<DWORD>(v.data.size()));
    }
    // Create is called for each case without Destroy; each call replaces the installed Tracer,
    // which takes the settings of that moment.
    ASSERT_EQ(Tracer::Create(), S_OK);
    TracerTestAccess::Settings s = TracerTestAccess::Installed();
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.category_mask, c.categories);
    EXPECT_EQ(s.days_to_keep, c.days);
    EXPECT_EQ(s.max_file_size, c.max_size);
    for (int bit = 0; bit < 32; ++bit) {
      // Bit 24 takes the Json row value, bits 26 to 28 the unknown row value, every other bit the
      // Level value.
      uint32_t expected = bit == 24                  ? c.json_level
                          : (bit >= 26 && bit <= 28) ? c.unknown_level
                                                     : c.level;
      EXPECT_EQ(s.level_masks[bit], expected) << "bit " << bit;
    }
    // The module name comes from the running test binary.
    EXPECT_EQ(s.module_name, u"tovrel_tests");
  }
}

TEST_F(TraceLogTest, DebugBreakOnAssertIsSetOnlyWhenPresent) {
  DebugBreakOnAssert = false;
  // A value of 1 sets the global switch when the Tracer is created.
  SetSetting(u"DebugBreakOnAssert", 1);
  ASSERT_EQ(Tracer::Create(), S_OK);
  EXPECT_TRUE(DebugBreakOnAssert);
  // ClearSettings also removes LogFolder, which is written again for the next Create.
  ClearSettings();
  SetLogFolder(root_.string());
  ASSERT_EQ(Tracer::Create(), S_OK);
  EXPECT_TRUE(DebugBreakOnAssert);  // absent: left as it was
  SetSetting(u"DebugBreakOnAssert", 0);
  ASSERT_EQ(Tracer::Create(), S_OK);
  // A present value of 0 clears the switch; only an absent value leaves it as it was.
  EXPECT_FALSE(DebugBreakOnAssert);
  // Removing the Tracer leaves the switch alone.
  SetSetting(u"DebugBreakOnAssert", 1);
  ASSERT_EQ(Tracer::Create(), S_OK);
  Tracer::Destroy();
  EXPECT_TRUE(DebugBreakOnAssert);
  // The switch is a process-wide global, so it is reset for later tests.
  DebugBreakOnAssert = false;
}

TEST_F(TraceLogTest, FilterRule) {
  EXPECT_FALSE(Tracer::IsTraced(TraceCategory::Generic, LEVEL_ALWAYS));  // nothing installed
  ASSERT_EQ(Tracer::Create(), S_OK);
  // With default settings error, fatal and warning pass, info, verbose and security do not, and
  // Generic passes at ALWAYS. QueryInterface and None are refused at every level, ALWAYS included.
  struct Case {
    TraceCategory category;
    TraceLevel level;
    bool traced;
  } defaults[] = {
      {TraceCategory::Generic, LEVEL_ERROR, true},
      {TraceCategory::Json, LEVEL_FATAL, true},
      {TraceCategory::Auth, LEVEL_WARNING, true},
      {TraceCategory::Generic, LEVEL_INFO, false},
      {TraceCategory::Generic, LEVEL_VERBOSE, false},
      {TraceCategory::Generic, LEVEL_SEC, false},
      {TraceCategory::Generic, LEVEL_ALWAYS, true},
      {TraceCategory::QueryInterface, LEVEL_ERROR, false},
      {TraceCategory::QueryInterface, LEVEL_ALWAYS, false},
      {TraceCategory::None, LEVEL_ALWAYS, false},
  };
  for (const Case& c : defaults) {
    EXPECT_EQ(Tracer::IsTraced(c.category, c.level), c.traced)
        << static_cast<uint32_t>(c.category) << " " << c.level;
  }
  // Level 0 makes every level mask zero: FATAL is then refused but ALWAYS still passes, because
  // ALWAYS does not depend on the level mask.
  SetSetting(u"Level", 0);
  ASSERT_EQ(Tracer::Create(), S_OK);
  EXPECT_FALSE(Tracer::IsTraced(TraceCategory::Generic, LEVEL_FATAL));
  EXPECT_TRUE(Tracer::IsTraced(TraceCategory::Generic, LEVEL_ALWAYS));
  Tracer::Destroy();
  // After Destroy g_tracer is empty, so nothing passes.
  EXPECT_FALSE(Tracer::IsTraced(TraceCategory::Generic, LEVEL_ALWAYS));
}

// ---- Files and lines ----------------------------------------------------------------------

TEST_F(TraceLogTest, FirstLineOpensANamedFileWithByteOrderMarkAndExactHeader) {
  // 89 ms gives ".089" in the stamp; the file name keeps only whole seconds.
  g_now = Time(2024, 3, 10, 9, 5, 7, 89);
  ASSERT_EQ(Tracer::Create(), S_OK);
  EXPECT_TRUE(LogFiles().empty());  // no file before the first line
  // %s takes a wide string, %S and %hs narrow ones. -5 prints as "-5" and 0x%08x of 0x8007000E as
  // "0x8007000e".
  Tracer::Trace(g_tracer.load(), "Sample::Header", 42, LEVEL_ERROR, TraceCategory::Json, true,
                u"%s and %S and %hs: %d 0x%08x", u"wide", "narrow", "short", -5, 0x8007000Eu);
  // Verbose is outside the default level mask of 7, so this call adds nothing to the file.
  Tracer::Trace(g_tracer.load(), "Sample::Header", 43, LEVEL_VERBOSE, TraceCategory::Json, false,
                u"filtered out");

  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string(), FileNameAt(g_now));
  // Byte-order mark, local time with the UTC zone's +00:00, the padded thread id, level letter and
  // category, module!function, the source line, then the message and CR LF.
  std::string expected =
      "\xEF\xBB\xBF"
      "2024-03-10T09:05:07.089+00:00 " +
      Hex4(GetCurrentThreadId()) +
      " E:Json tovrel_tests!Sample::Header @ 42 ()> wide and narrow and "
      "short: -5 0x8007000e\r\n";
  EXPECT_EQ(ReadAll(files[0]), expected);
  // The same header must also match kHeaderPattern, which the concurrency and stress tests depend
  // on.
  EXPECT_TRUE(
      std::regex_match(LinesOf(expected)[0], std::regex(std::string(kHeaderPattern) + ".*")));
}

TEST_F(TraceLogTest, TextOutsideAsciiIsWrittenAsUtf8) {
  ASSERT_EQ(Tracer::Create(), S_OK);
  // The narrow function name and the %S argument are copied as bytes. The wide %s argument and the
  // wide format's own characters are encoded as UTF-8.
  Tracer::Trace(g_tracer.load(),
                "Sample::Gr\xC3\xB6\xC3\x9F"
                "e",
                7, LEVEL_ERROR, TraceCategory::Generic, false, u"%s|%S|%d",
                u"\u00E9\u20AC\U0001F600", "\xC3\xBC", 5);
  Tracer::Trace(g_tracer.load(), "Sample::Plain", 8, LEVEL_ERROR, TraceCategory::Generic, false,
                u"caf\u00E9");
  // Both lines are checked whole, header included.
  std::vector<std::string> lines = AllLines();
  ASSERT_EQ(lines.size(), 2u);
  std::string prefix =
      "2024-03-10T12:00:00.000+00:00 " + Hex4(GetCurrentThreadId()) + " E:Generic ";
  EXPECT_EQ(lines[0], prefix +
                          "tovrel_tests!Sample::Gr\xC3\xB6\xC3\x9F"
                          "e @ 7 ()> "
                          "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80|\xC3\xBC|5");
  EXPECT_EQ(lines[1], prefix + "tovrel_tests!Sample::Plain @ 8 ()> caf\xC3\xA9");
}

TEST_F(TraceLogTest, LevelLettersAndCategoryNamesInLines) {
  // Every level bit and every category are enabled, so each case below passes the filter.
  SetSetting(u"Level", 0xFF);
  SetSetting(u"Categories", 0xFFFFFFFF);
  ASSERT_EQ(Tracer::Create(), S_OK);
  // Level letters and category names as the header writes them. TwoWayCalendar appears as
  // "2WayCalendar", Unknown27 as "Unknown", and a level value with no letter, 0x03 here, as "?".
  struct Case {
    TraceLevel level;
    TraceCategory category;
    const char* text;
  } cases[] = {
      {LEVEL_ALWAYS, TraceCategory::Generic, " A:Generic "},
      {LEVEL_FATAL, TraceCategory::TwoWayCalendar, " F:2WayCalendar "},
      {LEVEL_WARNING, TraceCategory::Unknown27, " W:Unknown "},
      {LEVEL_INFO, TraceCategory::QueryInterface, " I:QueryInterface "},
      {LEVEL_MORE_VERBOSE, TraceCategory::Auth, " MV:Auth "},
      {LEVEL_P, TraceCategory::Sql, " P:Sql "},
      {LEVEL_SEC, TraceCategory::Network, " SEC:Network "},
      {static_cast<TraceLevel>(0x03), TraceCategory::Network, " ?:Network "},
  };
  for (const Case& c : cases) {
    Tracer::Trace(g_tracer.load(), "Sample::Letters", 1, c.level, c.category, false, u"x");
  }
  std::vector<std::string> lines = AllLines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the fragment around the letter and category is checked; the rest of the header is
    // covered elsewhere.
    EXPECT_NE(lines[i].find(cases[i].text), std::string::npos) << lines[i];
  }
}

TEST_F(TraceLogTest, UtcOffsetEastWestAndHalfHours) {
  // Offsets come from the zone's rule at the given local date, so the summer and winter rows
  // differ, and half- and quarter-hour zones are included. The last two rows are POSIX rules,
  // which count west as positive, so "0:30" gives -00:30.
  struct Case {
    const char* zone;
    SYSTEMTIME local;
    const char* offset;
  } cases[] = {
      {"UTC", Time(2024, 1, 15, 12, 0, 0), "+00:00"},
      {"Asia/Tokyo", Time(2024, 1, 15, 12, 0, 0), "+09:00"},
      {"Asia/Kolkata", Time(2024, 7, 15, 12, 0, 0), "+05:30"},
      {"Asia/Kathmandu", Time(2024, 7, 15, 12, 0, 0), "+05:45"},
      {"Australia/Adelaide", Time(2024, 1, 15, 12, 0, 0), "+10:30"},  // summer time
      {"Australia/Adelaide", Time(2024, 7, 15, 12, 0, 0), "+09:30"},
      {"America/New_York", Time(2024, 1, 15, 12, 0, 0), "-05:00"},
      {"America/New_York", Time(2024, 7, 15, 12, 0, 0), "-04:00"},
      {"America/St_Johns", Time(2024, 1, 15, 12, 0, 0), "-03:30"},
      {"America/St_Johns", Time(2024, 7, 15, 12, 0, 0), "-02:30"},
      {"Pacific/Marquesas", Time(2024, 7, 15, 12, 0, 0), "-09:30"},
      {"<-0030>0:30", Time(2024, 7, 15, 12, 0, 0), "-00:30"},
      {"<+0030>-0:30", Time(2024, 7, 15, 12, 0, 0), "+00:30"},
  };
  // A single Tracer serves every case; the zone changes under it.
  ASSERT_EQ(Tracer::Create(), S_OK);
  int second = 0;
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    g_now = c.local;
    g_now.wSecond = static_cast<WORD>(second++);  // a file of its own for each
    TraceError(u"offset %d", second);
    bool found = false;
    for (const std::string& line : AllLines()) {
      // Each line is found by its own number, because earlier cases' lines are in the folder too.
      if (line.find("> offset " + std::to_string(second)) == std::string::npos) continue;
      found = true;
      // The offset starts after "YYYY-MM-DDThh:mm:ss.mmm", which is 23 characters, and is 6
      // characters wide, as in "+05:30".
      EXPECT_EQ(line.substr(23, 6), c.offset) << c.zone << ": " << line;
    }
    EXPECT_TRUE(found) << c.zone;
  }
}

// With the system clock the offset is looked up once a minute; a new zone is taken up when the
// clock is set again.
TEST_F(TraceLogTest, SystemClockLinesCarryLocalTimeAndOffset) {
  struct Case {
    const char* zone;
    const char* offset;
  } cases[] = {
      {"<-0030>0:30", "-00:30"}, {"Asia/Kathmandu", "+05:45"}, {"<-1100>11", "-11:00"},
      {"UTC", "+00:00"},         {"<+1345>-13:45", "+13:45"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    // A null source makes the tracer read the real system clock.
    Tracer::SetLocalTimeSourceForTesting(nullptr);
    fs::path folder = root_ / c.offset;
    SetLogFolder(folder.string());  // each zone's lines in a file of their own
    // Create comes after the zone and folder are set, so this Tracer writes to the new folder.
    ASSERT_EQ(Tracer::Create(), S_OK);
    // time() reads a coarse clock that can lag the line's stamp by a tick.
    time_t before = PreciseNow();
    TraceError(u"system clock %d", 1);
    time_t after = PreciseNow();

    std::vector<std::string> lines;
    // Recursive, because the files sit in the program folder below the per-zone folder.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) lines = LinesOf(ReadAll(entry.path()));
    }
    ASSERT_EQ(lines.size(), 1u) << c.zone;
    EXPECT_EQ(lines[0].substr(23, 6), c.offset) << c.zone << ": " << lines[0];
    // The local time less the offset is the moment of the line.
    struct tm fields = {};
    // The first 19 characters are the local date and time, without milliseconds.
    ASSERT_NE(strptime(lines[0].substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &fields), nullptr);
    int sign = lines[0][23] == '-' ? -1 : 1;
    // Hours are at 24-25 and minutes at 27-28, so "+05:45" gives 5 * 3600 + 45 * 60 = 20700
    // seconds.
    int offset =
        sign * (std::stoi(lines[0].substr(24, 2)) * 3600 + std::stoi(lines[0].substr(27, 2)) * 60);
    // timegm reads the fields as UTC; taking away the offset turns local 17:45 at +05:45 into
    // 12:00 UTC.
    time_t moment = timegm(&fields) - offset;
    EXPECT_GE(moment, before) << lines[0];
    EXPECT_LE(moment, after) << lines[0];
  }
  // Puts back the fixed clock the fixture uses.
  Tracer::SetLocalTimeSourceForTesting(&FixedNow);
}

TEST_F(TraceLogTest, LongMessagesAreCutAndTheLineStillEnds) {
  // Every level enabled, though every line here is at error level.
  SetSetting(u"Level", 0xFF);
  ASSERT_EQ(Tracer::Create(), S_OK);
  std::u16string ascii(3000, u'x');
  std::u16string euro(2040, u'\u20AC');  // three bytes each in UTF-8
  std::u16string pairs;
  // Each emoji is a surrogate pair in UTF-16.
  for (int i = 0; i < 1100; ++i) pairs += u"\U0001F600";  // surrogate pairs, four bytes each
  std::string long_function(3000, 'f');

  TraceError(u"%s", 0);  // (null) for a missing string does not crash the line
  Tracer::Trace(g_tracer.load(), "Sample::Long", 1, LEVEL_ERROR, TraceCategory::Generic, false,
                u"%s", ascii.c_str());
  // TracePlain writes just the message, with no header.
  Tracer::TracePlain(g_tracer.load(), LEVEL_ERROR, TraceCategory::Generic, u"%s", ascii.c_str());
  Tracer::Trace(g_tracer.load(), "Sample::Long", 2, LEVEL_ERROR, TraceCategory::Generic, false,
                u"%s", euro.c_str());
  Tracer::TracePlain(g_tracer.load(), LEVEL_ERROR, TraceCategory::Generic, u"%s", pairs.c_str());
  // A header that does not fit drops the line.
  Tracer::Trace(g_tracer.load(), long_function.c_str(), 3, LEVEL_ERROR, TraceCategory::Generic,
                false, u"dropped");

  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string content = ReadAll(files[0]);
  EXPECT_EQ(content.find("dropped"), std::string::npos);
  std::vector<std::string> lines = LinesOf(content);
  // Five lines in the file: "(null)", the header line of x's, the plain x's, the euro line and the
  // pairs line.
  ASSERT_EQ(lines.size(), 5u);
  // Every line ends with CR LF: nothing is left after the last one.
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");

  // Header plus message fill 2045 characters, then CR LF.
  size_t header = lines[1].find("> ") + 2;
  EXPECT_EQ(lines[1].size(), 2045u);
  EXPECT_EQ(lines[1].substr(header), std::string(2045 - header, 'x'));
  // A plain line of the same text stops at 2043 characters.
  EXPECT_EQ(lines[2], std::string(2043, 'x'));
  // Euro signs: the wide line is cut at 2045 characters, whose UTF-8 form (about 6000 bytes)
  // does not fit in 3072 bytes either: cut at a character boundary, CR LF kept.
  EXPECT_LE(lines[3].size() + 2, 3072u);
  // Each euro sign takes three bytes, so the cut lands within three bytes of the 3072 limit.
  EXPECT_GT(lines[3].size() + 2, 3072u - 3);
  std::string tail = lines[3].substr(lines[3].find("> ") + 2);
  // The message holds only whole euro signs, so no character was split.
  EXPECT_EQ(tail.size() % 3, 0u);
  EXPECT_EQ(tail.substr(0, 3), "\xE2\x82\xAC");
  EXPECT_EQ(tail.substr(tail.size() - 3), "\xE2\x82\xAC");
  // Surrogate pairs are never split.
  EXPECT_LE(lines[4].size() + 2, 3072u);
  // The plain line holds only four-byte sequences, so its length is a multiple of 4.
  EXPECT_EQ(lines[4].size() % 4, 0u);
  EXPECT_EQ(lines[4].substr(lines[4].size() - 4), "\xF0\x9F\x98\x80");
}

TEST_F(TraceLogTest, PlainLinesPassLevelZeroEvenWithEveryMaskZero) {
  SetSetting(u"Level", 0);
  ASSERT_EQ(Tracer::Create(), S_OK);
  // ALWAYS passes with every level mask zero; the FATAL line below does not.
  Tracer::TracePlain(g_tracer.load(), LEVEL_ALWAYS, TraceCategory::Generic, u"plain %d", 1);
  Tracer::TracePlain(g_tracer.load(), LEVEL_FATAL, TraceCategory::Generic, u"plain %d", 2);
  // A null format writes nothing, so only "plain 1" remains.
  Tracer::TracePlain(g_tracer.load(), LEVEL_ALWAYS, TraceCategory::Generic, nullptr);
  EXPECT_EQ(AllLines(), std::vector<std::string>{"plain 1"});
}

TEST_F(TraceLogTest, CallsWithoutTracerOrArgumentsWriteNothing) {
  // No Tracer is installed yet, so this goes nowhere.
  TraceError(u"no tracer %d", 1);
  ASSERT_EQ(Tracer::Create(), S_OK);
  Tracer* installed = g_tracer.load();
  // In turn a null Tracer, a null function name, a null format and a null stream: none of them
  // creates a file.
  Tracer::Trace(nullptr, "Sample::Null", 1, LEVEL_ERROR, TraceCategory::Generic, false, u"a");
  Tracer::Trace(installed, nullptr, 1, LEVEL_ERROR, TraceCategory::Generic, false, u"b");
  Tracer::Trace(installed, "Sample::Null", 1, LEVEL_ERROR, TraceCategory::Generic, false, nullptr);
  Tracer::TraceStream(LEVEL_ERROR, TraceCategory::Generic, nullptr);
  EXPECT_TRUE(LogFiles().empty());
  // A Tracer that is no longer installed takes no lines.
  g_now.wSecond = 1;
  ASSERT_EQ(Tracer::Create(), S_OK);
  Tracer* second = g_tracer.load();
  ASSERT_NE(second, nullptr);
  Tracer::Destroy();
  // After Destroy g_tracer is null, so the line is dropped before any file is made.
  TraceError(u"after destroy %d", 2);
  EXPECT_TRUE(LogFiles().empty());
}

TEST_F(TraceLogTest, EachInstallationStartsItsOwnFile) {
  ASSERT_EQ(Tracer::Create(), S_OK);
  TraceError(u"first %d", 1);
  // The second Tracer starts at a new second, so its file has a new name.
  g_now.wSecond = 1;
  ASSERT_EQ(Tracer::Create(), S_OK);
  TraceError(u"second %d", 2);
  // Same second, same process: the file of that name is this process's own, and the new
  // Tracer's lines follow the earlier ones in it (once they were dropped).
  ASSERT_EQ(Tracer::Create(), S_OK);
  TraceError(u"third %d", 3);
  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 2u);
  // The first file holds only the first Tracer's line.
  EXPECT_EQ(LinesOf(ReadAll(files[0])).size(), 1u);
  EXPECT_NE(ReadAll(files[0]).find("first 1"), std::string::npos);
  std::string second = ReadAll(files[1]);
  EXPECT_EQ(second.substr(0, 3), "\xEF\xBB\xBF");
  // The reused file has its mark at the start only: writing into an existing file adds none.
  EXPECT_EQ(second.find("\xEF\xBB\xBF", 3), std::string::npos);  // one byte-order mark
  std::vector<std::string> lines = LinesOf(second);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("second 2"), std::string::npos);
  EXPECT_NE(lines[1].find("third 3"), std::string::npos);
}

TEST_F(TraceLogTest, RollOverBySize) {
  // A small limit, so roll-over comes within a few lines.
  SetSetting(u"MaxLogFileSize", 300);
  ASSERT_EQ(Tracer::Create(), S_OK);
  // Each line is about 90 bytes: the file passes 300 bytes with its fourth line.
  for (int i = 1; i <= 4; ++i) TraceError(u"size line %d", i);
  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  uintmax_t full = fs::file_size(files[0]);
  EXPECT_GT(full, 300u);
  // Without the fourth line and its CR LF the file is still at most 300 bytes: the size is checked
  // before a line is written, so the line that crosses the limit is written whole.
  EXPECT_LT(full - LinesOf(ReadAll(files[0])).back().size() - 2, 300u + 1);

  // The next file's name (this second, this process) is the full file's own: the line goes
  // on in it until the second changes (it used to be dropped).
  TraceError(u"size line %d", 5);
  // The full file is written on: a roll-over in the same second would use the same name.
  ASSERT_EQ(LogFiles().size(), 1u);
  EXPECT_GT(fs::file_size(files[0]), full);
  EXPECT_NE(LinesOf(ReadAll(files[0])).back().find("size line 5"), std::string::npos);

  // A new second gives roll-over a new name, so the sixth line starts a second file with its own
  // byte-order mark.
  g_now.wSecond = 1;
  TraceError(u"size line %d", 6);
  files = LogFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].filename().string(), FileNameAt(g_now));
  std::vector<std::string> second = LinesOf(ReadAll(files[1]));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("size line 6"), std::string::npos);
  EXPECT_EQ(ReadAll(files[1]).substr(0, 3), "\xEF\xBB\xBF");
}

// Small files and frequent installations within one second lost most lines; now every line
// arrives, in order, and the folder is searched for old files only when a file is created.
TEST_F(TraceLogTest, NoLineIsLostToANameOfTheSameSecond) {
  // 1024 bytes, so the 200 lines pass the limit many times within the one second.
  SetSetting(u"MaxLogFileSize", 1024);
  ASSERT_EQ(Tracer::Create(), S_OK);
  TraceError(u"line %d", 0);
  // An old file that retention deletes whenever it searches the folder.
  const fs::path old_file = ProgramFolder() / "Trace-2020-01-01-00-00-00-p1.log";
  std::ofstream(old_file) << "old";
  constexpr int kLines = 200;
  for (int i = 1; i < kLines; ++i) {
    if (i % 20 == 0) {
      // Every twentieth line a new Tracer is installed, still within the same second, so every
      // Tracer and every roll-over arrives at the same file name.
      ASSERT_EQ(Tracer::Create(), S_OK);  // as every DllGetClassObject does
    }
    TraceError(u"line %d", i);
  }
  EXPECT_TRUE(fs::exists(old_file)) << "the folder was searched without creating a file";
  std::vector<std::string> lines = LinesOf(ReadAll(ProgramFolder() / FileNameAt(g_now)));
  // All 200 lines, in order, are in the one file named by this second.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_NE(lines[i].find("> line " + std::to_string(i)), std::string::npos) << lines[i];
  }
  EXPECT_EQ(LogFiles().size(), 2u);  // this second's file and the old one

  // A new second gives a new name, so a file is created and retention runs. The old file is more
  // than 31 days older than the clock.
  g_now.wSecond = 1;
  TraceError(u"line %d", kLines);
  EXPECT_FALSE(fs::exists(old_file)) << "a new file was created, and retention ran";
}

// A log file that is deleted or rotated away by hand is noticed within a second, and the
// lines go to a new file instead of nowhere.
TEST_F(TraceLogTest, ADeletedOrRotatedLogIsReplacedWithinASecond) {
  struct Case {
    const char* what;
    // Each case takes the file away in a different way after the first line.
    void (*take_away)(const fs::path& file);
  } cases[] = {
      {"deleted", [](const fs::path& file) { fs::remove(file); }},
      {"renamed by rotation", [](const fs::path& file) { fs::rename(file, file.string() + ".1"); }},
      {"renamed, and an empty file made in its place",
       [](const fs::path& file) {
         fs::rename(file, file.string() + ".1");
         std::ofstream(file).close();
       }},
      {"folder removed", [](const fs::path& file) { fs::remove_all(file.parent_path()); }},
  };
  int second = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts at its own second, so its first file has a new name.
    g_now.wSecond = static_cast<WORD>(second);
    ASSERT_EQ(Tracer::Create(), S_OK);
    TraceError(u"before %d", second);
    fs::path first = ProgramFolder() / FileNameAt(g_now);
    ASSERT_TRUE(fs::exists(first));
    // The removal happens behind the tracer's back, with no call into it.
    c.take_away(first);
    // Within the same second the file is not looked at again.
    TraceError(u"same second %d", second);
    // In the next second the tracer notices the file is gone and makes a new one named by the new
    // second.
    g_now.wSecond = static_cast<WORD>(++second);
    TraceError(u"after %d", second);
    fs::path replacement = ProgramFolder() / FileNameAt(g_now);
    ASSERT_TRUE(fs::exists(replacement));
    std::string content = ReadAll(replacement);
    EXPECT_EQ(content.substr(0, 3), "\xEF\xBB\xBF");
    std::vector<std::string> lines = LinesOf(content);
    // Only the line written after the change is in the replacement; the same-second line is not.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("after " + std::to_string(second)), std::string::npos);
    // A second more, so the next case's first file cannot share a name with this case's
    // replacement.
    ++second;
  }
}

// A file left in place (the rotation copied it and emptied it) stays in use.
TEST_F(TraceLogTest, ALogEmptiedInPlaceStaysInUse) {
  ASSERT_EQ(Tracer::Create(), S_OK);
  TraceError(u"before %d", 1);
  fs::path file = ProgramFolder() / FileNameAt(g_now);
  // The file is emptied but keeps its name and stays in place.
  fs::resize_file(file, 0);
  g_now.wSecond = 1;
  TraceError(u"after %d", 2);
  // No new file was made, because the file still exists.
  ASSERT_EQ(LogFiles().size(), 1u);
  std::vector<std::string> lines = LinesOf(ReadAll(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after 2"), std::string::npos);
}

// Runs `body` in a child process and returns its wait status. The child leaves with _exit,
// so nothing of this process (the test framework, the files) is torn down twice.
int RunInChild(const std::function<int()>& body) {
  // Flushes stdio first, so buffered output is not written again by the child.
  fflush(nullptr);
  pid_t child = fork();
  // The body's return value becomes the child's exit code, which the caller reads from the wait
  // status.
  if (child == 0) _exit(body());
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return status;
}

// Sets the soft limit only, so that it can be raised again.
void LimitFileSize(rlim_t bytes) {
  rlimit limit = {};
  // Exit code 90 marks a failure to read or set the limit. The hard limit is left as it was.
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
}

// A process file-size limit below the log's size used to end the host (SIGXFSZ) at the
// first write past it. Writes that would pass it are now failed writes, dropped like any.
TEST_F(TraceLogTest, AFileSizeLimitDropsLinesAndSparesTheProcess) {
  // Room for a few dozen lines of about a hundred bytes each.
  constexpr rlim_t kLimit = 4096;
  int status = RunInChild([&] {
    LimitFileSize(kLimit);
    // Codes 91 and 92 tell the parent which setup step failed in the child.
    if (FAILED(Tracer::Create())) return 91;
    for (int i = 0; i < 200; ++i) TraceError(u"limited line %d", i);
    // Each 3000-byte stream would take the file past the limit, which by then is nearly reached.
    std::string chunk(3000, 's');
    for (int i = 0; i < 3; ++i) {
      ComPtr<IStream> stream;
      if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()))) return 92;
      ULONG written = 0;
      (void)stream->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
      Tracer::TraceStream(LEVEL_ERROR, TraceCategory::Json, stream.Get());
    }
    Tracer::Destroy();
    return 0;
  });
  // The child must leave through its own return, not through a signal such as SIGXFSZ.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string content = ReadAll(files[0]);
  EXPECT_LE(content.size(), kLimit);
  EXPECT_GT(content.size(), kLimit - 200);  // filled up to the last line that fit
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
  // Whole lines in order; the streams did not fit, only their line ends did.
  int next = 0;
  for (const std::string& line : LinesOf(content)) {
    // The empty lines are the line ends written for streams whose content did not fit.
    if (line.empty()) continue;
    EXPECT_NE(line.find("> limited line " + std::to_string(next++)), std::string::npos) << line;
  }
  // Over 30 whole lines fit in 4096 bytes.
  EXPECT_GT(next, 30);
}

// When not even the byte-order mark can be written (a full disk: here a write past the
// file-size limit, which then fails as a full disk does), the new file is removed rather
// than left empty, and no new file is tried again within the same second.
TEST_F(TraceLogTest, AFileThatCannotStartIsRemovedAndRetriedNextSecond) {
  int status = RunInChild([&] {
    // With SIGXFSZ ignored, a write over the limit returns an error instead of ending the child.
    signal(SIGXFSZ, SIG_IGN);
    // Two bytes cannot hold the three-byte byte-order mark, so no file can start.
    LimitFileSize(2);
    if (FAILED(Tracer::Create())) return 91;
    for (int i = 0; i < 5; ++i) TraceError(u"no room %d", i);
    if (!LogFiles().empty()) return 92;  // nothing left behind
    // The limit is lifted, but the same second is not tried again.
    LimitFileSize(RLIM_INFINITY);
    TraceError(u"room, same second %d", 5);
    if (!LogFiles().empty()) return 93;  // not tried again within the second
    // The next second is retried, and that file starts normally.
    g_now.wSecond = 1;
    TraceError(u"room, next second %d", 6);
    Tracer::Destroy();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  // Only the first 26 characters are compared, because the child's process id in the name differs
  // from this process's.
  EXPECT_EQ(files[0].filename().string().substr(0, 26), "Trace-2024-03-10-12-00-01-");
  std::vector<std::string> lines = LinesOf(ReadAll(files[0]));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("room, next second 6"), std::string::npos);
}

// A line break inside an argument (a user name, a scope, a key file's e-mail address) would
// start what looks like a line of its own; it is written as a visible escape. Line breaks
// the format itself holds, and lines without header, stay as they are.
TEST_F(TraceLogTest, LineBreaksFromArgumentsAreEscaped) {
  ASSERT_EQ(Tracer::Create(), S_OK);
  // Text that would pass for a line header if it began a line of its own.
  const std::string forged =
      "2024-03-10T12:00:00.000+00:00    1 E:Auth tovrel_tests!Forged @ 1 ()> forged";
  // A wide argument with CR LF before the forged header.
  const std::u16string wide_forged = u"eve@example.com\r\n" + Wide(forged);
  struct Case {
    const char* what;
    std::function<void()> trace;
    std::vector<std::string> tails;  // the lines written, after the header where there is one
  } cases[] = {
      {"wide argument",
       [&] {
         Tracer::Trace(g_tracer.load(), "Sample::Escape", 1, LEVEL_ERROR, TraceCategory::Auth,
                       false, u"user %s", wide_forged.c_str());
       },
       {"user eve@example.com\\r\\n" + forged}},
      {"8-bit arguments",
       [&] {
         Tracer::Trace(g_tracer.load(), "Sample::Escape", 2, LEVEL_ERROR, TraceCategory::Auth,
                       false, u"%S|%hs", "a\nb", "c\rd");
       },
       {"a\\nb|c\\rd"}},
      {"breaks of the format stay, an argument's are escaped",
       [&] {
         Tracer::Trace(g_tracer.load(), "Sample::Escape", 3, LEVEL_ERROR, TraceCategory::Auth,
                       false, u"report:\r\n%s\r\nend %d", u"x\r\ny", 7);
       },
       {"report:", "x\\r\\ny", "end 7"}},
      {"a line without header is written as formatted",
       [&] {
         Tracer::TracePlain(g_tracer.load(), LEVEL_ERROR, TraceCategory::Generic,
                            u"Configuration: %s", u"Exe name: a\r\nExe version: 1");
       },
       {"Configuration: Exe name: a", "Exe version: 1"}},
  };
  // Every case writes into the same file, so the lines already checked are skipped.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.trace();
    std::vector<std::string> lines = AllLines();
    ASSERT_EQ(lines.size(), seen + c.tails.size());
    for (size_t i = 0; i < c.tails.size(); ++i) {
      const std::string& line = lines[seen + i];
      size_t body = line.find(")> ");
      // Only a case's first line carries a header; later lines come from line breaks in the format
      // and are compared whole.
      std::string tail = i == 0 && body != std::string::npos ? line.substr(body + 3) : line;
      EXPECT_EQ(tail, c.tails[i]);
    }
    seen = lines.size();
  }
}

TEST_F(TraceLogTest, EscapesNearTheEndOfALongLineAreNeverHalved) {
  ASSERT_EQ(Tracer::Create(), S_OK);
  // Each line feed is written as a two-character escape, so 3000 of them need far more room than
  // the line has.
  std::u16string breaks(3000, u'\n');
  Tracer::Trace(g_tracer.load(), "Sample::Escape", 1, LEVEL_ERROR, TraceCategory::Generic, false,
                u"%s", breaks.c_str());
  std::vector<std::string> lines = AllLines();
  ASSERT_EQ(lines.size(), 1u);
  std::string tail = lines[0].substr(lines[0].find(")> ") + 3);
  // The line is 2045 characters when the room after the header is even, and 2044 when it is odd.
  // With 1945 characters of room, 972 escapes fit and the line ends at 2044.
  EXPECT_EQ(lines[0].size(), 2045u - (2045u - lines[0].find(")> ") - 3) % 2);
  ASSERT_EQ(tail.size() % 2, 0u);
  // The message is nothing but whole escapes, none of them cut.
  for (size_t i = 0; i < tail.size(); i += 2) ASSERT_EQ(tail.substr(i, 2), "\\n") << i;
}

TEST_F(TraceLogTest, RollOverByDate) {
  // One millisecond before midnight, local time.
  g_now = Time(2024, 3, 10, 23, 59, 59, 999);
  ASSERT_EQ(Tracer::Create(), S_OK);
  TraceError(u"before midnight %d", 1);
  TraceError(u"before midnight %d", 2);
  // The date changed, so a new file starts, named by the new time.
  g_now = Time(2024, 3, 11, 0, 0, 0, 1);
  TraceError(u"after midnight %d", 3);
  // A clock set back does not go back to the old file or open another.
  g_now = Time(2024, 3, 10, 23, 0, 0);
  TraceError(u"clock set back %d", 4);

  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename().string(), FileNameAt(Time(2024, 3, 10, 23, 59, 59)));
  EXPECT_EQ(files[1].filename().string(), FileNameAt(Time(2024, 3, 11, 0, 0, 0)));
  EXPECT_EQ(LinesOf(ReadAll(files[0])).size(), 2u);
  std::vector<std::string> after = LinesOf(ReadAll(files[1]));
  ASSERT_EQ(after.size(), 2u);
  // The first line after midnight keeps the clock's milliseconds.
  EXPECT_EQ(after[0].substr(0, 23), "2024-03-11T00:00:00.001");
  EXPECT_NE(after[1].find("clock set back 4"), std::string::npos);
}

TEST_F(TraceLogTest, RetentionDeletesOldFilesOfAnyCaseAndLeavesFolders) {
  struct Case {
    DWORD days;  // 0: no value, 31 days
    std::set<std::string> survivors;
  };
  // The cases below keep different subsets of these, decided by the date in the name and the
  // number of days to keep.
  const std::vector<std::string> files = {
      "Trace-2024-03-10-00-00-00-p1.log",  // today
      "Trace-2024-03-09-23-59-59-p1.log",  // yesterday
      "trace-2024-03-08-10-00-00-p2.log",  // lower case
      "TRACE-2024-03-07-10-00-00-p2.LOG",  // upper case
      "Trace-2024-02-09-10-00-00-p3.log",  // 30 days before
      "Trace-2024-02-08-10-00-00-p3.log",  // 31 days before
      "Trace-2023-12-31-23-00-00-p4.log",  // last year
      "Trace-2024-03-01.txt",              // not a log name
      "Other-2024-03-01-00-00-00-p1.log",  // not a log name
  };
  // A folder whose name looks like a log file, which must not be deleted.
  const std::string folder_name = "Trace-2024-03-01-00-00-00-p9.log";  // a folder
  const std::set<std::string> always = {"Trace-2024-03-10-00-00-00-p1.log", "Trace-2024-03-01.txt",
                                        "Other-2024-03-01-00-00-00-p1.log"};
  // Keeping 1 day leaves only today's file, 3 days also one and two days back, and the default 31
  // days files up to 30 days back. Names are matched without regard to case; the .txt and Other-
  // names are never touched.
  Case cases[] = {
      {1, {}},
      {3, {"trace-2024-03-08-10-00-00-p2.log", "Trace-2024-03-09-23-59-59-p1.log"}},
      {0,
       {"Trace-2024-03-09-23-59-59-p1.log", "trace-2024-03-08-10-00-00-p2.log",
        "TRACE-2024-03-07-10-00-00-p2.LOG", "Trace-2024-02-09-10-00-00-p3.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    // Each case needs a fresh folder and a Tracer made after its own settings are written.
    Tracer::Destroy();
    fs::remove_all(ProgramFolder());
    fs::create_directories(ProgramFolder() / folder_name);
    for (const std::string& name : files) std::ofstream(ProgramFolder() / name) << "old";
    ClearSettings();
    SetLogFolder(root_.string());
    if (c.days != 0) SetSetting(u"LogFilesToKeepDays", c.days);
    g_now = Time(2024, 3, 10, 12, 0, 0);
    ASSERT_EQ(Tracer::Create(), S_OK);
    // The first line creates this second's file, and creating it runs retention.
    TraceError(u"retention %d", static_cast<int>(c.days));

    std::set<std::string> expected = always;
    expected.insert(c.survivors.begin(), c.survivors.end());
    // The file made by this case's own line.
    expected.insert(FileNameAt(g_now));
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(ProgramFolder())) {
      if (entry.is_regular_file()) present.insert(entry.path().filename().string());
    }
    EXPECT_EQ(present, expected);
    EXPECT_TRUE(fs::is_directory(ProgramFolder() / folder_name));
  }
}

TEST_F(TraceLogTest, RetentionCutOffAcrossMonthAndYear) {
  fs::create_directories(ProgramFolder());
  for (const char* name : {"Trace-2023-12-31-23-59-59-p1.log", "Trace-2024-01-01-00-00-00-p1.log",
                           "Trace-2024-02-29-08-00-00-p1.log"}) {
    std::ofstream(ProgramFolder() / name) << "old";
  }
  SYSTEMTIME now = Time(2024, 3, 1, 0, 30, 0);
  // The folder is passed with a trailing separator and the cut-off is counted from `now`.
  ASSERT_EQ(DeleteOldLogFiles(Wide(ProgramFolder().string() + "/").c_str(), now, 61), S_OK);
  // 61 days before 1 March 2024 is 31 December 2023: that day and earlier go.
  EXPECT_FALSE(fs::exists(ProgramFolder() / "Trace-2023-12-31-23-59-59-p1.log"));
  EXPECT_TRUE(fs::exists(ProgramFolder() / "Trace-2024-01-01-00-00-00-p1.log"));
  EXPECT_TRUE(fs::exists(ProgramFolder() / "Trace-2024-02-29-08-00-00-p1.log"));
  // A folder that does not exist has nothing to delete.
  EXPECT_EQ(DeleteOldLogFiles(u"/nonexistent-tovrel-folder/", now, 1), S_OK);
}

TEST_F(TraceLogTest, LogFolderRules) {
  WCHAR folder[MAX_PATH];
  // A trailing backslash or slash is removed from the returned folder.
  for (const char* ending : {"", "\\", "/"}) {
    SetLogFolder(root_.string() + ending);
    ASSERT_EQ(GetLogFolder(folder), S_OK);
    EXPECT_EQ(std::u16string(folder), Wide(root_.string())) << ending;
  }
  // Without LogFolder (or with an empty one): the user's application data folder.
  std::u16string user_default =
      Wide(std::string(getenv("XDG_DATA_HOME")) + "\\Corvane\\Tessel\\Tracing");
  ClearSettings();
  ASSERT_EQ(GetLogFolder(folder), S_OK);
  EXPECT_EQ(std::u16string(folder), user_default);
  SetLogFolder("");
  ASSERT_EQ(GetLogFolder(folder), S_OK);
  EXPECT_EQ(std::u16string(folder), user_default);
  // The flag switches to the common folder. It is reset before the result is checked, so a failed
  // assertion cannot leave it set for later tests.
  FLAGS_use_common_appdata_directory_for_tracing = true;
  HRESULT hr = GetLogFolder(folder);
  FLAGS_use_common_appdata_directory_for_tracing = false;
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(std::u16string(folder), u"/var/lib\\Corvane\\Tessel\\Tracing");
}

TEST_F(TraceLogTest, MissingFoldersAreCreatedAndAFailedOpenIsRetried) {
  // A LogFolder that is a file: no folder, no file, the line is dropped.
  std::ofstream(root_ / "blocker") << "x";
  SetLogFolder((root_ / "blocker").string() + "/logs");
  ASSERT_EQ(Tracer::Create(), S_OK);
  TraceError(u"dropped %d", 1);
  // The next line tries again, and the folder is read again for it; missing folders on the
  // way are made, whichever separator names them.
  SetLogFolder((root_ / "a").string() + "\\b/c");
  TraceError(u"kept %d", 2);
  // Built with "/" throughout, though the setting mixed both separators.
  fs::path file = root_ / "a" / "b" / "c" / "tovrel_tests" / FileNameAt(g_now);
  ASSERT_TRUE(fs::exists(file));
  std::vector<std::string> lines = LinesOf(ReadAll(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept 2"), std::string::npos);
}

// The log names users, scopes and addresses: what it creates is its user's alone, even under
// the usual mask that leaves new files readable by everyone, and a folder that was already
// there keeps its mode.
TEST_F(TraceLogTest, NewFilesAndFoldersArePrivateToTheirUser) {
  auto mode_of = [](const fs::path& path) {
    struct stat st {};
    // 0xFFFF when stat fails, which no expected mode matches.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
  };
  // The existing folder gets a known mode, to check that it is left alone.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  fs::path folder = root_ / "logs" / "deep";
  SetLogFolder(folder.string());
  // Under 022, new folders would usually be 0755 and new files 0644.
  mode_t old_mask = umask(022);
  ASSERT_EQ(Tracer::Create(), S_OK);
  TraceError(u"line %d", 1);
  umask(old_mask);

  EXPECT_EQ(mode_of(root_), 0755u);
  // Every folder the tracer created on the way is 0700.
  for (const fs::path& created : {root_ / "logs", folder, folder / "tovrel_tests"}) {
    EXPECT_EQ(mode_of(created), 0700u) << created;
  }
  fs::path file = folder / "tovrel_tests" / FileNameAt(g_now);
  ASSERT_TRUE(fs::exists(file));
  // The log file is 0600.
  EXPECT_EQ(mode_of(file), 0600u);
}

// ---- The failure idiom as the log shows it ------------------------------------------------

uint16_t g_open_line = 0;
// Where the sample functions below record the lines the tracer gives them, for building the
// expected log.
uint16_t g_caller_open_line = 0;
int16_t g_failing_line = 0;

HRESULT Succeeds() {
  FUNCTION_TRACER("Sample::Succeeds", Generic);
  // The line recorded at entry, which the Enter line reports.
  g_open_line = function_tracer.last_successful_line;
  STEP_SUCCEEDED(S_FALSE);
  return function_tracer.result;
}

HRESULT FailsArgument(const void* argument) {
  FUNCTION_TRACER("Sample::FailsArgument", Generic);
  g_open_line = function_tracer.last_successful_line;
  // A null argument fails here with E_INVALIDARG.
  CHECK_ARG(argument != nullptr);
exit:
  // Copied here so the test knows which line reported the failure.
  g_failing_line = function_tracer.failing_line;
  return function_tracer.result;
}

HRESULT PassesOn(HRESULT hr) {
  FUNCTION_TRACER("Sample::PassesOn", Generic);
  // A failure passed in is handed on without an assertion report.
  CHECK_HR_NO_ASSERT(hr);
exit:
  // For this check failing_line is negative, so the test negates it.
  g_failing_line = function_tracer.failing_line;
  return function_tracer.result;
}

HRESULT CallsFailing() {
  FUNCTION_TRACER("Sample::CallsFailing", Auth);
  g_caller_open_line = function_tracer.last_successful_line;
  // A failure in the called function is reported again at this line, under the Auth category.
  CHECK_HR(FailsArgument(nullptr));
exit:
  g_failing_line = function_tracer.failing_line;
  return function_tracer.result;
}

class FunctionLinesTest : public TraceLogTest {
 protected:
  // The lines written, from the level letter on.
  std::vector<std::string> Tails() const {
    // Every line of these tests was written under the fixed clock, so this prefix is the same for
    // all of them.
    std::string prefix = "2024-03-10T12:00:00.000+00:00 " + Hex4(GetCurrentThreadId()) + " ";
    std::vector<std::string> tails;
    for (const std::string& line : AllLines()) {
      EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
      tails.push_back(line.substr(prefix.size()));
    }
    return tails;
  }
};

TEST_F(FunctionLinesTest, EveryOutcomeWithVerboseLevels) {
  // 0x1F lets the verbose and info lines through as well.
  SetSetting(u"Level", 0x1F);
  ASSERT_EQ(Tracer::Create(), S_OK);
  DebugOutputCapture quiet;  // the assertion reports are not under test here

  ASSERT_EQ(Succeeds(), S_FALSE);
  uint16_t succeeds_open = g_open_line;
  ASSERT_EQ(FailsArgument(nullptr), E_INVALIDARG);
  uint16_t fails_open = g_open_line;
  int fails_line = g_failing_line;
  ASSERT_EQ(PassesOn(E_OUTOFMEMORY), E_OUTOFMEMORY);
  // The negated value is the line of the no-assert check.
  int passes_line = -g_failing_line;
  ASSERT_EQ(CallsFailing(), E_INVALIDARG);
  uint16_t calls_open = g_caller_open_line;
  int calls_line = g_failing_line;

  auto at = [](const char* head, int line, const std::string& message) {
    return std::string(head) + " @ " + std::to_string(line) + " ()> " + message;
  };
  // Enter lines carry the open line. Succeeds reports its result two lines further down.
  // PassesOn's Enter line is one above its check. The nested FailsArgument lines fall between the
  // caller's Enter line and its own failure line.
  std::vector<std::string> expected = {
      at("V:Generic tovrel_tests!Sample::Succeeds", succeeds_open, "Enter."),
      at("V:Generic tovrel_tests!Sample::Succeeds", succeeds_open + 2,
         "Succeeded with 0x00000001."),
      at("V:Generic tovrel_tests!Sample::FailsArgument", fails_open, "Enter."),
      at("E:Generic tovrel_tests!Sample::FailsArgument", fails_line,
         "Failed with 0x80070057, last successful line = " + std::to_string(fails_open) + "."),
      at("V:Generic tovrel_tests!Sample::PassesOn", passes_line - 1, "Enter."),
      at("I:Generic tovrel_tests!Sample::PassesOn", passes_line,
         "FAIL_HR_NO_ASSERT(0x8007000e), exiting function"),
      at("V:Generic tovrel_tests!Sample::PassesOn", passes_line,
         "Passed on error 0x8007000e to caller."),
      at("V:Auth tovrel_tests!Sample::CallsFailing", calls_open, "Enter."),
      at("V:Generic tovrel_tests!Sample::FailsArgument", fails_open, "Enter."),
      at("E:Generic tovrel_tests!Sample::FailsArgument", fails_line,
         "Failed with 0x80070057, last successful line = " + std::to_string(fails_open) + "."),
      at("E:Auth tovrel_tests!Sample::CallsFailing", calls_line,
         "Failed with 0x80070057, last successful line = " + std::to_string(calls_open) + "."),
  };
  EXPECT_EQ(Tails(), expected);
}

TEST_F(FunctionLinesTest, DefaultLevelsShowOnlyReportedFailures) {
  ASSERT_EQ(Tracer::Create(), S_OK);
  DebugOutputCapture quiet;
  ASSERT_EQ(Succeeds(), S_FALSE);
  ASSERT_EQ(PassesOn(E_OUTOFMEMORY), E_OUTOFMEMORY);
  ASSERT_EQ(CallsFailing(), E_INVALIDARG);
  std::vector<std::string> tails = Tails();
  // With the default mask of 7, only the two error-level failure reports remain; the verbose and
  // info lines are filtered out.
  ASSERT_EQ(tails.size(), 2u);
  EXPECT_EQ(tails[0].substr(0, 44), "E:Generic tovrel_tests!Sample::FailsArgument");
  EXPECT_EQ(tails[1].substr(0, 40), "E:Auth tovrel_tests!Sample::CallsFailing");
}

// ---- Streams ------------------------------------------------------------------------------

// Hands out its content in the pieces and with the results a test scripts.
class ScriptedStream final : public IStream {
 public:
  struct Step {
    HRESULT result;
    std::string bytes;
  };
  explicit ScriptedStream(std::vector<Step> reads) : reads_(std::move(reads)) {}

  // Set by the first Read, so a test can wait until a writer is inside a read.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{true};  // false: the first Read waits until it is set

  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts: the stream lives on the caller's stack and is never deleted through Release.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    entered = true;
    while (!release) std::this_thread::yield();
    *read = 0;
    // Once the script is used up, every read returns S_FALSE with 0 bytes.
    if (next_ == reads_.size()) return S_FALSE;
    const Step& step = reads_[next_++];
    // Copies no more than the buffer holds; bytes beyond the buffer size in a step are dropped.
    ULONG count = static_cast<ULONG>(std::min<size_t>(size, step.bytes.size()));
    memcpy(buffer, step.bytes.data(), count);
    *read = count;
    return step.result;
  }
  HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  // Seek succeeds without doing anything, so a rewind before copying works.
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return S_OK; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }

 private:
  std::vector<Step> reads_;
  size_t next_ = 0;
};

TEST_F(TraceLogTest, StreamsAreCopiedRawFromTheirStart) {
  ASSERT_EQ(Tracer::Create(), S_OK);
  std::string content;
  // Over 5000 bytes, so the copy takes more than one read.
  for (int i = 0; content.size() < 5000; ++i) content += "{\"n\": " + std::to_string(i) + "}\n";
  ComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->Write(content.data(), static_cast<ULONG>(content.size()), &written), S_OK);
  // Left at its end on purpose: the copy starts from the beginning all the same.
  Tracer::TraceStream(LEVEL_ERROR, TraceCategory::Json, stream.Get());
  Tracer::TraceStream(LEVEL_VERBOSE, TraceCategory::Json, stream.Get());  // filtered out
  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  // Just the mark, the raw bytes and one CR LF: a stream line has no header.
  EXPECT_EQ(ReadAll(files[0]), "\xEF\xBB\xBF" + content + "\r\n");
}

TEST_F(TraceLogTest, StreamReadResultsDecideTheEnding) {
  // An empty read ends the copy even with S_OK. S_FALSE ends it after keeping its bytes. A failed
  // read ends it with no CR LF, and a failed first read writes nothing.
  struct Case {
    const char* what;
    std::vector<ScriptedStream::Step> reads;
    std::string logged;
  } cases[] = {
      {"empty read ends", {{S_OK, "abc"}, {S_OK, ""}, {S_OK, "never"}}, "abc\r\n"},
      {"short last read is kept", {{S_OK, "abc"}, {S_FALSE, "de"}, {S_OK, "never"}}, "abcde\r\n"},
      {"failed read: no line end", {{S_OK, "abc"}, {E_FAIL, ""}}, "abc"},
      {"failed first read", {{STG_E_INVALIDPOINTER, ""}}, ""},
  };
  ASSERT_EQ(Tracer::Create(), S_OK);
  // All cases write into one file, so the expected content grows case by case.
  std::string expected = "\xEF\xBB\xBF";
  for (const Case& c : cases) {
    ScriptedStream stream(c.reads);
    Tracer::TraceStream(LEVEL_ERROR, TraceCategory::Json, &stream);
    expected += c.logged;
    std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 1u) << c.what;
    EXPECT_EQ(ReadAll(files[0]), expected) << c.what;
  }
}

// Threads writing streamed and formatted lines into one file at once: every line of the file
// is one whole line of one thread. A stream that takes several reads, and its line end, must
// not let another thread's line in between.
TEST_F(TraceLogTest, ConcurrentStreamedAndPlainLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  // 400-byte reads, so each stream text of over 2500 bytes takes seven reads.
  constexpr size_t kPiece = 400;
  auto stream_text = [](int thread, int round) {
    return "STREAM " + std::to_string(thread) + " " + std::to_string(round) + " " +
           std::string(2500, 'x');
  };
  ASSERT_EQ(Tracer::Create(), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Several reads, the last one short.
        std::string text = stream_text(t, i);
        std::vector<ScriptedStream::Step> reads;
        for (size_t at = 0; at < text.size(); at += kPiece) {
          // Every piece but the last returns S_OK; the last returns S_FALSE.
          reads.push_back({at + kPiece < text.size() ? S_OK : S_FALSE, text.substr(at, kPiece)});
        }
        ScriptedStream stream(std::move(reads));
        Tracer::TraceStream(LEVEL_ERROR, TraceCategory::Json, &stream);
        Tracer::Trace(g_tracer.load(), "Sample::Concurrent", 7, LEVEL_ERROR, TraceCategory::Generic,
                      false, u"thread %d line %d", t, i);
        Tracer::TracePlain(g_tracer.load(), LEVEL_ERROR, TraceCategory::Generic, u"PLAIN %d %d", t,
                           i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      expected.insert(stream_text(t, i));
      expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i));
      expected.insert("PLAIN " + std::to_string(t) + " " + std::to_string(i));
    }
  }
  const std::regex header_line(std::string(kHeaderPattern) + "thread \\d+ line \\d+");
  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string content = ReadAll(files[0]);
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
  std::set<std::string> seen;
  std::vector<std::string> torn;
  for (const std::string& line : LinesOf(content)) {
    // A formatted line is known by its message, the rest by their whole text.
    std::string key = line;
    // A formatted line is keyed by its message after ")> "; stream and plain lines by their whole
    // text.
    if (line.compare(0, 6, "STREAM") != 0 && std::regex_match(line, header_line)) {
      key = line.substr(line.find(")> ") + 3);
    }
    // A line matching no expected text is one that was mixed with another thread's output.
    if (expected.count(key) == 0) {
      torn.push_back(line.substr(0, 120) + (line.size() > 120 ? "..." : ""));
    } else {
      EXPECT_TRUE(seen.insert(key).second) << "written twice: " << key.substr(0, 40);
    }
  }
  EXPECT_EQ(torn.size(), 0u) << "first: " << (torn.empty() ? "" : torn[0]);
  // Every expected line arrived, and none twice.
  EXPECT_EQ(seen.size(), expected.size());
}

// ---- Debugger -----------------------------------------------------------------------------

int g_breaks = 0;
// Counts breaks instead of stopping the process.
void CountBreak() { ++g_breaks; }

class DebuggerTest : public TraceLogTest {
 protected:
  void SetUp() override {
    TraceLogTest::SetUp();
    // Breaks go to the counter, which starts at zero for each test.
    PlatformSetDebugBreakHandler(&CountBreak);
    g_breaks = 0;
  }
  void TearDown() override {
    PlatformSetDebuggerPresent(-1);
    PlatformSetDebugBreakHandler(nullptr);
    // Process-wide switches that the break cases change, reset for later tests.
    DebugBreakOnAssert = false;
    FLAGS_quarry_break_on_level_error = false;
    TraceLogTest::TearDown();
  }
};

TEST_F(DebuggerTest, LinesAndStreamsAreMirroredWhileADebuggerIsAttached) {
  ASSERT_EQ(Tracer::Create(), S_OK);
  DebugOutputCapture capture;
  // With no debugger, nothing is mirrored.
  PlatformSetDebuggerPresent(0);
  TraceError(u"unseen %d", 1);
  EXPECT_EQ(capture.Text(), "");
  PlatformSetDebuggerPresent(1);
  TraceError(u"seen %d", 2);
  ScriptedStream stream({{S_OK, "raw"}});
  Tracer::TraceStream(LEVEL_ERROR, TraceCategory::Json, &stream);
  std::vector<std::string> lines = AllLines();
  ASSERT_EQ(lines.size(), 3u);
  // The formatted line with its CR LF, then the stream's bytes and their CR LF; the unseen line is
  // not there.
  EXPECT_EQ(capture.Text(), lines[1] + "\r\nraw\r\n");
}

TEST_F(DebuggerTest, DebuggerCopiesOfRanges) {
  DebugOutputCapture capture;
  PlatformSetDebuggerPresent(1);
  // Only the given count is sent, here "ab".
  OutputBytesToDebugger("abc", 2);
  // A length that includes the terminator is passed as it is.
  OutputBytesToDebugger("xyz", 4);  // ends with its NUL: passed as it is
  // A zero length sends nothing; SIZE_MAX sends the warning text instead of the bytes.
  OutputBytesToDebugger("never read", 0);
  OutputBytesToDebugger("never read", SIZE_MAX);
  EXPECT_EQ(capture.Text(),
            "abxyzWARNING: Just tried to output a message that is too large, not printing as "
            "could not guarantee null termination - this is likely a bug");
}

TEST_F(DebuggerTest, BreakRules) {
  ASSERT_EQ(Tracer::Create(), S_OK);
  DebugOutputCapture quiet;
  // A break needs the caller to allow it, DebugBreakOnAssert, a debugger and a line that passes
  // the filter. FATAL needs only those; ERROR also needs the break-on-error flag; WARNING never
  // breaks.
  struct Case {
    TraceLevel level;
    TraceCategory category;
    bool allow_break;
    bool break_on_error_flag;
    bool break_on_assert;
    int debugger;
    int breaks;
  } cases[] = {
      {LEVEL_FATAL, TraceCategory::Generic, true, false, true, 1, 1},
      {LEVEL_FATAL, TraceCategory::Generic, false, false, true, 1, 0},
      {LEVEL_FATAL, TraceCategory::Generic, true, false, false, 1, 0},
      {LEVEL_FATAL, TraceCategory::Generic, true, false, true, 0, 0},
      {LEVEL_FATAL, TraceCategory::QueryInterface, true, false, true, 1, 0},  // filtered out
      {LEVEL_ERROR, TraceCategory::Generic, true, false, true, 1, 0},
      {LEVEL_ERROR, TraceCategory::Generic, true, true, true, 1, 1},
      {LEVEL_WARNING, TraceCategory::Generic, true, true, true, 1, 0},
  };
  for (const Case& c : cases) {
    g_breaks = 0;
    FLAGS_quarry_break_on_level_error = c.break_on_error_flag;
    DebugBreakOnAssert = c.break_on_assert;
    PlatformSetDebuggerPresent(c.debugger);
    Tracer::Trace(g_tracer.load(), "Sample::Break", 1, c.level, c.category, c.allow_break, u"b");
    // The case index goes into the failure message.
    EXPECT_EQ(g_breaks, c.breaks) << &c - cases;
  }
}

// ---- Reclamation --------------------------------------------------------------------------

TEST_F(TraceLogTest, RemovalWaitsForAThreadStillWritingALine) {
  ASSERT_EQ(Tracer::Create(), S_OK);
  ScriptedStream stream({{S_OK, "slow"}});
  // The first Read will wait until release is set.
  stream.release = false;
  std::thread writer([&] { Tracer::TraceStream(LEVEL_ERROR, TraceCategory::Json, &stream); });
  while (!stream.entered) std::this_thread::yield();
  std::atomic<bool> destroyed{false};
  std::thread remover([&] {
    Tracer::Destroy();
    destroyed = true;
  });
  // Gives Destroy time to finish if it were not waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed);              // the stream's copy still holds the instance
  EXPECT_EQ(g_tracer.load(), nullptr);  // but it is no longer installed
  stream.release = true;
  writer.join();
  remover.join();
  EXPECT_TRUE(destroyed);
  std::vector<fs::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadAll(files[0]), "\xEF\xBB\xBFslow\r\n");
}

std::atomic<int64_t> g_ticks{0};

// Each call one second after the one before, so that every new Tracer gets a file name of
// its own.
void TickingNow(SYSTEMTIME* now) {
  // The starting moment as a FILETIME count, computed once.
  static const ULONGLONG base = [] {
    SYSTEMTIME start = Time(2024, 3, 10, 0, 0, 0);
    FILETIME time;
    SystemTimeToFileTime(&start, &time);
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  }();
  // 10,000,000 units of 100 ns make one second, so each call is one second after the one before.
  ULONGLONG value = base + static_cast<ULONGLONG>(g_ticks.fetch_add(1)) * 10000000ULL;
  FILETIME time = {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
  FileTimeToSystemTime(&time, now);
}

HRESULT StressFailure(int thread, int index) {
  FUNCTION_TRACER("Stress::Failure", Generic);
  (void)thread;
  (void)index;
  // Always fails, so each call writes the same failure report.
  CHECK_BOOL(false, E_FAIL);
exit:
  return function_tracer.result;
}

TEST_F(TraceLogTest, StressReplacingAndDestroyingWhileThreadsTrace) {
  constexpr int kThreads = 4;
  constexpr int kReplacements = 150;
  SetSetting(u"MaxLogFileSize", 64 * 1024);  // roll-over by size as well
  // Every read of the clock moves it one second, so Tracers, roll-overs and lines keep getting new
  // file names.
  Tracer::SetLocalTimeSourceForTesting(&TickingNow);
  DebugOutputCapture quiet;  // the failure reports
  const std::string payload(180, 'p');
  const std::u16string wide_payload = Wide(payload);
  const std::string stream_payload(100, 's');

  ASSERT_EQ(Tracer::Create(), S_OK);
  std::atomic<bool> tracing{true};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; tracing; ++i) {
        // Each thread cycles through a failure report, a stream, and two rounds of formatted and
        // plain lines.
        switch (i % 5) {
          case 0:
            (void)StressFailure(t, i);
            break;
          case 1: {
            std::string content = "STREAM " + std::to_string(t) + " " + std::to_string(i) + " " +
                                  stream_payload + "\r\n";
            ScriptedStream stream({{S_OK, content}});
            Tracer::TraceStream(LEVEL_ERROR, TraceCategory::Json, &stream);
            break;
          }
          default:
            // The filter check and the write are separate calls, so the Tracer may change between
            // them.
            if (Tracer::IsTraced(TraceCategory::Generic, LEVEL_ERROR)) {
              Tracer::Trace(g_tracer.load(), "Stress::Line", 7, LEVEL_ERROR, TraceCategory::Generic,
                            false, u"thread %d line %d %s", t, i, wide_payload.c_str());
            }
            Tracer::TracePlain(g_tracer.load(), LEVEL_ERROR, TraceCategory::Generic, u"PLAIN %d %d",
                               t, i);
            break;
        }
      }
    });
  }
  std::thread replacer([&] {
    while (started.load() < kThreads) std::this_thread::yield();
    for (int r = 0; r < kReplacements; ++r) {
      EXPECT_EQ(Tracer::Create(), S_OK);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      // Every third round also removes the Tracer, so threads run with none installed too.
      if (r % 3 == 2) Tracer::Destroy();
    }
    tracing = false;
  });
  for (std::thread& thread : threads) thread.join();
  replacer.join();
  Tracer::Destroy();

  // Each line must be one of the four forms written, whole.
  const std::regex line_pattern(std::string("(") + kHeaderPattern +
                                "(thread (\\d+) line (\\d+) p{180}|Failed with 0x80004005, "
                                "last successful line = \\d+\\.)|PLAIN \\d+ \\d+|STREAM \\d+ "
                                "\\d+ s{100})");
  std::set<std::string> seen;
  size_t lines = 0;
  std::vector<fs::path> files = LogFiles();
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    std::string content = ReadAll(file);
    ASSERT_EQ(content.substr(0, 3), "\xEF\xBB\xBF") << file;
    if (content.size() > 3) {
      // A file holding more than its mark ends with a complete line.
      EXPECT_EQ(content.substr(content.size() - 2), "\r\n") << file;
    }
    for (const std::string& line : LinesOf(content)) {
      if (line.empty()) continue;  // the separate line end of a stream that ended with one
      ++lines;
      EXPECT_TRUE(std::regex_match(line, line_pattern)) << file << ": " << line;
      size_t body = line.find("> ");
      std::string key = body == std::string::npos ? line : line.substr(body);
      if (key.find("Failed with") != std::string::npos) continue;  // same text every time
      EXPECT_TRUE(seen.insert(key).second) << "written twice: " << line;
    }
  }
  EXPECT_GT(lines, 0u);
  // The ticking clock and size roll-over spread the lines over more than one file.
  EXPECT_GT(files.size(), 1u);
}

}  // namespace

namespace {

const TraceFlag* FindFlag(const std::u16string& name) {
  // Walks the registered flags from the head of the list, comparing names.
  for (const TraceFlag* flag = g_trace_flags; flag != nullptr; flag = flag->next) {
    if (name == flag->name) return flag;
  }
  return nullptr;
}

}  // namespace

TEST(TraceFlags, BothFlagsAreRegisteredAtStartUp) {
  struct Case {
    const char16_t* name;
    const char16_t* description;
    bool* value;
  } cases[] = {
      {u"quarry_break_on_level_error", u"Breaks in Trace when error level is LEVEL_ERRROR",
       &FLAGS_quarry_break_on_level_error},
      {u"use_common_appdata_directory_for_tracing",
       u"If true, CSIDL_COMMON_APPDATA directory is used for tracing. Else CSIDL_LOCAL_APPDATA "
       u"will be used.",
       &FLAGS_use_common_appdata_directory_for_tracing},
  };
  for (const Case& c : cases) {
    // Both flags are registered before the test runs.
    const TraceFlag* flag = FindFlag(c.name);
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(std::u16string(flag->source_file), u"core\\tracer.cc");
    EXPECT_EQ(std::u16string(flag->description), c.description);
    // Kind 0 for both flags; default and current value are false.
    EXPECT_EQ(flag->kind, 0u);
    EXPECT_EQ(flag->value, c.value);
    EXPECT_FALSE(flag->default_value);
    EXPECT_FALSE(*flag->value);
  }
}

TEST(TraceFlags, ANewNameGoesToTheHead) {
  static bool value = false;
  // Static, because the list keeps a pointer to the flag after the test.
  static TraceFlag flag = {u"tests\\tracer_test.cc",
                           u"test_only_flag",
                           u"A test's own flag.",
                           0,
                           &value,
                           false,
                           nullptr};
  TraceFlag* before = g_trace_flags;
  RegisterTraceFlag(&flag);
  // Registering a new name puts it at the head of the list, ahead of the flags already there.
  EXPECT_EQ(g_trace_flags, &flag);
  EXPECT_EQ(flag.next, before);
}

TEST(TraceFlagsDeathTest, ASecondFlagOfTheSameNameIsFatal) {
  // The threadsafe style runs the death test in a fresh process of this binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static bool value = false;
  static TraceFlag again = {u"core\\tracer.cc",
                            u"quarry_break_on_level_error",
                            u"Declared again.",
                            0,
                            &value,
                            false,
                            nullptr};
  // The expected message is a regular expression, so its backslashes and dot are escaped.
  EXPECT_DEATH(RegisterTraceFlag(&again),
               "\n\n#\n# Fatal error in core\\\\tracer\\.cc, line 0\n# flag "
               "quarry_break_on_level_error declared twice\n#\n\n");
}
