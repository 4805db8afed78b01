// The assertion report. Plain calls to the debugger output: a report is what announces a
// failure, so it cannot itself fail or trace.
#include "core/assertion_report.h"

std::atomic<bool> DebugBreakOnAssert{false};

void ReportAssertionFailure(const char* function, const char* file, const char* line,
                            const char* message) {
  OutputDebugStringA("Assertion failure in: ");
  OutputDebugStringA(function);
  OutputDebugStringA(" [");
  OutputDebugStringA(file);
  OutputDebugStringA(" @ ");
  OutputDebugStringA(line);
  OutputDebugStringA("]: ");
  OutputDebugStringA(message);
  OutputDebugStringA("\n");
  if (DebugBreakOnAssert.load(std::memory_order_relaxed) && IsDebuggerPresent()) {
    DebugBreak();
  }
}
