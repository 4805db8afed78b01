// Per-thread hazard slots through which trace calls use the installed Tracer without a lock
// while another thread may replace or remove it.
#pragma once

#include <atomic>

class Tracer;

// Announces, for the life of the object, that this thread is using `tracer`. held() is true
// only when `tracer` was still the installed Tracer after the announcement; the instance then
// stays allocated until the pin is released. Pins nest (a few levels) and are released in the
// reverse order of taking, which their scopes guarantee.
class TracerPin {
 public:
  explicit TracerPin(Tracer* tracer);
  ~TracerPin();
  TracerPin(const TracerPin&) = delete;
  TracerPin& operator=(const TracerPin&) = delete;

  bool held() const { return slot_ != nullptr; }

 private:
  std::atomic<Tracer*>* slot_ = nullptr;
};

// Returns true once no thread holds a pin on `tracer`, which the caller has already taken
// out of g_tracer (so no new pin on it can be held). Returns false at once when the calling
// thread itself holds one: the instance must then be left allocated.
bool WaitUntilUnpinned(const Tracer* tracer);
