// A critical section that initializes itself on first use, so that statically allocated
// locks work whatever the order of static initialization.
#pragma once

#include <atomic>

#include "platform/platform.h"

class LazyCriticalSection {
 public:
  static constexpr uint32_t kNotInitialized = 0;
  static constexpr uint32_t kInitializing = 0x12AF3E90;
  static constexpr uint32_t kReady = 0xA3BC973F;

  constexpr LazyCriticalSection() = default;
  LazyCriticalSection(const LazyCriticalSection&) = delete;
  LazyCriticalSection& operator=(const LazyCriticalSection&) = delete;
  ~LazyCriticalSection() { Delete(); }

  void Enter() {
    EnsureInitialized();
    EnterCriticalSection(&section_);
    lock_count_.fetch_add(1, std::memory_order_relaxed);
  }

  void Leave() {
    lock_count_.fetch_sub(1, std::memory_order_relaxed);
    LeaveCriticalSection(&section_);
  }

  // Runs the first-use initialization now; the owner of a lock that must be ready before
  // other threads can see it calls this.
  void EnsureInitialized() {
    for (;;) {
      uint32_t state = state_.load(std::memory_order_acquire);
      if (state == kReady) return;
      if (state == kNotInitialized &&
          state_.compare_exchange_strong(state, kInitializing, std::memory_order_acq_rel)) {
        InitializeCriticalSection(&section_);
        lock_count_.store(0, std::memory_order_relaxed);
        state_.exchange(kReady, std::memory_order_acq_rel);
        return;
      }
      Sleep(0);
    }
  }

  // Deletes the section if it was ever initialized; a later Enter initializes it again.
  void Delete() {
    if (state_.load(std::memory_order_acquire) != kNotInitialized) {
      DeleteCriticalSection(&section_);
      state_.store(kNotInitialized, std::memory_order_release);
    }
  }

  uint32_t lock_count() const { return lock_count_.load(std::memory_order_relaxed); }

 private:
  CRITICAL_SECTION section_{};
  std::atomic<uint32_t> lock_count_{0};
  std::atomic<uint32_t> state_{kNotInitialized};
};

// Holds a LazyCriticalSection for one scope.
class LazyCriticalSectionLock {
 public:
  explicit LazyCriticalSectionLock(LazyCriticalSection& section) : section_(section) {
    section_.Enter();
  }
  ~LazyCriticalSectionLock() { section_.Leave(); }
  LazyCriticalSectionLock(const LazyCriticalSectionLock&) = delete;
  LazyCriticalSectionLock& operator=(const LazyCriticalSectionLock&) = delete;

 private:
  LazyCriticalSection& section_;
};
