// Events, waits and the handles they share with files and searches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/temp_files.h"
#include "support/wide_text.h"

namespace {

class EventHandle {
 public:
  EventHandle(BOOL manual_reset, BOOL initial_state)
      : handle_(CreateEventW(nullptr, manual_reset, initial_state, nullptr)) {}
  ~EventHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  HANDLE handle_;
};

struct EventCase {
  const char* name;
  BOOL manual_reset;
  BOOL initial_state;
  // Results of: wait 0, wait 0, SetEvent, wait 0, wait 0, ResetEvent, wait 0.
  DWORD first;
  DWORD second;
  DWORD after_set;
  DWORD after_set_again;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventStates : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventStates, SignalLifetime) {
  const EventCase& c = GetParam();
  EventHandle event(c.manual_reset, c.initial_state);
  ASSERT_NE(event.get(), nullptr);
  ASSERT_NE(event.get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.first);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.second);
  EXPECT_EQ(SetEvent(event.get()), TRUE);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.after_set);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.after_set_again);
  EXPECT_EQ(SetEvent(event.get()), TRUE);
  EXPECT_EQ(ResetEvent(event.get()), TRUE);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

const EventCase kEventCases[] = {
    {"AutoResetOff", FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_OBJECT_0, WAIT_TIMEOUT},
    {"AutoResetOnConsumedByOneWait", FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_OBJECT_0,
     WAIT_TIMEOUT},
    {"ManualResetOff", TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_OBJECT_0, WAIT_OBJECT_0},
    {"ManualResetOnStaysOn", TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0,
     WAIT_OBJECT_0},
};

INSTANTIATE_TEST_SUITE_P(Cases, EventStates, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Events, TwoSetsBeforeAWaitAreOneSignal) {
  EventHandle event(FALSE, FALSE);
  EXPECT_EQ(SetEvent(event.get()), TRUE);
  EXPECT_EQ(SetEvent(event.get()), TRUE);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Events, TimedWaitWaitsItsTime) {
  EventHandle event(FALSE, FALSE);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(event.get(), 50), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(Events, NamedEventsAreNotSupported) {
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Local\\SomeEvent"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(Events, ClosedOrForeignHandlesFail) {
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(CloseHandle(closed), TRUE);
  for (HANDLE bad : {closed, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE,
                     reinterpret_cast<HANDLE>(0x12345)}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(SetEvent(bad), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(ResetEvent(bad), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(CloseHandle(bad), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
}

// Each kind is closed by its own call and used only by its own functions.
TEST(HandleKinds, EachKindKeepsToItsOwnCalls) {
  test_support::TempDir folder("tovrel-events-");
  ASSERT_TRUE(folder.ok());
  std::u16string wide_folder = test_support::Wide(folder.path());
  std::u16string file_path = wide_folder + u"/a.txt";
  HANDLE file = CreateFileW(file_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((wide_folder + u"/*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EventHandle event(TRUE, TRUE);

  // A file is not an event and cannot be waited for here; an event is not a search.
  EXPECT_EQ(SetEvent(file), FALSE);
  EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForSingleObject(search, 0), WAIT_FAILED);
  EXPECT_EQ(FindClose(event.get()), FALSE);
  EXPECT_EQ(FindNextFileW(event.get(), &found), FALSE);
  // CloseHandle refuses a search, which FindClose closes.
  EXPECT_EQ(CloseHandle(search), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(FindClose(search), TRUE);
  EXPECT_EQ(CloseHandle(file), TRUE);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

// ---- Threads against each other (run under ThreadSanitizer too) ----------------------------

// Two auto-reset events passed back and forth: every signal is taken by exactly one wait and
// none is lost, or a wait runs into its time-out.
TEST(EventsConcurrent, PingPongLosesNoSignal) {
  EventHandle ping(FALSE, FALSE);
  EventHandle pong(FALSE, FALSE);
  constexpr int kRounds = 2000;
  std::atomic<int> partner_failures{0};
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForSingleObject(ping.get(), 5000) != WAIT_OBJECT_0) ++partner_failures;
      SetEvent(pong.get());
    }
  });
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping.get());
    if (WaitForSingleObject(pong.get(), 5000) != WAIT_OBJECT_0) ++failures;
  }
  partner.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(partner_failures.load(), 0);
  EXPECT_EQ(WaitForSingleObject(ping.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(pong.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// An auto-reset signal releases one of several waiters; each further signal one more.
TEST(EventsConcurrent, AutoResetReleasesOneWaiterPerSignal) {
  EventHandle event(FALSE, FALSE);
  constexpr int kWaiters = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event.get(), 10000) == WAIT_OBJECT_0) ++released;
    });
  }
  for (int i = 1; i <= kWaiters; ++i) {
    SetEvent(event.get());
    // The signal is taken by one waiter before the next one is given.
    for (int spins = 0; released.load() < i && spins < 10000; ++spins) Sleep(1);
    EXPECT_EQ(released.load(), i);
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), kWaiters);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// A manual-reset event releases every waiter, even when it is reset right after being set.
TEST(EventsConcurrent, ManualResetReleasesEveryWaiter) {
  EventHandle event(TRUE, FALSE);
  constexpr int kWaiters = 4;
  std::atomic<int> waiting{0};
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      ++waiting;
      if (WaitForSingleObject(event.get(), 10000) == WAIT_OBJECT_0) ++released;
    });
  }
  while (waiting.load() < kWaiters) Sleep(1);
  Sleep(20);  // let them reach the wait itself
  SetEvent(event.get());
  ResetEvent(event.get());
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), kWaiters);
}

// Closing the handle while another thread waits on the event leaves that wait to end on its
// own (its time-out here), with the object alive until then.
TEST(EventsConcurrent, CloseDuringAWaitLetsTheWaitFinish) {
  EventHandle event(FALSE, FALSE);
  HANDLE handle = event.get();
  std::atomic<bool> started{false};
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] {
    started = true;
    result = WaitForSingleObject(handle, 200);
  });
  while (!started.load()) Sleep(1);
  Sleep(20);
  EXPECT_EQ(CloseHandle(event.Release()), TRUE);
  EXPECT_EQ(SetEvent(handle), FALSE);
  waiter.join();
  EXPECT_EQ(result, static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
