// What the WinHTTP layer's tests share: a child process (a scripted server) started on
// loopback and stopped by its process id, and a recorder of status-callback notifications
// that a test can wait on.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "platform/winhttp.h"

extern char** environ;

namespace winhttp_test {

// A child process whose first output line is "PORT <n>"; stopped (SIGKILL, then reaped) by
// its id when the object goes away.
class ChildServer {
 public:
  explicit ChildServer(std::vector<std::string> argv) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    FILE* out = fdopen(pipe_ends[0], "r");
    char line[128] = {};
    if (pid_ > 0 && out != nullptr && fgets(line, sizeof(line), out) != nullptr) {
      sscanf(line, "PORT %d", &port_);
    }
    if (out != nullptr) fclose(out);
  }
  ~ChildServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

inline std::vector<std::string> ScriptedServerCommand() {
  return {"python3", std::string(TOVREL_SOURCE_DIR) + "/tests/support/http_test_server.py"};
}

struct Notification {
  HINTERNET handle = nullptr;
  DWORD_PTR context = 0;
  DWORD status = 0;
  DWORD length = 0;
  DWORD value = 0;                // SECURE_FAILURE flags
  WINHTTP_ASYNC_RESULT result{};  // REQUEST_ERROR
  HINTERNET created = nullptr;    // HANDLE_CREATED / HANDLE_CLOSING
  bool on_worker = false;
};

// Records every notification; one per process at a time (the callback finds it through a
// static pointer, as the context value is under test).
class Recorder {
 public:
  Recorder() { current_ = this; }
  ~Recorder() { current_ = nullptr; }

  static void Callback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                       DWORD length) {
    Recorder* self = current_;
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
    if (self->hook_) self->hook_(n);
    std::lock_guard<std::mutex> hold(self->lock_);
    n.on_worker = self->test_thread_ != gettid();
    self->seen_.push_back(n);
    self->changed_.notify_all();
  }

  // Waits until a notification with `status` for `handle` (any handle when null) has come
  // after the first `from` notifications; returns its index, or -1 after `timeout`.
  int WaitFor(DWORD status, HINTERNET handle = nullptr, size_t from = 0,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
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

  std::vector<Notification> Seen() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_.size();
  }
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
  void SetHook(void (*hook)(const Notification&)) { hook_ = hook; }

 private:
  static inline std::atomic<Recorder*> current_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Notification> seen_;
  pid_t test_thread_ = gettid();
  void (*hook_)(const Notification&) = nullptr;
};

}  // namespace winhttp_test
