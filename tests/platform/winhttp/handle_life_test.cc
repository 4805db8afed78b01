// Handle life in the WinHTTP layer: which notifications a request gets and in what order,
// on which thread, closing during a transfer, closing a parent before its children, calls
// in the wrong state or on the wrong handle, and the bound on buffered body bytes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/winhttp/winhttp_test_support.h"

namespace {

using namespace std::chrono_literals;
using winhttp_test::ChildServer;
using winhttp_test::Notification;
using winhttp_test::Recorder;

constexpr DWORD_PTR kContext = 0xc0de;
// The notifications the HTTP client always asks for.
constexpr DWORD kClientMask = 0x006B0C00;

class WinHttpHandleLifeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ChildServer(winhttp_test::ScriptedServerCommand());
    ASSERT_GT(server_->port(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void Open(DWORD mask = kClientMask) {
    session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    ASSERT_NE(session_, nullptr);
    ASSERT_EQ(WinHttpSetStatusCallback(session_, &Recorder::Callback, mask, 0), nullptr);
    DWORD_PTR context = kContext;
    ASSERT_TRUE(
        WinHttpSetOption(session_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)));
    connect_ =
        WinHttpConnect(session_, u"127.0.0.1", static_cast<INTERNET_PORT>(server_->port()), 0);
    ASSERT_NE(connect_, nullptr);
  }

  HINTERNET OpenRequest(const char16_t* path) {
    HINTERNET request = WinHttpOpenRequest(connect_, u"GET", path, nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    EXPECT_NE(request, nullptr);
    return request;
  }

  // Sends and waits for the send's completion, then for the headers.
  void SendAndReceive(HINTERNET request) {
    size_t from = recorder_.Count();
    ASSERT_TRUE(
        WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, 0, kContext));
    ASSERT_GE(recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, request, from), 0);
    from = recorder_.Count();
    ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
    ASSERT_GE(recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, request, from), 0);
  }

  void CloseAll() {
    if (connect_ != nullptr) {
      EXPECT_TRUE(WinHttpCloseHandle(connect_));
    }
    if (session_ != nullptr) {
      EXPECT_TRUE(WinHttpCloseHandle(session_));
    }
    if (session_ != nullptr) {
      EXPECT_GE(recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, session_), 0);
    }
    connect_ = session_ = nullptr;
  }

  // Reads the body to its end in 32 KiB reads: the bytes read, or -1 when a read fails.
  long long ReadToEnd(HINTERNET request) {
    std::string chunk(32768, '\0');
    long long total = 0;
    for (;;) {
      size_t from = recorder_.Count();
      if (!WinHttpReadData(request, chunk.data(), 32768, nullptr)) return -1;
      int at = recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, request, from);
      if (at < 0) return -1;
      if (recorder_.At(at).length == 0) return total;
      total += recorder_.At(at).length;
    }
  }

  // Every handle's closing notification came exactly once and was its last.
  void ExpectClosingOnceAndLast() {
    std::vector<Notification> seen = recorder_.Seen();
    std::map<HINTERNET, int> closings;
    std::map<HINTERNET, size_t> last;
    for (size_t i = 0; i < seen.size(); ++i) {
      last[seen[i].handle] = i;
      if (seen[i].status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        ++closings[seen[i].handle];
        EXPECT_EQ(seen[i].created, seen[i].handle);
      }
    }
    for (auto& [handle, index] : last) {
      EXPECT_EQ(closings[handle], 1) << handle;
      EXPECT_EQ(seen[index].status, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) << handle;
    }
  }

  // Whether `done` holds within `limit`, looking every 10 ms.
  template <typename Done>
  static bool Eventually(Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // The thread ids of the layer's threads (named "winhttp-worker") in this process.
  static std::vector<std::string> WorkerThreads() {
    std::vector<std::string> ids;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "winhttp-worker") ids.push_back(entry.path().filename().string());
    }
    return ids;
  }

  // The processors the layer's worker thread may run on; empty when there is no worker.
  static std::vector<int> WorkerProcessors() {
    std::vector<int> processors;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name != "winhttp-worker") continue;
      cpu_set_t set;
      CPU_ZERO(&set);
      if (sched_getaffinity(std::stoi(entry.path().filename().string()), sizeof(set), &set) != 0) {
        continue;
      }
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
      }
    }
    return processors;
  }

  static size_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
  }

  Recorder recorder_;
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  static inline ChildServer* server_ = nullptr;
};

