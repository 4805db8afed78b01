// The worker's stop, as the process's exit and the library's unload ask for it: the worker
// leaves its wait for libcurl's sockets at once, whether the stop finds it asleep or busy with
// a task. Each case runs in a fresh process of its own (the worker is the process's) with the
// idle wait made a day long, so a wake-up that is lost shows as a worker that never leaves;
// the child gives up after a bounded number of looks and says so with its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/winhttp.h"
#include "winhttp/worker.h"

namespace winhttp_internal {
namespace {

constexpr int kDay = 24 * 60 * 60 * 1000;
constexpr int kLooks = 3000;  // 10 ms apart
constexpr int kLeft = 0;
constexpr int kStillWaiting = 3;
constexpr int kSetupFailed = 4;

HINTERNET OpenSession() {
  return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
}

// Looks up to kLooks times for `done`; whether it came.
template <typename Done>
bool Eventually(Done done) {
  for (int look = 0; look < kLooks; ++look) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

// Waits for the worker to leave on a thread of its own (asking it to stop first when `ask`)
// and ends the process: kLeft once the worker has left, kStillWaiting when it is still in its
// wait after every look (the thread is left waiting, as the process ends anyway).
[[noreturn]] void StopAndExit(bool ask) {
  std::atomic<bool> stopped = false;
  std::thread stopper([&stopped, ask] {
    if (ask) {
      StopWorker();
    } else {
      JoinWorker();
    }
    stopped = true;
  });
  bool left = Eventually([&stopped] { return stopped.load(); });
  if (left) stopper.join();
  _exit(left ? kLeft : kStillWaiting);
}

// Asleep: the worker has a handle and nothing to do.
[[noreturn]] void StopWhileAsleep() {
  SetWorkerIdleWait(kDay);
  HINTERNET session = OpenSession();
  if (session == nullptr || !Eventually([] { return WorkerWaiting(); })) _exit(kSetupFailed);
  StopAndExit(true);
}

// Busy: the stop comes while the worker delivers a notification, which closes the last other
// handle too; the worker then has that close to run, and after it nothing to wait for but
// the stop that came before.
HINTERNET g_other = nullptr;
std::atomic<bool> g_asked = false;

void StopFromCallback(HINTERNET, DWORD_PTR, DWORD status, void*, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) return;
  RequestWorkerStop();
  WinHttpCloseHandle(g_other);
  g_asked = true;
}

[[noreturn]] void StopWhileBusy() {
  SetWorkerIdleWait(kDay);
  HINTERNET session = OpenSession();
  g_other = OpenSession();
  if (session == nullptr || g_other == nullptr ||
      WinHttpSetStatusCallback(session, &StopFromCallback, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING,
                               0) != nullptr ||
      !WinHttpCloseHandle(session)) {
    _exit(kSetupFailed);
  }
  // The stop is asked for once, in the notification; nothing here wakes the worker again.
  if (!Eventually([] { return g_asked.load(); })) _exit(kSetupFailed);
  StopAndExit(false);
}

TEST(WorkerStop, LeavesItsWaitAtOnceWhenAsleep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopWhileAsleep(), ::testing::ExitedWithCode(kLeft), "");
}

TEST(WorkerStop, LeavesWithoutWaitingWhenTheStopCameWhileBusy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopWhileBusy(), ::testing::ExitedWithCode(kLeft), "");
}

}  // namespace
}  // namespace winhttp_internal
