// A lazily initialized lock under concurrent first use: however many threads arrive at once,
// the section is initialized once and excludes them all. The ThreadSanitizer run (label
// `threads`) also sees any unsynchronized access this would let through.
#include "core/lazy_critical_section.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20;
constexpr int kIncrements = 500;

TEST(LazyCriticalSection, ConcurrentFirstUseInitializesOnceAndExcludes) {
  for (int round = 0; round < kRounds; ++round) {
    LazyCriticalSection section;  // fresh: every round is a first use
    long counter = 0;             // guarded by `section` alone
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kIncrements; ++i) {
          LazyCriticalSectionLock hold(section);
          ++counter;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Two initializations would have given two threads two different sections.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kIncrements) << "round " << round;
    EXPECT_EQ(section.lock_count(), 0u);
  }
}

// A section deleted after use starts again at its next first use.
TEST(LazyCriticalSection, DeleteThenUseAgain) {
  LazyCriticalSection section;
  section.Enter();
  EXPECT_EQ(section.lock_count(), 1u);
  section.Leave();
  section.Delete();
  LazyCriticalSectionLock hold(section);
  EXPECT_EQ(section.lock_count(), 1u);
}

}  // namespace
