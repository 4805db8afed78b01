/*
 * Drives FunctionTracer through small functions written in the house style: the tracer opens at
 * the top, checks jump to the exit label on failure, and the function returns the tracer's result.
 * A failure reported at its check records its line in failing_line and, unless the category is
 * NoAssert or None, writes an assertion report that DebugOutputCapture collects. A failure passed
 * on without a report leaves a negative line instead. last_successful_line follows the steps that
 * passed, starting at the tracer's own line.
 */
#include "core/function_tracer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/debug_capture.h"
#include "core/holders.h"

// Gives kTraceSourceFile, the file name that the tracer's reports quote.
TRACE_SOURCE_FILE("tests\\function_tracer_test.cc")

namespace {

int g_breaks = 0;
// Installed as the break handler so that a break is counted, not taken.
void CountBreak() { ++g_breaks; }

// A function in the house style that fails at its argument check.
HRESULT CheckArgument(const void* argument, TraceCategory category, int16_t* failing_line,
                      uint16_t* last_line, uint16_t* open_line) {
  FunctionTracer function_tracer("Sample::CheckArgument", kTraceSourceFile, __LINE__, category);
  *open_line = function_tracer.last_successful_line;
  if (argument == nullptr) {
    function_tracer.Failed(E_INVALIDARG, __LINE__);
    *failing_line = function_tracer.failing_line;
    *last_line = function_tracer.last_successful_line;
    // Skips Succeeded, so the failure's result and line are what the caller gets back.
    goto exit;
  }
  function_tracer.Succeeded(S_FALSE, __LINE__);
exit:
  return function_tracer.result;
}

HRESULT PassOn(HRESULT hr, int16_t* failing_line) {
  FUNCTION_TRACER("Sample::PassOn", Generic);
  // The NO_ASSERT form passes a failure on without a report, and its line is recorded negated.
  CHECK_HR_NO_ASSERT(hr);
exit:
  *failing_line = function_tracer.failing_line;
  return function_tracer.result;
}

HRESULT Steps(HRESULT first, bool second_ok, uint16_t* last_line) {
  FUNCTION_TRACER("Sample::Steps", Generic);
  // Each passing check moves last_successful_line forward to its own line.
  CHECK_HR(first);
  CHECK_BOOL(second_ok, E_FAIL);
exit:
  *last_line = function_tracer.last_successful_line;
  return function_tracer.result;
}

}  // namespace

TEST(FunctionTracer, ReportedFailureMakesTheNinePieceAssertionReport) {
  DebugOutputCapture capture;
  int16_t failing_line = 0;
  uint16_t last_line = 0;
  uint16_t open_line = 0;
  EXPECT_EQ(CheckArgument(nullptr, TraceCategory::Generic, &failing_line, &last_line, &open_line),
            E_INVALIDARG);
  EXPECT_GT(failing_line, 0);
  // Nothing succeeded yet: the last successful line is the line of the opening.
  EXPECT_EQ(last_line, open_line);
  std::string expected =
      "Assertion failure in: Sample::CheckArgument [tests\\function_tracer_test.cc @ " +
      std::to_string(failing_line) + "]: 0x80070057 The parameter is incorrect.\r\n\n";
  EXPECT_EQ(capture.Text(), expected);
}

TEST(FunctionTracer, CategoryDecidesWhetherTheReportIsMade) {
  struct Case {
    TraceCategory category;
    bool reports;
  } cases[] = {
      {TraceCategory::NoAssert, false},      {TraceCategory::None, false},
      {TraceCategory::Generic, true},        {TraceCategory::Json, true},
      {TraceCategory::QueryInterface, true},
  };
  for (const Case& c : cases) {
    DebugOutputCapture capture;
    int16_t failing_line = 0;
    uint16_t last_line = 0;
    uint16_t open_line = 0;
    EXPECT_EQ(CheckArgument(nullptr, c.category, &failing_line, &last_line, &open_line),
              E_INVALIDARG);
    EXPECT_EQ(!capture.Text().empty(), c.reports) << static_cast<uint32_t>(c.category);
  }
}