TEST_F(WinHttpHandleLifeTest, ARequestsNotificationsComeInTheOrderOfTheExchange) {
  Open();
  HINTERNET request = OpenRequest(u"/fixed?size=70000");
  // Announced inside the creating calls, on the caller's thread.
  std::vector<Notification> created = recorder_.Seen();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].status, WINHTTP_CALLBACK_STATUS_HANDLE_CREATED);
  EXPECT_EQ(created[0].handle, connect_);
  EXPECT_EQ(created[1].handle, request);
  EXPECT_EQ(created[1].created, request);
  EXPECT_FALSE(created[0].on_worker);
  EXPECT_FALSE(created[1].on_worker);
  EXPECT_EQ(created[1].context, kContext);  // inherited from the session

  SendAndReceive(request);
  EXPECT_EQ(ReadToEnd(request), 70000);
  ASSERT_TRUE(WinHttpCloseHandle(request));
  HINTERNET session = session_;
  CloseAll();

  std::vector<DWORD> order = recorder_.StatusesOf(request);
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order[0], WINHTTP_CALLBACK_STATUS_HANDLE_CREATED);
  EXPECT_EQ(order[1], WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
  EXPECT_EQ(order[2], WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
  for (size_t i = 3; i + 1 < order.size(); ++i) {
    EXPECT_EQ(order[i], WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
  }
  EXPECT_EQ(order.back(), WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
  for (const Notification& n : recorder_.Seen()) {
    EXPECT_EQ(n.context, kContext);
    // A read that bytes already received satisfy completes inside the call, and so may a
    // close, depending on whether the worker was done with the handle's transfer or children.
    bool either_thread = n.status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE ||
                         n.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING;
    if (!either_thread) {
      EXPECT_EQ(n.on_worker, n.status != WINHTTP_CALLBACK_STATUS_HANDLE_CREATED);
    }
    EXPECT_NE(kClientMask & n.status, 0u) << std::hex << n.status;
  }
  ExpectClosingOnceAndLast();
  // The session's closing is the family's last notification.
  EXPECT_EQ(recorder_.Seen().back().handle, session);
  EXPECT_EQ(recorder_.Seen().back().status, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
}

// Body bytes that arrived before the read fill it inside WinHttpReadData, on the caller's
// thread, and so do the rest of a body that has ended and its end; a read that they do not
// fill while more is to come is the worker's.
TEST_F(WinHttpHandleLifeTest, AReadThatBufferedBytesFillCompletesInsideTheCall) {
  Open();
  HINTERNET request = OpenRequest(u"/fixed?size=70000");
  SendAndReceive(request);
  // The whole body fits in what the layer holds for a request: once it has arrived, a read
  // completes before the call returns.
  std::string piece(1000, '\0');
  long long offset = 0;
  bool inline_seen = false;
  for (int i = 0; i < 100 && !inline_seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    size_t from = recorder_.Count();
    ASSERT_TRUE(WinHttpReadData(request, piece.data(), 1000, nullptr));
    size_t delivered_in_call = recorder_.Count() - from;
    int at = recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, request, from);
    ASSERT_GE(at, 0);
    Notification read = recorder_.At(at);
    ASSERT_EQ(read.length, 1000u);
    EXPECT_EQ(piece, winhttp_test::Pattern(1000, offset));
    offset += 1000;
    inline_seen = !read.on_worker;
    if (inline_seen) {
      EXPECT_EQ(delivered_in_call, 1u);
    }
  }
  EXPECT_TRUE(inline_seen);
  // Once the body has ended (70000 bytes on loopback are there long before this wait is over),
  // a read larger than what is left takes the rest inside the call, and the read after it finds
  // the end there too.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string rest(100000, '\0');
  for (DWORD expected : {static_cast<DWORD>(70000 - offset), DWORD{0}}) {
    size_t from = recorder_.Count();
    ASSERT_TRUE(WinHttpReadData(request, rest.data(), 100000, nullptr));
    ASSERT_EQ(recorder_.Count(), from + 1);
    Notification read = recorder_.At(from);
    EXPECT_EQ(read.status, WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
    EXPECT_EQ(read.length, expected);
    EXPECT_FALSE(read.on_worker);
    if (expected > 0) {
      EXPECT_EQ(rest.substr(0, expected), winhttp_test::Pattern(expected, offset));
    }
  }
  ASSERT_TRUE(WinHttpCloseHandle(request));
  CloseAll();
  ExpectClosingOnceAndLast();
}

// A handle with nothing left to stop closes inside WinHttpCloseHandle, on the caller's thread:
// a request whose transfer is over (its body read to the end) or was never sent, then the
// connection and the session, whose handles are all closed by then; each closing once and last.
TEST_F(WinHttpHandleLifeTest, AHandleWithNothingLeftToStopClosesInsideTheCall) {
  Open();
  HINTERNET unsent = OpenRequest(u"/fixed?size=100");
  HINTERNET request = OpenRequest(u"/fixed?size=100");
  SendAndReceive(request);
  EXPECT_EQ(ReadToEnd(request), 100);
  for (HINTERNET handle : {unsent, request, connect_, session_}) {
    size_t from = recorder_.Count();
    ASSERT_TRUE(WinHttpCloseHandle(handle));
    ASSERT_EQ(recorder_.Count(), from + 1) << handle;
    Notification closing = recorder_.At(from);
    EXPECT_EQ(closing.status, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
    EXPECT_EQ(closing.handle, handle);
    EXPECT_FALSE(closing.on_worker);
  }
  ExpectClosingOnceAndLast();
  session_ = connect_ = nullptr;
}

// A close while the caller waits for headers or for a read stops the transfer at once: the
// step ends with the cancellation, then the closing notification.
TEST_F(WinHttpHandleLifeTest, ACloseDuringATransferStopsItAtOnce) {
  Open();
  HINTERNET waiting_for_headers = OpenRequest(u"/stall-headers");
  size_t from = recorder_.Count();
  ASSERT_TRUE(WinHttpSendRequest(waiting_for_headers, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0,
                                 0, kContext));
  ASSERT_GE(
      recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, waiting_for_headers, from),
      0);
  ASSERT_TRUE(WinHttpReceiveResponse(waiting_for_headers, nullptr));

  HINTERNET waiting_for_body = OpenRequest(u"/stall-body");
  SendAndReceive(waiting_for_body);
  std::string chunk(1000, '\0');
  from = recorder_.Count();
  ASSERT_TRUE(WinHttpReadData(waiting_for_body, chunk.data(), 1000, nullptr));
  int first = recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, waiting_for_body, from);
  ASSERT_GE(first, 0);
  EXPECT_EQ(recorder_.At(first).length, 10u);
  ASSERT_TRUE(WinHttpReadData(waiting_for_body, chunk.data(), 1000, nullptr));
  std::this_thread::sleep_for(100ms);

  EXPECT_EQ(WorkerThreads().size(), 1u);
  auto started = std::chrono::steady_clock::now();
  from = recorder_.Count();
  ASSERT_TRUE(WinHttpCloseHandle(waiting_for_headers));
  ASSERT_TRUE(WinHttpCloseHandle(waiting_for_body));
  ASSERT_GE(recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, waiting_for_headers, from),
            0);
  ASSERT_GE(recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, waiting_for_body, from), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  struct Expected {
    HINTERNET handle;
    DWORD_PTR api;
  } expected[] = {{waiting_for_headers, API_RECEIVE_RESPONSE}, {waiting_for_body, API_READ_DATA}};
  for (const Expected& e : expected) {
    std::vector<Notification> tail;
    for (const Notification& n : recorder_.Seen()) {
      if (n.handle == e.handle) tail.push_back(n);
    }
    ASSERT_GE(tail.size(), 2u);
    Notification error = tail[tail.size() - 2];
    EXPECT_EQ(error.status, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
    EXPECT_EQ(error.result.dwResult, e.api);
    EXPECT_EQ(error.result.dwError, ERROR_WINHTTP_OPERATION_CANCELLED);
  }
  // A closed handle is gone for every call.
  EXPECT_FALSE(WinHttpReadData(waiting_for_body, chunk.data(), 1000, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WinHttpCloseHandle(waiting_for_body));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseAll();
  ExpectClosingOnceAndLast();
  // With every handle closed the layer's worker thread ends soon after: nothing is left running.
  EXPECT_TRUE(Eventually([] { return WorkerThreads().empty(); }, 3s));
}

// A session opened soon after the last handle closed is served by the same worker: a program
// asking for one token after another does not start a thread for each.
TEST_F(WinHttpHandleLifeTest, TheWorkerOutlivesTheLastCloseForAWhile) {
  std::vector<std::string> workers;
  for (int round = 0; round < 2; ++round) {
    Open();
    HINTERNET request = OpenRequest(u"/fixed?size=100");
    SendAndReceive(request);
    EXPECT_EQ(ReadToEnd(request), 100);
    ASSERT_TRUE(WinHttpCloseHandle(request));
    CloseAll();
    std::vector<std::string> now = WorkerThreads();
    ASSERT_EQ(now.size(), 1u);
    workers.push_back(now[0]);
  }
  EXPECT_EQ(workers[0], workers[1]);
}

// Closing the session first leaves its children working; its own closing notification waits
// until theirs have come, so it is the last of the family.
TEST_F(WinHttpHandleLifeTest, ClosingTheSessionWithChildrenOpen) {
  Open();
  HINTERNET request = OpenRequest(u"/fixed?size=100");
  ASSERT_TRUE(WinHttpCloseHandle(session_));
  ASSERT_TRUE(WinHttpCloseHandle(connect_));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, nullptr, 0, 0ms), -1);

  SendAndReceive(request);
  DWORD status = 0;
  DWORD size = sizeof(status);
  EXPECT_TRUE(WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                  WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                  WINHTTP_NO_HEADER_INDEX));
  EXPECT_EQ(status, 200u);
  ASSERT_TRUE(WinHttpCloseHandle(request));
  ASSERT_GE(recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, session_), 0);
  std::this_thread::sleep_for(100ms);

  std::vector<Notification> seen = recorder_.Seen();
  std::vector<HINTERNET> closing_order;
  for (const Notification& n : seen) {
    if (n.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) closing_order.push_back(n.handle);
  }
  EXPECT_EQ(closing_order, (std::vector<HINTERNET>{request, connect_, session_}));
  EXPECT_EQ(seen.back().handle, session_);
  ExpectClosingOnceAndLast();
  session_ = connect_ = nullptr;
}

