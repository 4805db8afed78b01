// What the WinHTTP layer's tests share: a child process (a scripted server) started on
// loopback and stopped by its process id, and a recorder of status-callback notifications
// that a test can wait on.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "platform/winhttp.h"
#include "support/port_server.h"
#include "support/shell_run.h"
#include "support/temp_files.h"
#include "winhttp/trust_store.h"

extern char** environ;

namespace winhttp_test {

// A child process whose first output line is "PORT <n>"; stopped (SIGKILL, then reaped) by
// its id when the object goes away.
class ChildServer {
 public:
  // The spawn helper returns the child's process id and stores the port the child printed into
  // port_; a pid of zero or below means no child was started, and the destructor then sends no
  // signal.
  explicit ChildServer(const std::vector<std::string>& argv) {
    pid_ = test_support::SpawnPortServer(argv, &port_);
  }
  ~ChildServer() {
    if (pid_ > 0) {
      // SIGKILL gives the child no chance to clean up, and waitpid reaps it so no zombie is left
      // for the rest of the test run.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Copies are deleted because two objects holding one pid would both kill and reap the same
  // child.
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The Python interpreter plus the scripted HTTP server in the source tree;
// TestPki::HttpsServerCommand appends certificate options to this same command.
inline std::vector<std::string> ScriptedServerCommand() {
  return {test_support::Python(),
          std::string(TOVREL_SOURCE_DIR) + "/tests/support/http_test_server.py"};
}

// One callback call copied by value; only the fields that match `status` are filled from the
// information pointer, and the others keep these defaults.
struct Notification {
  HINTERNET handle = nullptr;
  DWORD_PTR context = 0;
  DWORD status = 0;
  DWORD length = 0;
  DWORD value = 0;                // SECURE_FAILURE flags
  WINHTTP_ASYNC_RESULT result{};  // REQUEST_ERROR
  HINTERNET created = nullptr;    // HANDLE_CREATED / HANDLE_CLOSING
  // True when the callback ran on a thread other than the one that constructed the Recorder.
  bool on_worker = false;
};

// Records every notification; one per process at a time (the callback finds it through a
// static pointer, as the context value is under test).
class Recorder {
 public:
  // The newest Recorder becomes the target of every callback; the destructor clears the pointer,
  // and from then on notifications are dropped rather than stored.
  Recorder() { current_ = this; }
  ~Recorder() { current_ = nullptr; }

  // The information buffer is read only during the callback, so the values each status carries are
  // copied into the Notification before it is stored.
  static void Callback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                       DWORD length) {
    Recorder* self = current_;
    // With no live Recorder, the notification is ignored.
    if (self == nullptr) return;
    Notification n;
    n.handle = handle;
    n.context = context;
    n.status = status;
    n.length = length;
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && information != nullptr) {
      n.value = *static_cast<DWORD*>(information);
    }
    if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR && information != nullptr) {
      n.result = *static_cast<WINHTTP_ASYNC_RESULT*>(information);
    }
    if ((status == WINHTTP_CALLBACK_STATUS_HANDLE_CREATED ||
         status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) &&
        information != nullptr) {
      n.created = *static_cast<HINTERNET*>(information);
    }
    // The hook runs before the lock is taken and before the notification is stored, so it may call
    // Count or At without deadlock; it sees the copy with on_worker still false.
    if (self->hook_) self->hook_(n);
    std::lock_guard<std::mutex> hold(self->lock_);
    n.on_worker = self->test_thread_ != gettid();
    self->seen_.push_back(n);
    // Every waiter wakes and rescans, since WaitFor and WaitForStep wait on different conditions.
    self->changed_.notify_all();
  }

