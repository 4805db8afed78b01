// The configuration report: its exact text, and that it reaches the first log of a process
// once. The report is built and logged once per process, so each case runs in a process of
// its own (a death-test child that runs only that case).
#include "report/reporting.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "core/holders.h"
#include "support/trace_log_folder.h"
#include "support/wide_text.h"
#include "tovrel/tovrel_interface.h"

// Declared here so the test can call the library's class-object entry point directly.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);

namespace {

// Checks inside a child process: a failure names itself on stderr and ends the child.
#define REQUIRE(condition)                                                                \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      fprintf(stderr, "%s:%d: requirement failed: %s\n", __FILE__, __LINE__, #condition); \
      _exit(1);                                                                           \
    }                                                                                     \
  } while (0)
// Each argument is evaluated once into a std::string; both texts are printed between brackets, so
// differences in whitespace and line endings are visible before the child exits with 1.
#define REQUIRE_TEXT(actual, expected)                                                           \
  do {                                                                                           \
    std::string actual_ = (actual), expected_ = (expected);                                      \
    if (actual_ != expected_) {                                                                  \
      fprintf(stderr, "%s:%d: got\n[%s]\nexpected\n[%s]\n", __FILE__, __LINE__, actual_.c_str(), \
              expected_.c_str());                                                                \
      _exit(1);                                                                                  \
    }                                                                                            \
  } while (0)

// The time FixedNow hands to the tracer; a test changes it between log files so each file gets its
// own name.
SYSTEMTIME g_now;
void FixedNow(SYSTEMTIME* now) { *now = g_now; }

// The report as the sources this test reads on its own say it should be.
std::string ExpectedReport(const std::string& zone, int language) {
  // readlink writes no terminating zero, so the buffer starts zeroed and one byte is held back to
  // keep the path terminated.
  char exe[4096] = {};
  ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  REQUIRE(length > 0);
  struct utsname names;
  REQUIRE(uname(&names) == 0);
  unsigned major = 0, minor = 0, build = 0;
  // Missing parts stay 0: a release such as "6.8-arch1" stops scanning at the dash and gives
  // 6.8.0.
  sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
  unsigned level = 0, revision = 0;
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  REQUIRE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
  // CPUID leaf 1 holds the stepping in bits 0-3, the model in 4-7 and the family in 8-11; the
  // extended model (bits 16-19) is added for families 6 and 15, and the extended family (bits
  // 20-27) for 15 only. For example, eax 0x000906EA gives family 6, model 0x9E and revision
  // 0x9E0A. On other architectures, level and revision stay 0.
  unsigned family = (eax >> 8) & 0xF;
  unsigned model = (eax >> 4) & 0xF;
  if (family == 0x6 || family == 0xF) model |= ((eax >> 16) & 0xF) << 4;
  if (family == 0xF) family += (eax >> 20) & 0xFF;
  level = family;
  revision = (model << 8) | (eax & 0xF);
#endif
  char text[8192];
  snprintf(text, sizeof(text),
           "Exe name: %s\r\nExe version: 0.0.0.0\r\nProduct version: " TOVREL_VERSION
           "\r\n"
           "OS Version: %u.%u.%u\r\nOS Service Pack: 0.0\r\nOS Suite/Product: 0/1\r\n"
           "Processor arch: 9/%u/%u\r\nProcess Id: %d\r\nProcess architecture: x64\r\n"
           "Default language: %d\r\nDefault language in this dll: 0\r\nTimezone: %s",
           exe, major, minor, build, level, revision, static_cast<int>(getpid()), language,
           zone.c_str());
  return text;
}

class ReportingTest : public tovrel::testing::TraceLogFolder {
 protected:
  // TZ and LANG are set before each child starts, and LC_ALL and LC_MESSAGES are removed so LANG
  // alone decides the language; the German locale is what the tests expect as 0x0407. The local
  // time source is fixed so log file names are predictable.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork
    TraceLogFolder::SetUp();
    setenv("TZ", "America/Los_Angeles", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    g_now = SYSTEMTIME{2026, 3, 2, 10, 12, 0, 0, 0};
    Tracer::SetLocalTimeSourceForTesting(&FixedNow);
  }
  void TearDown() override {
    Tracer::SetLocalTimeSourceForTesting(nullptr);
    TraceLogFolder::TearDown();
  }

  // A line on the installed log, to show which file is current.
  static void Mark(const WCHAR* text) {
    // Logged at LEVEL_ALWAYS under the Parser category, so the line passes whatever filtering the
    // case set up.
    Tracer::TracePlain(g_tracer.load(), LEVEL_ALWAYS, TraceCategory::Parser, u"%s", text);
  }
};

