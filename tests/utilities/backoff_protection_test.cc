#include "utilities/backoff_protection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support/trace_log_capture.h"
#include "utilities/http_verbs.h"

namespace {

int64_t g_now = 0;
int64_t TestNow() { return g_now; }

// A clock the test sets, starting at `start`.
class BackoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = kStart;
    BackoffProtection::SetTimeSourceForTesting(&TestNow);
  }
  void TearDown() override { BackoffProtection::SetTimeSourceForTesting(nullptr); }

  // Records one event at `start` + `offset`.
  static void EventAt(BackoffProtection& brake, int64_t offset) {
    g_now = kStart + offset;
    EXPECT_EQ(brake.RecordEvent(), S_OK);
  }

  static constexpr int64_t kStart = 1700000000;
};

TEST_F(BackoffTest, WorkedExampleOfTheOverloadProtection) {
  OverloadProtectionEntry overload;
  EventAt(overload, 0);
  EventAt(overload, 100);
  EXPECT_FALSE(overload.ProtectionIsOn());
  EXPECT_EQ(overload.protected_until(), 0);
  EventAt(overload, 200);
  ASSERT_TRUE(overload.ProtectionIsOn());

  // 50% to 99.5% of the back-off.
  EXPECT_GE(overload.protected_until(), kStart + 200 + 300);
  EXPECT_LE(overload.protected_until(), kStart + 200 + 597);
  EXPECT_EQ(overload.current_backoff_seconds(), 2400);

  // A fourth signal while protected extends the protection; the next length hits the cap.
  int64_t until = overload.protected_until();
  EventAt(overload, 250);
  EXPECT_GE(overload.protected_until(), until + 1200);
  EXPECT_LE(overload.protected_until(), until + 2388);
  EXPECT_EQ(overload.current_backoff_seconds(), 3600);
  EventAt(overload, 260);
  EXPECT_EQ(overload.current_backoff_seconds(), 3600);

  // An ordinary response resets at once.
  overload.Reset();
  EXPECT_FALSE(overload.ProtectionIsOn());
  EXPECT_EQ(overload.protected_until(), 0);
  EXPECT_EQ(overload.current_backoff_seconds(), 600);
}

// The jitter comes from a generator of the component's own: the host process's rand() goes on
// with the sequence its own srand() chose.
TEST_F(BackoffTest, TheHostsRandomSequenceIsLeftAlone) {
  srand(7);
  const int first = rand();
  const int second = rand();
  srand(7);
  EXPECT_EQ(rand(), first);
  {
    OverloadProtectionEntry overload;
    for (int64_t offset : {0, 1, 2, 3}) EventAt(overload, offset);
    EXPECT_TRUE(overload.ProtectionIsOn());
  }
  EXPECT_EQ(rand(), second);
}

