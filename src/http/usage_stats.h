// Usage statistics: named counters and timers that the HTTP client reports as it works.
//
// Recording is governed by one process-wide switch that starts off and that nothing in this
// component turns on, so both calls only check their arguments: no statistic is stored,
// sent or read anywhere. Callers ignore the result; a statistic never decides an outcome.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Adds 1 to the counter `name` (8-bit, terminated, not empty). Returns S_OK, or E_INVALIDARG
// for a null or empty name.
[[nodiscard]] HRESULT AddToCounterStat(const char* name);

// Records `value` (the HTTP client uses it for byte counts) under the timer `name`. Returns
// S_OK, or E_INVALIDARG for a null or empty name.
[[nodiscard]] HRESULT RecordTimerStat(const char* name, int64_t value);
