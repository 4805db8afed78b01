#include "http/usage_stats.h"

#include "core/function_tracer.h"

TRACE_SOURCE_FILE("http\\usage_stats.cc")

namespace {

// Off for the life of the process: this component reports no usage anywhere.
bool usage_stats_enabled_ = false;

}  // namespace

HRESULT AddToCounterStat(const char* name) {
  FUNCTION_TRACER("AddToCounterStat", UsageStats);

  CHECK_ARG(name != nullptr && name[0] != 0);
  if (!usage_stats_enabled_) goto exit;
  // A store for statistics would take the count here; this component has none.
exit:
  return function_tracer.result;
}

HRESULT RecordTimerStat(const char* name, int64_t value) {
  FUNCTION_TRACER("RecordTimerStat", UsageStats);

  CHECK_ARG(name != nullptr && name[0] != 0);
  if (!usage_stats_enabled_) goto exit;
  // A store for statistics would take the value here; this component has none.
  (void)value;
exit:
  return function_tracer.result;
}