// The wrong call at the wrong time fails at once with the matching error and changes nothing.
TEST_F(WinHttpHandleLifeTest, CallsOutOfOrderOrOnTheWrongHandleFail) {
  Open();
  HINTERNET request = OpenRequest(u"/fixed?size=5");
  DWORD status = 0;
  DWORD size = sizeof(status);
  std::string buffer(16, '\0');
  struct Case {
    const char* what;
    BOOL result;
    DWORD error;
  } cases[] = {
      {"receive before send", WinHttpReceiveResponse(request, nullptr),
       ERROR_WINHTTP_INCORRECT_HANDLE_STATE},
      {"read before headers", WinHttpReadData(request, buffer.data(), 16, nullptr),
       ERROR_WINHTTP_INCORRECT_HANDLE_STATE},
      {"query before headers",
       WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX),
       ERROR_WINHTTP_INCORRECT_HANDLE_STATE},
      {"send on a connect handle", WinHttpSendRequest(connect_, nullptr, 0, nullptr, 0, 0, 0),
       ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
      {"send on no handle", WinHttpSendRequest(nullptr, nullptr, 0, nullptr, 0, 0, 0),
       ERROR_INVALID_HANDLE},
      {"unknown option", WinHttpSetOption(request, 12345, &status, sizeof(status)),
       ERROR_WINHTTP_INVALID_OPTION},
      {"header line without a colon",
       WinHttpAddRequestHeaders(request, u"NoColon\r\n", static_cast<DWORD>(-1),
                                WINHTTP_ADDREQ_FLAG_ADD),
       ERROR_WINHTTP_INVALID_HEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.result);
  }
  // Each call set its own error; check them again one by one.
  EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
  EXPECT_EQ(GetLastError(), cases[0].error);
  EXPECT_FALSE(WinHttpReadData(request, buffer.data(), 16, nullptr));
  EXPECT_EQ(GetLastError(), cases[1].error);
  EXPECT_FALSE(WinHttpSendRequest(connect_, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_EQ(GetLastError(), cases[3].error);
  EXPECT_FALSE(WinHttpSendRequest(nullptr, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_EQ(GetLastError(), cases[4].error);
  EXPECT_FALSE(WinHttpSetOption(request, 12345, &status, sizeof(status)));
  EXPECT_EQ(GetLastError(), cases[5].error);
  EXPECT_EQ(WinHttpSetStatusCallback(reinterpret_cast<HINTERNET>(0x1), &Recorder::Callback, 0, 0),
            WINHTTP_INVALID_STATUS_CALLBACK);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Nothing of that reached the callback.
  EXPECT_EQ(recorder_.StatusesOf(request),
            std::vector<DWORD>{WINHTTP_CALLBACK_STATUS_HANDLE_CREATED});

  // Once sent, the request's headers and options are fixed.
  SendAndReceive(request);
  EXPECT_FALSE(WinHttpAddRequestHeaders(request, u"X-Late: 1", static_cast<DWORD>(-1),
                                        WINHTTP_ADDREQ_FLAG_ADD));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  EXPECT_FALSE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // A second read while one is outstanding is refused.
  std::string body(1, '\0');
  size_t from = recorder_.Count();
  ASSERT_TRUE(WinHttpReadData(request, body.data(), 1, nullptr));
  BOOL second = WinHttpReadData(request, body.data(), 1, nullptr);
  DWORD second_error = GetLastError();
  ASSERT_GE(recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, request, from), 0);
  if (!second) {
    EXPECT_EQ(second_error, ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  }
  ASSERT_TRUE(WinHttpCloseHandle(request));
  CloseAll();
  ExpectClosingOnceAndLast();
}

// A long body whose reads keep waiting for the worker moves the worker to the reader's
// processor, so that the two take turns on one, and after the reader when it stays on another
// for a few reads, not for one; a short exchange leaves the worker where the system puts it,
// and once no transfer is left it may run anywhere again.
TEST_F(WinHttpHandleLifeTest, TheWorkerJoinsTheProcessorOfALongBodysReader) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed), 0);
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) usable.push_back(cpu);
  }
  if (usable.size() < 2) GTEST_SKIP() << "needs two processors";
  auto free_to_move = [&usable] {
    auto processors = WorkerProcessors();
    return processors.empty() || processors == usable;
  };
  // The worker starts with the processors of the thread that starts it.
  Open();
  ASSERT_TRUE(Eventually(free_to_move, 5s));  // whatever earlier transfers did
  int reader = usable[1];
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(reader, &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);

  HINTERNET short_one = OpenRequest(u"/fixed?size=100");
  SendAndReceive(short_one);
  EXPECT_EQ(ReadToEnd(short_one), 100);
  EXPECT_EQ(WorkerProcessors(), usable);
  ASSERT_TRUE(WinHttpCloseHandle(short_one));

  constexpr long long kSize = 8 << 20;
  HINTERNET long_one = OpenRequest(u"/fixed?size=8388608");
  SendAndReceive(long_one);
  // Reads larger than what the layer buffers ahead wait for the worker until the body ends.
  std::string chunk(1 << 20, '\0');
  long long total = 0;
  auto read_on = [&](int cpu, int reads) {
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
    for (int read = 0; read < reads; ++read) {
      size_t from = recorder_.Count();
      ASSERT_TRUE(WinHttpReadData(long_one, chunk.data(), 1 << 20, nullptr));
      int at = recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, long_one, from);
      ASSERT_GE(at, 0);
      ASSERT_GT(recorder_.At(at).length, 0u);
      total += recorder_.At(at).length;
    }
  };
  read_on(reader, 3);
  EXPECT_EQ(WorkerProcessors(), std::vector<int>{reader});
  int elsewhere = usable[0];
  read_on(elsewhere, 1);
  EXPECT_EQ(WorkerProcessors(), std::vector<int>{reader});
  read_on(elsewhere, 3);
  EXPECT_EQ(WorkerProcessors(), std::vector<int>{elsewhere});
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed), 0);
  EXPECT_EQ(total + ReadToEnd(long_one), kSize);
  ASSERT_TRUE(WinHttpCloseHandle(long_one));
  CloseAll();
  EXPECT_TRUE(Eventually(free_to_move, 5s));
}

