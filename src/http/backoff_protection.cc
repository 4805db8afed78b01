/*
 * Rate brakes for network requests. A BackoffProtection keeps a ring of recent event times; once
 * `threshold_` of them fall inside the window, StartProtection pushes `protected_until_` forward
 * by the current back-off and then grows that back-off by the multiplier, up to the cap. Reset
 * empties the ring and restores the initial back-off. The two subclasses fix the parameters and
 * trace each change of their on/off state. Time comes from a test clock when one is set, otherwise
 * from the C run-time's seconds.
 */
#include "http/backoff_protection.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <random>

#include "core/tracer.h"
#include "http/http_verbs.h"

namespace {

int64_t CrtTime() { return static_cast<int64_t>(std::time(nullptr)); }

std::atomic<BackoffProtection::TimeSource> g_time_source{nullptr};

// A number in [0, 100) for the back-off's jitter, from a generator of the component's own:
// seeding or drawing from the C run-time's rand() would change the sequence the host process
// sees. One process-wide linear congruential generator (Knuth's MMIX constants), seeded from
// the system's entropy and stepped atomically, needs no lock and no thread-local storage (the
// module may be unloaded while threads that used it live on).
unsigned JitterPercent() {
  // A function-local static, so it is initialised once and without a race; two 32-bit draws fill
  // the high and low halves of the 64-bit state.
  static std::atomic<uint64_t> state{(static_cast<uint64_t>(std::random_device{}()) << 32) |
                                     std::random_device{}()};
  uint64_t current = state.load(std::memory_order_relaxed);
  uint64_t next = 0;
  // If another thread stepped the state first, compare_exchange_weak reloads `current` and the
  // step is redone, so no two callers get the same state.
  do {
    next = current * 6364136223846793005ull + 1442695040888963407ull;
  } while (!state.compare_exchange_weak(current, next, std::memory_order_relaxed));
  // Only the high bits are used, because the low bits of a power-of-two-modulus generator repeat
  // with short periods.
  return static_cast<unsigned>((next >> 33) % 100);
}

// The state-change line of both brakes; "" stands for on, " not" for off.
void TraceStateChange(const char* function, bool was_on, bool is_on) {
  if (!Tracer::IsTraced(TraceCategory::Network, LEVEL_ALWAYS)) return;
  Tracer::Trace(g_tracer.load(std::memory_order_acquire), function, static_cast<uint16_t>(__LINE__),
                LEVEL_ALWAYS, TraceCategory::Network, true,
                WIDE("Throttled state changed from%s throttled to%s throttled"),
                was_on ? WIDE("") : WIDE(" not"), is_on ? WIDE("") : WIDE(" not"));
}

}  // namespace

void BackoffProtection::SetTimeSourceForTesting(TimeSource source) {
  g_time_source.store(source, std::memory_order_release);
}

int64_t BackoffProtection::Now() {
  TimeSource source = g_time_source.load(std::memory_order_acquire);
  return source != nullptr ? source() : CrtTime();
}

BackoffProtection::BackoffProtection(int64_t window_seconds, uint64_t threshold,
                                     int64_t initial_backoff_seconds, double backoff_multiplier,
                                     int64_t max_backoff_seconds)
    : window_seconds_(window_seconds),
      threshold_(threshold),
      initial_backoff_seconds_(initial_backoff_seconds),
      backoff_multiplier_(backoff_multiplier),
      max_backoff_seconds_(max_backoff_seconds),
      ring_capacity_(threshold >= 1 && threshold <= 1000 ? threshold + 1 : kMaxRingCapacity) {
  BackoffProtection::Reset();
}

int64_t BackoffProtection::GetRemainingSeconds() {
  int64_t remaining = protected_until_ - Now();
  return remaining > 0 ? remaining : 0;
}

HRESULT BackoffProtection::RecordEvent() {
  event_times_[ring_tail_] = Now();
  ring_tail_ = (ring_tail_ + 1) % ring_capacity_;
  // When the tail reaches the head, the oldest time is overwritten, so the ring holds at most
  // capacity - 1 events.
  if (ring_tail_ == ring_head_) ring_head_ = (ring_head_ + 1) % ring_capacity_;  // full: drop
  if (IsThresholdReached()) StartProtection();
  return S_OK;
}

