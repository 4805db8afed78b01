/*
 * Turns a FunctionTracer's record of one function call into trace lines and assertion reports, and
 * maps category and level bits to the names and letters that trace lines print. Failed stores the
 * result and the failing line and, unless the category is None or only NoAssert, reports an
 * assertion at once. FailedNoAssert stores the line negated and traces at info level instead.
 * TraceOutcome later reads the sign of failing_line to choose between a verbose "passed on" line
 * and an error line. ReportAssertion writes the HRESULT with its system text to the debugger
 * output through ReportAssertionFailure.
 */
#include <cstring>

#include "utilities/core/tracer.h"

std::atomic<Tracer*> g_tracer{nullptr};
std::atomic<bool> DebugBreakOnAssert{false};

// One name per category bit, indexed by what TraceCategoryBitNumber returns for the bit.
const WCHAR* const kTraceCategoryNames[32] = {
    u"Generic",      u"Store",          u"Transport", u"Network",    u"Auth",       u"Xml",
    u"Install",      u"Sync",           u"Calendar",  u"Parser",     u"TaskSystem", u"FreeBusy",
    u"NoAssert",     u"AddressBook",    u"Contact",   u"UI",         u"Migration",  u"Continuity",
    u"2WayCalendar", u"Email",          u"Shutdown",  u"UsageStats", u"Task",       u"Sql",
    u"Json",         u"Groups",         u"Unknown",   u"Unknown",    u"Unknown",    u"PasswordSync",
    u"QuarryDbg",    u"QueryInterface",
};

const WCHAR* const kTraceLevelLetters[9] = {u"A", u"F",  u"E", u"W",  u"I",
                                            u"V", u"MV", u"P", u"SEC"};

const WCHAR* TraceCategoryName(TraceCategory category) {
  uint32_t bits = static_cast<uint32_t>(category);
  // Zero or a value with more than one bit set (bits & (bits - 1) is non-zero) has no single name.
  if (bits == 0 || (bits & (bits - 1)) != 0) return u"Invalid";
  return kTraceCategoryNames[TraceCategoryBitNumber(bits)];
}

const WCHAR* TraceLevelLetter(TraceLevel level) {
  uint32_t bits = static_cast<uint32_t>(level);
  // Level 0 takes the first letter, so each single-bit level up to 0x80 takes the entry one past
  // TraceCategoryBitNumber's result.
  if (bits == 0) return kTraceLevelLetters[0];
  if (bits > 0x80 || (bits & (bits - 1)) != 0) return u"?";
  return kTraceLevelLetters[TraceCategoryBitNumber(bits) + 1];
}

void FunctionTracer::TraceEnter() {
  if (IsTraced(LEVEL_VERBOSE)) {
    Tracer::Trace(g_tracer.load(std::memory_order_acquire), function, last_successful_line,
                  LEVEL_VERBOSE, category, false, u"Enter.");
  }
}

void FunctionTracer::TraceOutcome() {
  if (FAILED(result) && category != TraceCategory::None) {
    if (failing_line <= 0) {
      if (IsTraced(LEVEL_VERBOSE)) {
        Tracer::Trace(g_tracer.load(std::memory_order_acquire), function,
                      static_cast<uint16_t>(-failing_line), LEVEL_VERBOSE, category, false,
                      u"Passed on error 0x%08x to caller.", result);
      }
    } else if (detail != nullptr && detail[0] != 0) {
      if (IsTraced(LEVEL_ERROR)) {
        Tracer::Trace(g_tracer.load(std::memory_order_acquire), function,
                      static_cast<uint16_t>(failing_line), LEVEL_ERROR, category, false,
                      u"Failed with 0x%08x (%s), last successful line = %d.", result, detail,
                      static_cast<int>(last_successful_line));
      }
    } else if (IsTraced(LEVEL_ERROR)) {
      Tracer::Trace(g_tracer.load(std::memory_order_acquire), function,
                    static_cast<uint16_t>(failing_line), LEVEL_ERROR, category, false,
                    u"Failed with 0x%08x, last successful line = %d.", result,
                    static_cast<int>(last_successful_line));
    }
  } else if (IsTraced(LEVEL_VERBOSE)) {
    Tracer::Trace(g_tracer.load(std::memory_order_acquire), function, last_successful_line,
                  LEVEL_VERBOSE, category, false, u"Succeeded with 0x%08x.", result);
  }
}

void FunctionTracer::ReleaseDetail() {
  CoTaskMemFree(detail);
  detail = nullptr;
}

void FunctionTracer::Failed(HRESULT hr, uint16_t line) {
  result = hr;
  failing_line = static_cast<int16_t>(line);
  // Masking out NoAssert means a category of None or of NoAssert alone never reports an assertion.
  if ((static_cast<uint32_t>(category) & ~static_cast<uint32_t>(TraceCategory::NoAssert)) != 0) {
    ReportAssertion();
  }
}

void FunctionTracer::FailedNoAssert(HRESULT hr, uint16_t line) {
  result = hr;
  // Stored negated so that TraceOutcome can tell this quiet failure from one reported by Failed.
  failing_line = static_cast<int16_t>(-static_cast<int>(line));
  if (IsTraced(LEVEL_INFO)) {
    Tracer::Trace(g_tracer.load(std::memory_order_acquire), function, line, LEVEL_INFO, category,
                  true, u"FAIL_HR_NO_ASSERT(0x%x), exiting function", hr);
  }
}

void FunctionTracer::ReportAssertion() {
  char line_text[32] = {};
  char message[256] = {};
  if (SUCCEEDED(
          StringCchPrintfA(line_text, sizeof(line_text), "%d", static_cast<int>(failing_line))) &&
      SUCCEEDED(StringCchPrintfA(message, sizeof(message), "0x%08x ", result))) {
    // The system text is appended behind "0x%08x " in the space left; when FormatMessageA finds
    // none, the whole message is replaced.
    size_t used = strlen(message);
    DWORD written =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(result), 0,
                       message + used, static_cast<DWORD>(sizeof(message) - used), nullptr);
    if (written == 0) {
      (void)StringCchPrintfA(message, sizeof(message), "Unknown error 0x%08x", result);
    }
  }
  ReportAssertionFailure(function, file, line_text, message);
}

void ReportAssertionFailure(const char* function, const char* file, const char* line,
                            const char* message) {
  // Each piece goes out separately, so no combined buffer is needed and nothing is cut short.
  OutputDebugStringA("Assertion failure in: ");
  OutputDebugStringA(function);
  OutputDebugStringA(" [");
  OutputDebugStringA(file);
  OutputDebugStringA(" @ ");
  OutputDebugStringA(line);
  OutputDebugStringA("]: ");
  OutputDebugStringA(message);
  OutputDebugStringA("\n");
  // DebugBreak without an attached debugger raises a breakpoint exception, so both conditions are
  // required.
  if (DebugBreakOnAssert.load(std::memory_order_relaxed) && IsDebuggerPresent()) {
    DebugBreak();
  }
}