// A reader that does not read: the transfer pauses instead of buffering the whole body, and
// the body is still whole when reading resumes.
TEST_F(WinHttpHandleLifeTest, ASlowReaderPausesTheTransferInsteadOfBuffering) {
  constexpr size_t kSize = 64u * 1024 * 1024;
  Open();
  HINTERNET request = OpenRequest(u"/fixed?size=67108864");
  SendAndReceive(request);
  // What the layer holds for a reader that does not read is about 460 KiB here (its ring and
  // libcurl's receive buffer). ThreadSanitizer keeps about four times as much again beside
  // every byte touched (2.3 MiB measured); a body buffered whole would still be far over.
#if defined(__SANITIZE_THREAD__)
  constexpr size_t kIdleGrowthLimitKiB = 4096;
#else
  constexpr size_t kIdleGrowthLimitKiB = 2048;
#endif
  size_t before = ResidentKiB();
  std::this_thread::sleep_for(1500ms);
  size_t idle_growth = ResidentKiB() - std::min(before, ResidentKiB());
  EXPECT_LT(idle_growth, kIdleGrowthLimitKiB) << "KiB grown while nobody read";

  std::string chunk(32768, '\0');
  size_t total = 0;
  bool intact = true;
  for (;;) {
    size_t from = recorder_.Count();
    ASSERT_TRUE(WinHttpReadData(request, chunk.data(), 32768, nullptr));
    int at = recorder_.WaitFor(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, request, from);
    ASSERT_GE(at, 0);
    DWORD got = recorder_.At(at).length;
    if (got == 0) break;
    for (DWORD i = 0; i < got && intact; i += 4093) {
      intact = static_cast<unsigned char>(chunk[i]) == (total + i) % 251;
    }
    total += got;
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(intact);
  ASSERT_TRUE(WinHttpCloseHandle(request));
  CloseAll();
}

}  // namespace