void BackoffProtection::Reset() {
  current_backoff_seconds_ = initial_backoff_seconds_;
  protected_until_ = 0;
  ring_head_ = 0;
  ring_tail_ = 0;
  for (int64_t& time : event_times_) time = 0;
}

bool BackoffProtection::ProtectionIsOn() { return Now() < protected_until_; }

void BackoffProtection::StartProtection() {
  int64_t now = Now();
  // If protection is still running, the new back-off is added to its end rather than to now, so
  // back-offs stack.
  if (protected_until_ < now) protected_until_ = now;
  // The factor lies in [0.5, 0.995]. For example, a back-off of 600 with jitter 40 gives a factor
  // of 0.7, so protection is extended by 420 s.
  double factor = randomize_ ? JitterPercent() / 200.0 + 0.5 : 1.0;
  double backoff = static_cast<double>(current_backoff_seconds_);
  protected_until_ += static_cast<int64_t>(backoff * factor);
  current_backoff_seconds_ =
      static_cast<int64_t>(backoff * backoff_multiplier_) + backoff_increment_seconds_;
  // A cap of -1 means no cap. For the overload entry the back-off goes 600, then 2400, then 3600
  // (9600 capped).
  if (max_backoff_seconds_ != -1 && max_backoff_seconds_ < current_backoff_seconds_) {
    current_backoff_seconds_ = max_backoff_seconds_;
  }
}

bool BackoffProtection::IsThresholdReached() {
  int64_t now = Now();
  if (now < protected_until_) return true;  // every event during protection extends it
  // Events at or before now - window are dropped. With a window of 600 and now = 1000, an event at
  // 400 goes and one at 401 stays.
  while (ring_head_ != ring_tail_ && event_times_[ring_head_] <= now - window_seconds_) {
    ring_head_ = (ring_head_ + 1) % ring_capacity_;
  }
  uint64_t count = ring_tail_ - ring_head_;
  // When the head is past the tail, the difference wraps, and adding the capacity gives the count.
  // For example, head 3, tail 1 and capacity 4 give 2 events.
  if (ring_head_ > ring_tail_) count += ring_capacity_;
  return count >= threshold_;
}

OverloadProtectionEntry::OverloadProtectionEntry() : BackoffProtection(600, 3, 600, 4.0, 3600) {}

bool OverloadProtectionEntry::ProtectionIsOn() {
  // The trace fires only when the state differs from the last one reported.
  bool on = Now() < protected_until_;
  if (on != protection_on_) {
    TraceStateChange("OverloadProtectionEntry::ProtectionIsOn", protection_on_, on);
    protection_on_ = on;
  }
  return on;
}

HRESULT OverloadProtectionEntry::RecordNetworkFailure() { return E_NOTIMPL; }

NetworkRequestThrottling::NetworkRequestThrottling(uint32_t throttled_methods)
    : BackoffProtection(3600, 1000, 600, 2.0, 7200), throttled_methods_(throttled_methods) {}

bool NetworkRequestThrottling::ProtectionIsOn(const WCHAR* verb) {
  // A verb outside the throttled set always reads as off, and this too is traced as a change.
  bool on = IsThrottledMethod(verb) && Now() < protected_until_;
  if (on != protection_on_) {
    TraceStateChange("NetworkRequestThrottling::ProtectionIsOn", protection_on_, on);
    protection_on_ = on;
  }
  return on;
}

bool NetworkRequestThrottling::IsThrottledMethod(const WCHAR* verb) const {
  uint32_t bit = 0;
  // Verbs are matched by address against the shared constants, so an equal string stored elsewhere
  // gets no bit and is never throttled.
  if (verb == kHttpVerbPut) {
    bit = kThrottledPut;
  } else if (verb == kHttpVerbPost) {
    bit = kThrottledPost;
  } else if (verb == kHttpVerbGet) {
    bit = kThrottledGet;
  } else if (verb == kHttpVerbDelete) {
    bit = kThrottledDelete;
  }
  return (throttled_methods_ & bit) != 0;
}
