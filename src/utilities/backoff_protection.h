// The HTTP client's two brakes, which share one mechanism: a sliding window of event times
// and an exponential, randomised back-off.
//
// - OverloadProtectionEntry counts the server's overload signals (429, 500, 503, a 502 from
//   the front-end server): three within ten minutes stop sending for a while, further ones
//   lengthen the pause, and any ordinary response clears the history.
// - NetworkRequestThrottling counts the client's own requests of selected verbs and stops
//   sending when 1000 of them fall within an hour.
//
// Each client owns one of each, so a brake remembers only what went through that client.
// Neither is locked: the client uses them from one thread at a time.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class BackoffProtection {
 public:
  // Seconds since 1970-01-01 UTC.
  using TimeSource = int64_t (*)();
  // Tests set the clock every brake reads; null returns to the C run-time's time().
  static void SetTimeSourceForTesting(TimeSource source);
  static int64_t Now();

  // Sets the policy and clears the history (Reset). `max_backoff_seconds` -1 means no cap.
  BackoffProtection(int64_t window_seconds, uint64_t threshold, int64_t initial_backoff_seconds,
                    double backoff_multiplier, int64_t max_backoff_seconds);
  virtual ~BackoffProtection() = default;
  BackoffProtection(const BackoffProtection&) = delete;
  BackoffProtection& operator=(const BackoffProtection&) = delete;

  // Seconds until protection ends, 0 when it is off.
  virtual int64_t GetRemainingSeconds();
  // Notes one event now; protection starts (or is extended) when the events inside the window
  // reach the threshold, or at once while protection is on. Always S_OK.
  [[nodiscard]] virtual HRESULT RecordEvent();
  // Forgets every event, ends protection and returns to the first back-off length.
  virtual void Reset();
  virtual bool ProtectionIsOn();
  // Extends protection by the current back-off length (randomised to 50% to 99.5% of it) from
  // now or from its current end, whichever is later, and lengthens the next one.
  virtual void StartProtection();
  // True while protection is on, or when the events inside the window reach the threshold;
  // events that left the window are dropped.
  virtual bool IsThresholdReached();

  int64_t protected_until() const { return protected_until_; }
  int64_t current_backoff_seconds() const { return current_backoff_seconds_; }
  uint64_t ring_capacity() const { return ring_capacity_; }

 protected:
  static constexpr uint64_t kMaxRingCapacity = 1001;

  bool protection_on_ = false;  // as the last ProtectionIsOn that traces changes saw it
  int64_t window_seconds_;
  uint64_t threshold_;
  int64_t initial_backoff_seconds_;
  double backoff_multiplier_;
  int64_t backoff_increment_seconds_ = 0;
  int64_t current_backoff_seconds_ = 0;
  int64_t protected_until_ = 0;  // 0: never protected
  bool randomize_ = true;
  int64_t max_backoff_seconds_;
  // The ring holds at most capacity - 1 events: head == tail means empty.
  uint64_t ring_capacity_;
  uint64_t ring_head_ = 0;
  uint64_t ring_tail_ = 0;
  int64_t event_times_[kMaxRingCapacity] = {};
};

// Overload signals from the server: window 600 s, threshold 3, back-off 600 s times 4 up to
// 3600 s.
class OverloadProtectionEntry : public BackoffProtection {
 public:
  OverloadProtectionEntry();
  // Traces each change of state at the always-level when it sees one.
  bool ProtectionIsOn() override;
  // Network failures do not count as overload in this policy: E_NOTIMPL, which the client
  // ignores.
  [[nodiscard]] virtual HRESULT RecordNetworkFailure();
};

// Bits of `throttled_methods`, one per verb constant.
constexpr uint32_t kThrottledPut = 0x01;
constexpr uint32_t kThrottledPost = 0x04;
constexpr uint32_t kThrottledGet = 0x08;
constexpr uint32_t kThrottledDelete = 0x10;

// The client's own requests of the verbs in `throttled_methods`: window 3600 s, threshold
// 1000, back-off 600 s times 2 up to 7200 s.
class NetworkRequestThrottling : public BackoffProtection {
 public:
  explicit NetworkRequestThrottling(uint32_t throttled_methods);
  using BackoffProtection::ProtectionIsOn;
  // On only for a throttled verb while protection lasts; traces each change of state at the
  // always-level when it sees one.
  virtual bool ProtectionIsOn(const WCHAR* verb);
  // True when `verb` is one of the client's verb constants (the same address) and its bit is
  // set.
  bool IsThrottledMethod(const WCHAR* verb) const;

 private:
  uint32_t throttled_methods_;
};
