// The assertion report: how a failure is announced on the debugger output the moment it
// happens, whether or not a trace log is installed.
#pragma once

#include <atomic>

#include "platform/platform.h"

// Whether a failure report (and a fatal trace line) also breaks into an attached debugger.
// False at start; written only by the trace settings reader, and kept across the replacement
// and removal of trace logs.
extern std::atomic<bool> DebugBreakOnAssert;

// Writes the nine pieces of an assertion report to the debugger output ("Assertion failure
// in: ", function, " [", file, " @ ", line, "]: ", message, "\n"), then breaks if
// DebugBreakOnAssert is set and a debugger is attached. Never goes to the trace log.
void ReportAssertionFailure(const char* function, const char* file, const char* line,
                            const char* message);
