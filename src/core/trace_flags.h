// The trace log's two boolean switches, registered at start-up in one process-wide list.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// One record per flag, statically allocated and linked into the list during static
// initialization.
struct TraceFlag {
  const WCHAR* source_file;
  const WCHAR* name;
  const WCHAR* description;
  uint32_t kind;  // 0: boolean
  bool* value;
  bool default_value;
  TraceFlag* next;  // the flag registered before this one
};

// The most recently registered flag; the list runs through `next`.
extern TraceFlag* g_trace_flags;
// Pushes `flag` at the head of the list. A second flag of the same name is a fatal error:
// the message goes to the standard error stream and the process aborts.
void RegisterTraceFlag(TraceFlag* flag);

// When true, LEVEL_ERROR lines break into an attached debugger as LEVEL_FATAL lines do.
extern bool FLAGS_quarry_break_on_level_error;
// When true, the default log folder lies under the machine's application data rather than
// the user's.
extern bool FLAGS_use_common_appdata_directory_for_tracing;