// A second call must return the same pointer, and a null out-parameter must be rejected with
// E_INVALIDARG.
TEST_F(ReportingTest, TheTextFromTheSystemsOwnDescriptions) {
  auto child = [&] {
    const WCHAR* text = nullptr;
    REQUIRE(GetConfiguration(&text) == S_OK);
    REQUIRE_TEXT(test_support::NarrowOrNull(text), ExpectedReport("America/Los_Angeles", 0x0407));
    const WCHAR* again = nullptr;
    REQUIRE(GetConfiguration(&again) == S_OK);
    REQUIRE(again == text);  // built once, then lent out
    REQUIRE(GetConfiguration(nullptr) == E_INVALIDARG);
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReportingTest, AZoneThatCannotBeIdentifiedIsUnknown) {
  auto child = [&] {
    // Set inside the child, before the first GetConfiguration call, because the report is built
    // only once per process.
    setenv("TZ", "Not/AZone", 1);
    setenv("LANG", "C", 1);
    const WCHAR* text = nullptr;
    REQUIRE(GetConfiguration(&text) == S_OK);
    REQUIRE_TEXT(test_support::NarrowOrNull(text), ExpectedReport("Unknown", 0x007F));
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReportingTest, WrittenOnceAndOnlyIntoTheFirstLog) {
  auto child = [&] {
    // After the first log is written, a second Tracer::Create opens a new log; the second
    // LogConfiguration must add nothing to it.
    StartTracing();
    REQUIRE(LogConfiguration() == S_OK);
    Mark(u"end of the first log");
    REQUIRE(Tracer::Create() == S_OK);
    g_now.wSecond = 1;  // the next log file gets a name of its own
    REQUIRE(LogConfiguration() == S_OK);
    Mark(u"end of the second log");
    std::vector<std::string> files = LogFiles();
    REQUIRE(files.size() == 2);
    std::string first = tovrel::testing::ReadFileText(files[0]);
    std::string second = tovrel::testing::ReadFileText(files[1]);
    // The report is the first line of the first log, after the byte-order mark.
    REQUIRE_TEXT(first,
                 "\xEF\xBB\xBF"
                 "Configuration: " +
                     ExpectedReport("America/Los_Angeles", 0x0407) +
                     "\r\nend of the first log\r\n");
    REQUIRE_TEXT(second,
                 "\xEF\xBB\xBF"
                 "end of the second log\r\n");
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReportingTest, NotWrittenWhenTracingIsOffAtTheFirstCall) {
  auto child = [&] {
    // Tracing is disabled at the first LogConfiguration call; turning it on and recreating the
    // tracer afterwards must not bring the report back.
    REQUIRE(SetDword(HKEY_LOCAL_MACHINE, kTracingKey, u"Enabled", 0) == ERROR_SUCCESS);
    StartTracing();
    REQUIRE(LogConfiguration() == S_OK);
    REQUIRE(SetDword(HKEY_LOCAL_MACHINE, kTracingKey, u"Enabled", 1) == ERROR_SUCCESS);
    REQUIRE(Tracer::Create() == S_OK);
    REQUIRE(LogConfiguration() == S_OK);
    Mark(u"tracing is on now");
    REQUIRE_TEXT(LogText(),
                 "\xEF\xBB\xBF"
                 "tracing is on now\r\n");
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReportingTest, NotWrittenWithoutTheGenericCategory) {
  auto child = [&] {
    // The category mask excludes the generic category at the first call; widening it afterwards
    // does not bring the report back.
    REQUIRE(SetDword(HKEY_LOCAL_MACHINE, kTracingKey, u"Categories", 0x200) == ERROR_SUCCESS);
    StartTracing();
    REQUIRE(LogConfiguration() == S_OK);
    REQUIRE(SetDword(HKEY_LOCAL_MACHINE, kTracingKey, u"Categories", 0x7FFFFFFF) == ERROR_SUCCESS);
    REQUIRE(Tracer::Create() == S_OK);
    REQUIRE(LogConfiguration() == S_OK);  // not repeated later
    Mark(u"Parser line");
    REQUIRE_TEXT(LogText(),
                 "\xEF\xBB\xBF"
                 "Parser line\r\n");
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReportingTest, WrittenWhateverTheLevelMasks) {
  auto child = [&] {
    StartTracing(0);  // every level mask empty: only level-0 lines pass
    REQUIRE(LogConfiguration() == S_OK);
    REQUIRE_TEXT(LogText(),
                 "\xEF\xBB\xBF"
                 "Configuration: " +
                     ExpectedReport("America/Los_Angeles", 0x0407) + "\r\n");
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReportingTest, ConcurrentFirstCallsWriteOneReport) {
  auto child = [&] {
    // Eight threads meet at a spin barrier so their first calls overlap; all must receive the same
    // text, and the log must contain exactly one report.
    StartTracing();
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<const WCHAR*> texts(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // The spin keeps each thread busy until all eight have arrived at the barrier.
        while (ready.load() < kThreads) {
        }
        REQUIRE(LogConfiguration() == S_OK);
        REQUIRE(GetConfiguration(&texts[i]) == S_OK);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const WCHAR* text : texts) REQUIRE(text == texts[0] && text != nullptr);
    REQUIRE(Count(LogText(), "Configuration: ") == 1);
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ReportingTest, TheClassRequestOpensTheLogWithTheReport) {
  auto child = [&] {
    // Requesting the class object alone must open the log with the report; with TZ set to
    // Europe/Amsterdam, the report is expected to name Europe/Berlin.
    setenv("TZ", "Europe/Amsterdam", 1);
    ComPtr<IClassFactory> factory;
    REQUIRE(DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory,
                              reinterpret_cast<void**>(factory.Receive())) == S_OK);
    REQUIRE_TEXT(LogText(),
                 "\xEF\xBB\xBF"
                 "Configuration: " +
                     ExpectedReport("Europe/Berlin", 0x0407) + "\r\n");
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