TEST_F(BackoffTest, WindowEdgesAndResets) {
  struct Case {
    const char* what;
    std::vector<int64_t> events;  // offsets; -1 stands for a Reset (an ordinary response)
    bool protected_after;
  } cases[] = {
      {"two within the window", {0, 100}, false},
      {"three within the window", {0, 100, 200}, true},
      {"third one second inside the window", {0, 300, 599}, true},
      {"oldest exactly a window before the third", {0, 300, 600}, false},
      {"spread wider than the window", {0, 700, 1400}, false},
      {"ordinary response in between", {0, 100, -1, 200}, false},
      {"count starts again after a reset", {0, 100, -1, 200, 300, 400}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_now = kStart;
    OverloadProtectionEntry overload;
    int64_t last = 0;
    for (int64_t offset : c.events) {
      if (offset < 0) {
        overload.Reset();
      } else {
        EventAt(overload, offset);
        last = offset;
      }
    }
    g_now = kStart + last;
    EXPECT_EQ(overload.ProtectionIsOn(), c.protected_after);
  }
}

TEST_F(BackoffTest, ProtectionEndsWithTimeAndKeepsTheGrownBackoff) {
  OverloadProtectionEntry overload;
  EventAt(overload, 0);
  EventAt(overload, 1);
  EventAt(overload, 2);
  int64_t until = overload.protected_until();
  g_now = until - 1;
  EXPECT_TRUE(overload.ProtectionIsOn());
  EXPECT_EQ(overload.GetRemainingSeconds(), 1);
  g_now = until;
  EXPECT_FALSE(overload.ProtectionIsOn());
  EXPECT_EQ(overload.GetRemainingSeconds(), 0);
  EXPECT_EQ(overload.current_backoff_seconds(), 2400);

  // The old events are still inside the window: the next signal starts a longer protection
  // from now.
  int64_t offset = until - kStart;
  EventAt(overload, offset);
  EXPECT_TRUE(overload.ProtectionIsOn());
  EXPECT_GE(overload.protected_until(), until + 1200);
  EXPECT_EQ(overload.current_backoff_seconds(), 3600);
}

TEST_F(BackoffTest, StateChangesAreTracedOnceEach) {
  TraceLogCapture log(0);  // the always-level only
  OverloadProtectionEntry overload;
  EXPECT_FALSE(overload.ProtectionIsOn());
  EventAt(overload, 0);
  EventAt(overload, 1);
  EventAt(overload, 2);
  EXPECT_TRUE(overload.ProtectionIsOn());
  EXPECT_TRUE(overload.ProtectionIsOn());
  g_now = overload.protected_until();
  EXPECT_FALSE(overload.ProtectionIsOn());
  EXPECT_FALSE(overload.ProtectionIsOn());

  std::vector<std::string> lines = log.LinesWith("Throttled state changed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" A:Network "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("OverloadProtectionEntry::ProtectionIsOn"), std::string::npos);
  EXPECT_NE(lines[0].find("Throttled state changed from not throttled to throttled"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("Throttled state changed from throttled to not throttled"),
            std::string::npos)
      << lines[1];
}

TEST_F(BackoffTest, RingHoldsAtMostAThousandEvents) {
  struct Case {
    uint64_t threshold;
    uint64_t capacity;
  } cases[] = {{0, 1001}, {1, 2}, {3, 4}, {1000, 1001}, {1001, 1001}, {5000, 1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    BackoffProtection brake(3600, c.threshold, 60, 2.0, -1);
    EXPECT_EQ(brake.ring_capacity(), c.capacity);
  }

  // With a threshold above 1000 the ring drops its oldest events, so the count never gets
  // there: 5000 events inside the window start no protection.
  BackoffProtection brake(3600, 1001, 60, 2.0, -1);
  for (int i = 0; i < 5000; ++i) EventAt(brake, 0);
  EXPECT_FALSE(brake.ProtectionIsOn());

  // With a threshold of 1000 the thousandth event does.
  BackoffProtection thousand(3600, 1000, 60, 2.0, -1);
  for (int i = 0; i < 999; ++i) EventAt(thousand, 0);
  EXPECT_FALSE(thousand.ProtectionIsOn());
  EventAt(thousand, 0);
  EXPECT_TRUE(thousand.ProtectionIsOn());
}

TEST_F(BackoffTest, NoCapLetsTheBackoffGrow) {
  BackoffProtection brake(600, 1, 10, 3.0, -1);
  EventAt(brake, 0);
  EXPECT_EQ(brake.current_backoff_seconds(), 30);
  EventAt(brake, 1);
  EXPECT_EQ(brake.current_backoff_seconds(), 90);
  EventAt(brake, 2);
  EXPECT_EQ(brake.current_backoff_seconds(), 270);
}

TEST_F(BackoffTest, RequestThrottlingKnowsVerbsByTheirConstant) {
  static const WCHAR kOtherPost[] = u"POST";
  NetworkRequestThrottling all(kThrottledPut | kThrottledPost | kThrottledGet | kThrottledDelete);
  EXPECT_TRUE(all.IsThrottledMethod(kHttpVerbPost));
  EXPECT_TRUE(all.IsThrottledMethod(kHttpVerbGet));
  EXPECT_TRUE(all.IsThrottledMethod(kHttpVerbPut));
  EXPECT_TRUE(all.IsThrottledMethod(kHttpVerbDelete));
  EXPECT_FALSE(all.IsThrottledMethod(kOtherPost));
  EXPECT_FALSE(all.IsThrottledMethod(nullptr));

  NetworkRequestThrottling post_only(kThrottledPost);
  EXPECT_TRUE(post_only.IsThrottledMethod(kHttpVerbPost));
  EXPECT_FALSE(post_only.IsThrottledMethod(kHttpVerbGet));

  // As the client builds it: no verb is throttled.
  NetworkRequestThrottling none(0);
  EXPECT_FALSE(none.IsThrottledMethod(kHttpVerbPost));
}

TEST_F(BackoffTest, RequestThrottlingTurnsOnAtTheThousandthRequestOfTheHour) {
  TraceLogCapture log(0);
  NetworkRequestThrottling throttling(kThrottledPost);
  for (int i = 0; i < 999; ++i) EventAt(throttling, i);
  EXPECT_FALSE(throttling.ProtectionIsOn(kHttpVerbPost));
  EventAt(throttling, 999);
  EXPECT_TRUE(throttling.ProtectionIsOn(kHttpVerbPost));
  EXPECT_EQ(throttling.current_backoff_seconds(), 1200);
  // Another verb, or the same text from elsewhere, is not held back.
  static const WCHAR kOtherPost[] = u"POST";
  EXPECT_FALSE(throttling.ProtectionIsOn(kHttpVerbGet));
  EXPECT_FALSE(throttling.ProtectionIsOn(kOtherPost));
  std::vector<std::string> lines = log.LinesWith("NetworkRequestThrottling::ProtectionIsOn");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("from not throttled to throttled"), std::string::npos);
  EXPECT_NE(lines[1].find("from throttled to not throttled"), std::string::npos);
}

TEST_F(BackoffTest, NetworkFailuresAreNotCounted) {
  OverloadProtectionEntry overload;
  EXPECT_EQ(overload.RecordNetworkFailure(), E_NOTIMPL);
}

}  // namespace
