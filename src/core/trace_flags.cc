// The trace log's flags. Registration runs during static initialization, before anything
// could trace, so it uses plain calls; a duplicate name ends the process.
#include "core/trace_flags.h"

#include <cstdio>
#include <cstdlib>

bool FLAGS_quarry_break_on_level_error = false;
bool FLAGS_use_common_appdata_directory_for_tracing = false;
TraceFlag* g_trace_flags = nullptr;

namespace {

// The flags belong to the trace log, and their records name its source file as their home.
constexpr WCHAR kFlagSourceFile[] = WIDE("core\\tracer.cc");

// Writes a wide text to the standard error stream as UTF-8.
void PutWideToStandardError(const WCHAR* text) {
  char bytes[512];
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof(bytes), nullptr, nullptr);
  fputs(length > 0 ? bytes : "?", stderr);
}

}  // namespace

void RegisterTraceFlag(TraceFlag* flag) {
  for (const TraceFlag* registered = g_trace_flags; registered != nullptr;
       registered = registered->next) {
    if (lstrcmpW(registered->name, flag->name) != 0) continue;
    fputs("\n\n#\n# Fatal error in ", stderr);
    PutWideToStandardError(flag->source_file);
    fprintf(stderr, ", line %d\n# ", 0);
    fputs("flag ", stderr);
    PutWideToStandardError(flag->name);
    fputs(" declared twice", stderr);
    fputs("\n#\n\n", stderr);
    fflush(stderr);
    abort();
  }
  flag->next = g_trace_flags;
  g_trace_flags = flag;
}

namespace {

// Fills and registers one boolean flag during static initialization.
struct BooleanTraceFlag {
  BooleanTraceFlag(const WCHAR* name, const WCHAR* description, bool* value) {
    record = {kFlagSourceFile, name, description, 0, value, false, nullptr};
    RegisterTraceFlag(&record);
  }
  TraceFlag record;
};

BooleanTraceFlag g_break_on_level_error_flag(
    WIDE("quarry_break_on_level_error"), WIDE("Breaks in Trace when error level is LEVEL_ERRROR"),
    &FLAGS_quarry_break_on_level_error);
BooleanTraceFlag g_common_appdata_flag(WIDE("use_common_appdata_directory_for_tracing"),
                                       WIDE("If true, CSIDL_COMMON_APPDATA directory is used for "
                                            "tracing. Else CSIDL_LOCAL_APPDATA will ")
                                           WIDE("be used."),
                                       &FLAGS_use_common_appdata_directory_for_tracing);

}  // namespace