  // Waits until a notification with `status` for `handle` (any handle when null) has come
  // after the first `from` notifications; returns its index, or -1 after `timeout`.
  int WaitFor(DWORD status, HINTERNET handle = nullptr, size_t from = 0,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // The predicate rescans from `from` on each wake-up and keeps the first match; on timeout
    // `found` stays -1. For example, with from = 3 and five notifications seen, only indices 3 and
    // 4 are checked; a `from` beyond the end matches nothing until more arrive.
    std::unique_lock<std::mutex> hold(lock_);
    int found = -1;
    changed_.wait_for(hold, timeout, [&] {
      for (size_t i = from; i < seen_.size(); ++i) {
        if (seen_[i].status == status && (handle == nullptr || seen_[i].handle == handle)) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The first completion or error of `handle` after `from`: the outcome of one step.
  int WaitForStep(HINTERNET handle, size_t from,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> hold(lock_);
    int found = -1;
    // HANDLE_CLOSING counts as a step too, so a step on a handle that is being closed ends the
    // wait instead of running to the timeout.
    changed_.wait_for(hold, timeout, [&] {
      for (size_t i = from; i < seen_.size(); ++i) {
        DWORD s = seen_[i].status;
        if (seen_[i].handle == handle && (s == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE ||
                                          s == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE ||
                                          s == WINHTTP_CALLBACK_STATUS_READ_COMPLETE ||
                                          s == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR ||
                                          s == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING)) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Returns a copy taken under the lock, so the caller can iterate while callbacks keep arriving.
  std::vector<Notification> Seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_.size();
  }
  // at() throws std::out_of_range for an index past the end instead of reading outside the vector.
  Notification At(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_.at(i);
  }
  // The statuses seen for `handle`, in order.
  std::vector<DWORD> StatusesOf(HINTERNET handle) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<DWORD> out;
    for (const Notification& n : seen_) {
      if (n.handle == handle) out.push_back(n.status);
    }
    return out;
  }
  // Callback reads hook_ without the lock, so set the hook before the requests whose notifications
  // it should see.
  void SetHook(void (*hook)(const Notification&)) { hook_ = hook; }

 private:
  // Atomic because Callback reads it on worker threads while the test thread sets and clears it.
  static inline std::atomic<Recorder*> current_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Notification> seen_;
  // Captured at construction and compared with the calling thread in Callback to fill on_worker.
  pid_t test_thread_ = gettid();
  void (*hook_)(const Notification&) = nullptr;
};

// Set both as the session's context value and as the send's context, so tests can check that
// notifications carry it.
constexpr DWORD_PTR kExchangeContext = 0x5eed;

// Filled only as far as the exchange got: after a failed send, status, headers and body stay empty
// or zero.
struct Outcome {
  DWORD status = 0;
  std::u16string headers;
  std::string body;
  DWORD error = 0;           // of the request error, 0 when none
  DWORD_PTR failed_api = 0;  // its WINHTTP_ASYNC_RESULT::dwResult
  // Flags of the last SECURE_FAILURE in the whole recorder, across all handles.
  DWORD secure_flags = 0;
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
};

struct RequestPlan {
  std::u16string verb = u"GET";
  std::u16string path = u"/fixed?size=10";
  std::string body;
  std::u16string headers;  // added with WinHttpAddRequestHeaders when not empty
  bool disable_redirects = true;
  bool keep_alive = true;  // false: WINHTTP_DISABLE_KEEP_ALIVE
  bool secure = false;
  bool revocation = false;
  std::u16string host = u"127.0.0.1";
  // Set on the request as a named proxy when not empty.
  std::u16string proxy;
  std::u16string bypass;
};

// Byte i is (i + offset) % 251; for example, Pattern(3, 250) gives 250, 0, 1. Because 32768 % 251
// is 138, not 0, a 32 KiB read that lands at the wrong place differs from the expected bytes.
inline std::string Pattern(size_t size, size_t offset = 0) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i + offset) % 251);
  return out;
}

// One exchange as the HTTP client makes it: session, connect, request, send, receive,
// headers, reads of 32 KiB until the end; then every handle closed and its closing seen.
inline Outcome Exchange(Recorder& recorder, int port, const RequestPlan& plan) {
  Outcome out;
  out.session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  EXPECT_NE(out.session, nullptr);
  // The session is new, so its previous callback is expected to be null.
  EXPECT_EQ(WinHttpSetStatusCallback(out.session, &Recorder::Callback,
                                     WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
            nullptr);
  DWORD_PTR context = kExchangeContext;
  EXPECT_TRUE(
      WinHttpSetOption(out.session, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)));
  EXPECT_TRUE(WinHttpSetTimeouts(out.session, 20000, 20000, 0, 0));
  out.connect = WinHttpConnect(out.session, plan.host.c_str(), static_cast<INTERNET_PORT>(port), 0);
  EXPECT_NE(out.connect, nullptr);
  out.request = WinHttpOpenRequest(out.connect, plan.verb.c_str(), plan.path.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   plan.secure ? WINHTTP_FLAG_SECURE : 0);
  EXPECT_NE(out.request, nullptr);
  // With the default plan, this is WINHTTP_DISABLE_REDIRECTS alone; the option is set only when
  // some bit is on.
  DWORD feature = (plan.disable_redirects ? WINHTTP_DISABLE_REDIRECTS : 0) |
                  (plan.keep_alive ? 0 : WINHTTP_DISABLE_KEEP_ALIVE);
  if (feature != 0) {
    EXPECT_TRUE(
        WinHttpSetOption(out.request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature)));
  }
  // The same variable is reused for the revocation bit, which goes through the separate
  // ENABLE_FEATURE option.
  feature = WINHTTP_ENABLE_SSL_REVOCATION;
  if (plan.revocation) {
    EXPECT_TRUE(
        WinHttpSetOption(out.request, WINHTTP_OPTION_ENABLE_FEATURE, &feature, sizeof(feature)));
  }
  if (!plan.proxy.empty()) {
    // The pointers refer into `plan`, which outlives the call; an empty bypass is passed as an
    // empty string, not as null.
    WINHTTP_PROXY_INFO proxy{WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                             const_cast<LPWSTR>(plan.proxy.c_str()),
                             const_cast<LPWSTR>(plan.bypass.c_str())};
    EXPECT_TRUE(WinHttpSetOption(out.request, WINHTTP_OPTION_PROXY, &proxy, sizeof(proxy)));
  }
  if (!plan.headers.empty()) {
    // A length of -1 tells WinHTTP the headers are a zero-terminated string.
    EXPECT_TRUE(WinHttpAddRequestHeaders(out.request, plan.headers.c_str(), static_cast<DWORD>(-1),
                                         WINHTTP_ADDREQ_FLAG_ADD));
  }
  // Returns false for any notification that is not a request error. Otherwise it copies the error
  // and the failed API, then scans every notification seen, including those of earlier exchanges
  // on this recorder, and keeps the last secure-failure flags.
  auto record_error = [&](int at) {
    Notification n = recorder.At(at);
    if (n.status != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return false;
    out.error = n.result.dwError;
    out.failed_api = n.result.dwResult;
    for (const Notification& seen : recorder.Seen()) {
      if (seen.status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) out.secure_flags = seen.value;
    }
    return true;
  };
  // Taken before the send, so the wait below only considers notifications that follow it.
  size_t from = recorder.Count();
  // The whole body goes with the send (total length equals its size), so nothing is written
  // afterwards; an empty body is passed as null.
  EXPECT_TRUE(WinHttpSendRequest(out.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                 plan.body.empty() ? nullptr : const_cast<char*>(plan.body.data()),
                                 static_cast<DWORD>(plan.body.size()),
                                 static_cast<DWORD>(plan.body.size()), kExchangeContext));
  // On a timeout, at is -1 and every later step is skipped, but the handles below are still
  // closed.
  int at = recorder.WaitForStep(out.request, from);
  EXPECT_GE(at, 0);
  if (at >= 0 && !record_error(at)) {
    from = recorder.Count();
    EXPECT_TRUE(WinHttpReceiveResponse(out.request, nullptr));
    at = recorder.WaitForStep(out.request, from);
    EXPECT_GE(at, 0);
    if (at >= 0 && !record_error(at)) {
      DWORD size = sizeof(out.status);
      EXPECT_TRUE(WinHttpQueryHeaders(
          out.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &out.status, &size, WINHTTP_NO_HEADER_INDEX));
      DWORD bytes = 0;
      // The first query, with no buffer, is expected to fail with ERROR_INSUFFICIENT_BUFFER and
      // report the byte size needed, including the terminating zero.
      EXPECT_FALSE(WinHttpQueryHeaders(out.request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                       WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                                       WINHTTP_NO_HEADER_INDEX));
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      std::u16string headers(bytes / 2, u'\0');
      DWORD got = bytes;
      EXPECT_TRUE(WinHttpQueryHeaders(out.request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                      WINHTTP_HEADER_NAME_BY_INDEX, headers.data(), &got,
                                      WINHTTP_NO_HEADER_INDEX));
      // For example, bytes = 40 gives a buffer of 20 char16_t units; got comes back as 38, and the
      // substring keeps 19 units.
      EXPECT_EQ(got, bytes - 2);  // without the terminating zero
      out.headers = headers.substr(0, got / 2);
      // One 32 KiB buffer is reused for each read; a READ_COMPLETE with length 0 marks the end,
      // and each nonzero read appends exactly its length.
      std::string chunk(32768, '\0');
      for (;;) {
        from = recorder.Count();
        EXPECT_TRUE(WinHttpReadData(out.request, chunk.data(), 32768, nullptr));
        at = recorder.WaitForStep(out.request, from);
        // A read that never completes leaves the body as it stands after the last completed read.
        if (at < 0) break;
        if (record_error(at)) break;
        Notification n = recorder.At(at);
        EXPECT_EQ(n.status, WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
        if (n.length == 0) break;
        out.body.append(chunk.data(), n.length);
      }
    }
  }
  // Handles are closed child first, then parent, then the session; the wait starts from index 0
  // and looks for the session's HANDLE_CLOSING before the outcome is returned.
  EXPECT_TRUE(WinHttpCloseHandle(out.request));
  EXPECT_TRUE(WinHttpCloseHandle(out.connect));
  EXPECT_TRUE(WinHttpCloseHandle(out.session));
  EXPECT_GE(recorder.WaitFor(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, out.session), 0);
  return out;
}

// A certificate authority and server certificates made for the run (make_test_pki.py) in a
// private folder, trusted by the process through SSL_CERT_FILE and a reload of the layer's
// trust store; undone by Drop().
class TestPki {
 public:
  // Returns false if the temporary folder cannot be made or the PKI script exits nonzero.
  // SSL_CERT_FILE must be set before the trust store is reloaded, so that the reload picks up the
  // new CA.
  bool Make() {
    made_.emplace("tovrel-pki-");
    if (!made_->ok()) return false;
    folder_ = made_->path();
    std::string make = test_support::Python() + " " + std::string(TOVREL_SOURCE_DIR) +
                       "/tests/support/make_test_pki.py " + test_support::Quote(folder_);
    if (test_support::RunShellJoined(make).status != 0) return false;
    setenv("SSL_CERT_FILE", (folder_ + "/ca.pem").c_str(), 1);
    winhttp_internal::ReloadTrustStore();
    return true;
  }
  // The reverse of Make: the variable is unset and the trust store reloaded before the folder
  // holding the CA file is removed.
  void Drop() {
    unsetenv("SSL_CERT_FILE");
    winhttp_internal::ReloadTrustStore();
    made_.reset();
    folder_.clear();
  }
  const std::string& folder() const { return folder_; }
  // The scripted server speaking TLS with the certificate `stem` ("good", "expired"...).
  std::vector<std::string> HttpsServerCommand(const std::string& stem) const {
    std::vector<std::string> command = ScriptedServerCommand();
    command.insert(command.end(), {"--cert", folder_ + "/" + stem + ".pem", "--key",
                                   folder_ + "/" + stem + ".key"});
    return command;
  }

 private:
  std::optional<test_support::TempDir> made_;
  std::string folder_;
};

}  // namespace winhttp_test
