// The failure idiom: the FunctionTracer every function of the component opens first, and the
// check macros that record its steps and leave through its one exit.
//
// Each function opens its tracer with FUNCTION_TRACER and leaves only through `exit:`. Every
// check evaluates its expression once, records its line, and jumps to the exit on failure.
// A source file names itself once with TRACE_SOURCE_FILE. The tracer remembers how far the
// function got and with which result, reports each failure at once on the debugger output
// (assertion_report.h), and writes the function's entry and outcome into the trace log
// (tracer.h) when its category and level are enabled.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "core/assertion_report.h"
#include "core/trace_category.h"
#include "core/tracer.h"

// The record a function keeps of its own progress. Plain and stack-only: it neither
// allocates nor copies its name and file.
//
// Its fields are public because the owning function's exit reads them (`return
// function_tracer.result;`) and tests look at them; the steps are recorded only through the
// macros below, which keep result and lines in step with each other.
class FunctionTracer {
 public:
  // With no trace log installed, opening and closing cost one load and test each; the
  // tracing itself is out of line.
  FunctionTracer(const char* function, const char* file, uint16_t line, TraceCategory category)
      : last_successful_line(line), function(function), file(file), category(category) {
    if (g_tracer.load(std::memory_order_acquire) != nullptr) TraceEnter();
  }
  ~FunctionTracer() {
    if (g_tracer.load(std::memory_order_acquire) != nullptr) TraceOutcome();
    if (detail != nullptr) ReleaseDetail();
  }
  FunctionTracer(const FunctionTracer&) = delete;
  FunctionTracer& operator=(const FunctionTracer&) = delete;

  // Records a step that succeeded.
  void Succeeded(HRESULT hr, uint16_t line) {
    result = hr;
    last_successful_line = line;
  }
  // Records a failure of this function and reports it, unless the category is NoAssert.
  void Failed(HRESULT hr, uint16_t line);
  // Records a failure passed on without an assertion report.
  void FailedNoAssert(HRESULT hr, uint16_t line);
  // The assertion report of the failure recorded.
  void ReportAssertion();

  bool IsTraced(TraceLevel level) const { return Tracer::IsTraced(category, level); }

 private:
  void TraceEnter();
  void TraceOutcome();
  void ReleaseDetail();

 public:
  HRESULT result = S_OK;
  uint16_t last_successful_line;
  int16_t failing_line = 0;
  const char* const function;
  const char* const file;
  const TraceCategory category;
  WCHAR* detail = nullptr;  // task memory, freed by the destructor
};

// ---- The failure idiom ----------------------------------------------------------------------

#define TRACE_SOURCE_FILE(path)                              \
  namespace {                                                \
  [[maybe_unused]] constexpr char kTraceSourceFile[] = path; \
  }

#define FUNCTION_TRACER_IN(name, file, category)                              \
  FunctionTracer function_tracer(name, file, static_cast<uint16_t>(__LINE__), \
                                 TraceCategory::category)
#define FUNCTION_TRACER(name, category) FUNCTION_TRACER_IN(name, kTraceSourceFile, category)

#define TRACE_LINE_ static_cast<uint16_t>(__LINE__)

// The HRESULT of a step; a failure is reported.
#define CHECK_HR(expression)                           \
  do {                                                 \
    HRESULT check_hr_ = (expression);                  \
    if (FAILED(check_hr_)) {                           \
      function_tracer.Failed(check_hr_, TRACE_LINE_);  \
      goto exit;                                       \
    }                                                  \
    function_tracer.Succeeded(check_hr_, TRACE_LINE_); \
  } while (0)

// The HRESULT of a step; a failure is passed on without a report.
#define CHECK_HR_NO_ASSERT(expression)                   \
  do {                                                   \
    HRESULT check_hr_ = (expression);                    \
    if (FAILED(check_hr_)) FAIL_HR_NO_ASSERT(check_hr_); \
    function_tracer.Succeeded(check_hr_, TRACE_LINE_);   \
  } while (0)

// A condition that must hold, else the function fails with `hr`.
#define CHECK_BOOL(condition, hr)                 \
  do {                                            \
    if (!(condition)) FAIL_HR(hr);                \
    function_tracer.Succeeded(S_OK, TRACE_LINE_); \
  } while (0)

#define CHECK_ARG(condition) CHECK_BOOL(condition, E_INVALIDARG)
#define CHECK_ALLOC(pointer) CHECK_BOOL((pointer) != nullptr, E_OUTOFMEMORY)

// A Win32 call that reports failure as FALSE or null, with the reason in GetLastError.
#define CHECK_WIN32(condition) CHECK_BOOL(condition, HresultFromLastError())

// A registry-style call that returns its Win32 error code.
#define CHECK_WIN32_ERROR(expression)                                \
  do {                                                               \
    LONG check_error_ = (expression);                                \
    if (check_error_ != ERROR_SUCCESS)                               \
      FAIL_HR(HRESULT_FROM_WIN32(static_cast<DWORD>(check_error_))); \
    function_tracer.Succeeded(S_OK, TRACE_LINE_);                    \
  } while (0)

#define FAIL_HR(hr)                            \
  do {                                         \
    function_tracer.Failed((hr), TRACE_LINE_); \
    goto exit;                                 \
  } while (0)

#define FAIL_HR_NO_ASSERT(hr)                          \
  do {                                                 \
    function_tracer.FailedNoAssert((hr), TRACE_LINE_); \
    goto exit;                                         \
  } while (0)

// Records a step that cannot fail, or the success code of one that did not.
#define STEP_SUCCEEDED(hr) function_tracer.Succeeded((hr), TRACE_LINE_)

// A trace line under the current function's name, when its category and level pass.
#define TRACE(level, category, format, ...)                                                    \
  do {                                                                                         \
    if (Tracer::IsTraced(TraceCategory::category, level)) {                                    \
      Tracer::Trace(g_tracer.load(std::memory_order_acquire), function_tracer.function,        \
                    TRACE_LINE_, level, TraceCategory::category, true, format, ##__VA_ARGS__); \
    }                                                                                          \
  } while (0)

// HRESULT_FROM_WIN32 of the thread's last error, or E_FAIL when the failing call left none.
inline HRESULT HresultFromLastError() {
  DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}
