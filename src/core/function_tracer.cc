// The FunctionTracer's out-of-line work: its lines in the trace log and its assertion report.
//
// Error handling: plain calls whose failures are swallowed. The FunctionTracer is how the
// rest of the component reports; it cannot open a FunctionTracer of its own, and a failure to
// trace or to report is never passed on.
#include "core/function_tracer.h"

#include <cstring>

void FunctionTracer::TraceEnter() {
  if (!IsTraced(LEVEL_VERBOSE)) return;
  Tracer::Trace(g_tracer.load(std::memory_order_acquire), function, last_successful_line,
                LEVEL_VERBOSE, category, false, WIDE("Enter."));
}

void FunctionTracer::TraceOutcome() {
  Tracer* tracer = g_tracer.load(std::memory_order_acquire);
  if (SUCCEEDED(result) || category == TraceCategory::None) {
    if (!IsTraced(LEVEL_VERBOSE)) return;
    Tracer::Trace(tracer, function, last_successful_line, LEVEL_VERBOSE, category, false,
                  WIDE("Succeeded with 0x%08x."), result);
    return;
  }
  if (failing_line <= 0) {
    if (!IsTraced(LEVEL_VERBOSE)) return;
    Tracer::Trace(tracer, function, static_cast<uint16_t>(-failing_line), LEVEL_VERBOSE, category,
                  false, WIDE("Passed on error 0x%08x to caller."), result);
    return;
  }
  if (!IsTraced(LEVEL_ERROR)) return;
  if (detail != nullptr && detail[0] != 0) {
    Tracer::Trace(tracer, function, static_cast<uint16_t>(failing_line), LEVEL_ERROR, category,
                  false, WIDE("Failed with 0x%08x (%s), last successful line = %d."), result,
                  detail, static_cast<int>(last_successful_line));
    return;
  }
  Tracer::Trace(tracer, function, static_cast<uint16_t>(failing_line), LEVEL_ERROR, category, false,
                WIDE("Failed with 0x%08x, last successful line = %d."), result,
                static_cast<int>(last_successful_line));
}

void FunctionTracer::ReleaseDetail() {
  CoTaskMemFree(detail);
  detail = nullptr;
}

void FunctionTracer::Failed(HRESULT hr, uint16_t line) {
  result = hr;
  failing_line = static_cast<int16_t>(line);
  if ((static_cast<uint32_t>(category) & ~static_cast<uint32_t>(TraceCategory::NoAssert)) != 0) {
    ReportAssertion();
  }
}

void FunctionTracer::FailedNoAssert(HRESULT hr, uint16_t line) {
  result = hr;
  failing_line = static_cast<int16_t>(-static_cast<int>(line));
  if (!IsTraced(LEVEL_INFO)) return;
  Tracer::Trace(g_tracer.load(std::memory_order_acquire), function, line, LEVEL_INFO, category,
                true, WIDE("FAIL_HR_NO_ASSERT(0x%x), exiting function"), hr);
}

namespace {

// Fills the line text and message text of an assertion report for `result` at
// `failing_line`. A piece that cannot be printed stops the filling; the report then goes out
// with what the buffers hold.
void FormatAssertionTexts(HRESULT result, int16_t failing_line, char (&line_text)[32],
                          char (&message)[256]) {
  if (FAILED(
          StringCchPrintfA(line_text, sizeof(line_text), "%d", static_cast<int>(failing_line)))) {
    return;
  }
  if (FAILED(StringCchPrintfA(message, sizeof(message), "0x%08x ", result))) return;
  size_t used = strlen(message);
  DWORD written =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(result), 0,
                     message + used, static_cast<DWORD>(sizeof(message) - used), nullptr);
  if (written != 0) return;
  (void)StringCchPrintfA(message, sizeof(message), "Unknown error 0x%08x", result);
}

}  // namespace

void FunctionTracer::ReportAssertion() {
  char line_text[32] = {};
  char message[256] = {};
  FormatAssertionTexts(result, failing_line, line_text, message);
  ReportAssertionFailure(function, file, line_text, message);
}
