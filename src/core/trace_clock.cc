// The trace log's clock. It runs on the way to writing a line, so it does not trace: plain
// returns report a failed conversion to the caller, which drops the line.
#include "core/trace_clock.h"

#include <atomic>

namespace {

constexpr int64_t kFileTimeUnitsPerSecond = 10000000;  // 100-ns units

uint64_t FileTimeTicks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::atomic<TraceLocalTimeSource> g_local_time_source{nullptr};

// The UTC offset in force, remembered for the UTC minute in which it was last looked up: the
// minute's number plus one in the high 40 bits (0: nothing remembered), the offset in seconds
// biased by 2^23 in the low 24. Offsets change only at whole minutes, and the time-zone lookup
// costs more than the rest of a line, so it is done once a minute rather than once a line.
std::atomic<uint64_t> g_offset_cache{0};
constexpr int64_t kOffsetBias = int64_t{1} << 23;

// A test's clock gives local time only: its offset is that of the local time zone then.
bool LocalTimeFromSource(TraceLocalTimeSource source, SYSTEMTIME* local, int64_t* offset_seconds) {
  source(local);
  FILETIME local_time;
  FILETIME utc_time;
  if (!SystemTimeToFileTime(local, &local_time)) return false;
  if (!LocalFileTimeToFileTime(&local_time, &utc_time)) return false;
  *offset_seconds = (static_cast<int64_t>(FileTimeTicks(local_time)) -
                     static_cast<int64_t>(FileTimeTicks(utc_time))) /
                    kFileTimeUnitsPerSecond;
  return true;
}

}  // namespace

bool GetTraceLocalTimeAndOffset(SYSTEMTIME* local, int64_t* offset_seconds) {
  TraceLocalTimeSource source = g_local_time_source.load(std::memory_order_acquire);
  if (source != nullptr) return LocalTimeFromSource(source, local, offset_seconds);

  FILETIME utc_time;
  GetSystemTimeAsFileTime(&utc_time);
  uint64_t utc = FileTimeTicks(utc_time);
  uint64_t minute = utc / (kFileTimeUnitsPerSecond * 60) + 1;
  uint64_t cached = g_offset_cache.load(std::memory_order_relaxed);
  int64_t offset = 0;
  if ((cached >> 24) == minute) {
    offset = static_cast<int64_t>(cached & 0xFFFFFF) - kOffsetBias;
  } else {
    FILETIME local_time;
    if (!FileTimeToLocalFileTime(&utc_time, &local_time)) return false;
    offset = (static_cast<int64_t>(FileTimeTicks(local_time)) - static_cast<int64_t>(utc)) /
             kFileTimeUnitsPerSecond;
    if (offset > -kOffsetBias && offset < kOffsetBias) {
      g_offset_cache.store((minute << 24) | static_cast<uint64_t>(offset + kOffsetBias),
                           std::memory_order_relaxed);
    }
  }
  uint64_t local_ticks =
      static_cast<uint64_t>(static_cast<int64_t>(utc) + offset * kFileTimeUnitsPerSecond);
  FILETIME local_time = {static_cast<DWORD>(local_ticks), static_cast<DWORD>(local_ticks >> 32)};
  if (!FileTimeToSystemTime(&local_time, local)) return false;
  *offset_seconds = offset;
  return true;
}

void GetTraceLocalTime(SYSTEMTIME* now) {
  int64_t offset_seconds = 0;
  if (!GetTraceLocalTimeAndOffset(now, &offset_seconds)) GetLocalTime(now);
}

void SetTraceLocalTimeSource(TraceLocalTimeSource source) {
  g_local_time_source.store(source, std::memory_order_release);
  g_offset_cache.store(0, std::memory_order_relaxed);  // a test may have changed TZ as well
}