TEST(FunctionTracer, UnknownCodeAndBreakRules) {
  DebugOutputCapture capture;
  uint16_t last_line = 0;
  g_breaks = 0;
  PlatformSetDebugBreakHandler(&CountBreak);
  DebugBreakOnAssert = true;

  PlatformSetDebuggerPresent(0);
  EXPECT_EQ(Steps(static_cast<HRESULT>(0x80041234), true, &last_line),
            static_cast<HRESULT>(0x80041234));
  // A code with no system message shows as Unknown error followed by its hex value.
  EXPECT_NE(capture.Text().find("]: Unknown error 0x80041234\n"), std::string::npos)
      << capture.Text();
  EXPECT_EQ(g_breaks, 0);  // no debugger attached: the report is made, no break

  // A break needs both a debugger and DebugBreakOnAssert: here both hold, and below only the flag
  // is cleared.
  PlatformSetDebuggerPresent(1);
  EXPECT_EQ(Steps(S_OK, false, &last_line), E_FAIL);
  EXPECT_EQ(g_breaks, 1);

  DebugBreakOnAssert = false;
  EXPECT_EQ(Steps(S_OK, false, &last_line), E_FAIL);
  EXPECT_EQ(g_breaks, 1);

  PlatformSetDebuggerPresent(-1);
  PlatformSetDebugBreakHandler(nullptr);
}

TEST(FunctionTracer, StepsRecordResultAndLine) {
  uint16_t last_line = 0;
  // S_FALSE passes CHECK_HR as a success, and Steps returns S_OK once both checks pass.
  EXPECT_EQ(Steps(S_FALSE, true, &last_line), S_OK);
  uint16_t after_both = last_line;
  // Opened here so that the second call's failure report is caught instead of reaching the test
  // output.
  DebugOutputCapture capture;
  EXPECT_EQ(Steps(S_FALSE, false, &last_line), E_FAIL);
  // The failing check did not advance the last successful line past the first step.
  EXPECT_LT(last_line, after_both);
}

TEST(FunctionTracer, PassedOnFailureHasNegativeLineAndNoReport) {
  DebugOutputCapture capture;
  int16_t failing_line = 0;
  EXPECT_EQ(PassOn(E_OUTOFMEMORY, &failing_line), E_OUTOFMEMORY);
  EXPECT_LT(failing_line, 0);
  EXPECT_EQ(capture.Text(), "");
  EXPECT_EQ(PassOn(S_FALSE, &failing_line), S_FALSE);
  // A success leaves failing_line at zero and passes its code through unchanged.
  EXPECT_EQ(failing_line, 0);
}

TEST(FunctionTracer, DetailTextIsReleasedByTheDestructor) {
  // Under the address sanitizer a leak here fails the run.
  FunctionTracer tracer("Sample::Detail", "x.cc", 1, TraceCategory::Generic);
  // From here the buffer belongs to the tracer; nothing in the test frees it.
  tracer.detail = static_cast<WCHAR*>(CoTaskMemAlloc(8 * sizeof(WCHAR)));
  ASSERT_NE(tracer.detail, nullptr);
  tracer.detail[0] = u'x';
  tracer.detail[1] = 0;
}

TEST(TraceNames, CategoriesAndLevels) {
  EXPECT_EQ(std::u16string(TraceCategoryName(TraceCategory::Generic)), u"Generic");
  EXPECT_EQ(std::u16string(TraceCategoryName(TraceCategory::TwoWayCalendar)), u"2WayCalendar");
  // A category without a name of its own reads Unknown, while None and any value outside the known
  // set read Invalid.
  EXPECT_EQ(std::u16string(TraceCategoryName(TraceCategory::Unknown27)), u"Unknown");
  EXPECT_EQ(std::u16string(TraceCategoryName(TraceCategory::QueryInterface)), u"QueryInterface");
  EXPECT_EQ(std::u16string(TraceCategoryName(TraceCategory::None)), u"Invalid");
  EXPECT_EQ(std::u16string(TraceCategoryName(static_cast<TraceCategory>(0x30))), u"Invalid");
  EXPECT_EQ(std::u16string(TraceLevelLetter(LEVEL_ALWAYS)), u"A");
  EXPECT_EQ(std::u16string(TraceLevelLetter(LEVEL_FATAL)), u"F");
  EXPECT_EQ(std::u16string(TraceLevelLetter(LEVEL_MORE_VERBOSE)), u"MV");
  EXPECT_EQ(std::u16string(TraceLevelLetter(LEVEL_SEC)), u"SEC");
  // Values that are not a single known level give '?'.
  EXPECT_EQ(std::u16string(TraceLevelLetter(static_cast<TraceLevel>(0x100))), u"?");
  EXPECT_EQ(std::u16string(TraceLevelLetter(static_cast<TraceLevel>(0x3))), u"?");
  // TraceCategoryBitNumber inverts a one-bit mask: 1u << 5 gives 5.
  for (uint32_t bit = 0; bit < 32; ++bit) EXPECT_EQ(TraceCategoryBitNumber(1u << bit), bit);
}
