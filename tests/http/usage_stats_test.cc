#include "http/usage_stats.h"

#include <gtest/gtest.h>

#include "support/debug_capture.h"
#include "support/trace_log_capture.h"

namespace {

TEST(UsageStats, NamesAreCheckedThoughNothingIsRecorded) {
  struct Case {
    const char* name;
    HRESULT expected;
  } cases[] = {
      {nullptr, E_INVALIDARG},
      {"", E_INVALIDARG},
      {"winhttp_requests", S_OK},
      {"winhttp_response_200", S_OK},
  };
  DebugOutputCapture debug;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(AddToCounterStat(c.name), c.expected);
    EXPECT_EQ(RecordTimerStat(c.name, 4096), c.expected);
  }
  // A bad name is a reported failure.
  EXPECT_NE(debug.Text().find("AddToCounterStat"), std::string::npos);
  EXPECT_NE(debug.Text().find("RecordTimerStat"), std::string::npos);
}

TEST(UsageStats, ValidNamesLeaveOnlyFunctionTracing) {
  TraceLogCapture log;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(AddToCounterStat("winhttp_statistic_probe"), S_OK);
    EXPECT_EQ(RecordTimerStat("winhttp_statistic_probe", 12345678), S_OK);
  }
  ASSERT_TRUE(log.Contains("AddToCounterStat")) << "the log should hold the function tracing";
  // The name and the value appear nowhere: nothing records them, and the functions trace
  // only their own outcome.
  EXPECT_FALSE(log.Contains("winhttp_statistic_probe"));
  EXPECT_FALSE(log.Contains("12345678"));
}

}  // namespace
