// The engine's side of the proxy script sandbox: starting the sandbox process, talking to it
// with a deadline on every exchange, and stopping it when it breaks one.
//
// The sandbox is started with posix_spawn, never by fork() alone: a fork of this (threaded)
// process would copy its locks in whatever state other threads left them.
#include "winhttp/pac_evaluator.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>

#include "platform/winhttp.h"
#include "win32/descriptors.h"
#include "winhttp/pac_wire.h"

namespace winhttp_internal {

namespace {

static_assert(kMaxProxyAnswerSize == pac_wire::kMaxAnswer);

// The longest one request to the sandbox (loading the script, or one call) may take by the
// clock. The sandbox's own limit on processor time is shorter; this one catches a script
// that waits instead of computing, and a sandbox that stopped answering.
constexpr int kRequestTimeoutMs = 5000;

// How many scripts' sandboxes EvaluateProxyScript keeps warm.
constexpr size_t kKeptEngines = 4;

constexpr char kSandboxName[] = "tovrel_pac_sandbox";

// Exit status the sandbox uses when its script engine hit an error it cannot throw.
constexpr int kEngineFatalExit = 70;

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

enum class Io { kOk, kTimedOut, kClosed };

// Waits for `events` on `fd` until `deadline_ms`.
Io WaitFor(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    int64_t left = deadline_ms - MonotonicMs();
    if (left <= 0) return Io::kTimedOut;
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Io::kClosed;
    if (ready == 0) return Io::kTimedOut;
    return Io::kOk;
  }
}

Io SendAll(int fd, const std::string& data, int64_t deadline_ms) {
  size_t sent = 0;
  while (sent < data.size()) {
    Io waited = WaitFor(fd, POLLOUT, deadline_ms);
    if (waited != Io::kOk) return waited;
    ssize_t put = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (put <= 0) return Io::kClosed;
    sent += static_cast<size_t>(put);
  }
  return Io::kOk;
}

Io ReceiveAll(int fd, char* buffer, size_t size, int64_t deadline_ms) {
  while (size > 0) {
    Io waited = WaitFor(fd, POLLIN, deadline_ms);
    if (waited != Io::kOk) return waited;
    ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return Io::kClosed;
    buffer += got;
    size -= static_cast<size_t>(got);
  }
  return Io::kOk;
}

Io ReceiveFrame(int fd, int64_t deadline_ms, char* type, std::vector<std::string>* fields) {
  char length_bytes[sizeof(uint32_t)];
  Io got = ReceiveAll(fd, length_bytes, sizeof(length_bytes), deadline_ms);
  if (got != Io::kOk) return got;
  uint32_t length = pac_wire::ReadLength(length_bytes);
  // The sandbox holds the script's answers: anything out of shape is treated as its end.
  if (length == 0 || length > pac_wire::kMaxAnswer + 1024) return Io::kClosed;
  std::string body(length, '\0');
  got = ReceiveAll(fd, body.data(), body.size(), deadline_ms);
  if (got != Io::kOk) return got;
  return pac_wire::DecodeBody(body, type, fields) ? Io::kOk : Io::kClosed;
}

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) {
    int signal_number = WTERMSIG(status);
    if (signal_number == SIGXCPU || signal_number == SIGKILL) {
      return "the script was stopped: it used more processor time than a script may";
    }
    return "the script's sandbox ended on signal " + std::to_string(signal_number);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kEngineFatalExit) {
    return "the script engine failed on the script and its sandbox ended";
  }
  return "the script's sandbox ended unexpectedly";
}

}  // namespace

struct ProxyScriptEngine::Sandbox {
  pid_t pid = 0;
  int socket = -1;

  // Stops the process (it may be in the middle of the script) and collects it.
  // Returns its wait status, or -1 when it could not be collected.
  int Stop() {
    int status = -1;
    if (socket >= 0) close(socket);
    socket = -1;
    if (pid > 0) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid = 0;
    return status;
  }

  // The process has closed its side: collect it (waiting at most a moment for it to end) and
  // say how it ended.
  std::string Ended() {
    int status = -1;
    pid_t done = 0;
    for (int i = 0; i < 100 && pid > 0; ++i) {
      done = waitpid(pid, &status, WNOHANG);
      if (done != 0) break;
      usleep(1000);
    }
    if (done == pid) pid = 0;
    if (pid > 0) status = Stop();
    if (socket >= 0) close(socket);
    socket = -1;
    return DescribeEnd(status);
  }
};

std::string ProxyScriptSandboxPath() {
  std::string module;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ProxyScriptSandboxPath), &info) != 0 &&
      info.dli_fname != nullptr && info.dli_fname[0] == '/') {
    module = info.dli_fname;
  } else {
    // This code is in the executable itself, which the loader names as it was started.
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (length > 0 && static_cast<size_t>(length) < sizeof(buffer)) {
      module.assign(buffer, static_cast<size_t>(length));
    }
  }
  size_t slash = module.rfind('/');
  if (slash == std::string::npos) return kSandboxName;
  return module.substr(0, slash + 1) + kSandboxName;
}

ProxyScriptEngine::ProxyScriptEngine(std::string script, ProxyScriptWorld world)
    : script_(std::move(script)), world_(std::move(world)) {}

ProxyScriptEngine::~ProxyScriptEngine() {
  std::lock_guard<std::mutex> lock(mutex_);
  StopLocked();
}

pid_t ProxyScriptEngine::SandboxProcessId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sandbox_ ? sandbox_->pid : 0;
}

void ProxyScriptEngine::StopLocked() {
  if (sandbox_) sandbox_->Stop();
  sandbox_.reset();
}

DWORD ProxyScriptEngine::StartLocked(std::string* reason) {
  const std::string path = ProxyScriptSandboxPath();
  auto sandbox = std::make_unique<Sandbox>();
  int sockets[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    *reason = "the script's sandbox could not be started: " + std::string(strerror(errno));
    return ERROR_WINHTTP_INTERNAL_ERROR;
  }
  sockets[0] = tovrel::platform::AboveStandardStreams(sockets[0]);
  sockets[1] = tovrel::platform::AboveStandardStreams(sockets[1]);
  if (sockets[0] < 0 || sockets[1] < 0) {
    *reason = "the script's sandbox could not be started: " + std::string(strerror(errno));
    if (sockets[0] >= 0) close(sockets[0]);
    if (sockets[1] >= 0) close(sockets[1]);
    return ERROR_WINHTTP_INTERNAL_ERROR;
  }
  sandbox->socket = sockets[0];
  int child_end = sockets[1];
  if (child_end == pac_wire::kSandboxSocket) {
    // dup2 onto itself would keep close-on-exec set: move it first.
    child_end = fcntl(sockets[1], F_DUPFD_CLOEXEC, pac_wire::kSandboxSocket + 1);
    close(sockets[1]);
    if (child_end < 0) {
      *reason = "the script's sandbox could not be started: " + std::string(strerror(errno));
      return ERROR_WINHTTP_INTERNAL_ERROR;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_end, pac_wire::kSandboxSocket);
  // The caller's signal mask and ignored signals would carry over the exec: a sandbox that
  // ignored SIGXCPU would run on past its processor time.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (int number = 1; number < 32; ++number) {
    if (number != SIGKILL && number != SIGSTOP) sigaddset(&signals, number);
  }
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The environment holds nothing the script needs but the time zone for its local time.
  std::string time_zone;
  std::vector<char*> environment;
  if (const char* tz = getenv("TZ")) {
    time_zone = std::string("TZ=") + tz;
    environment.push_back(time_zone.data());
  }
  environment.push_back(nullptr);
  std::string program = path;
  char* arguments[] = {program.data(), nullptr};
  int spawned = posix_spawn(&sandbox->pid, path.c_str(), &actions, &attributes, arguments,
                            environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(child_end);
  if (spawned != 0) {
    sandbox->pid = 0;
    *reason = "the script's sandbox " + path + " could not be started: " + strerror(spawned);
    return ERROR_WINHTTP_INTERNAL_ERROR;
  }

  auto optional_text = [](const std::optional<std::string>& value) {
    return pac_wire::EncodeOptional(value);
  };
  std::optional<std::string> now;
  if (world_.now_ms) now = std::to_string(*world_.now_ms);
  std::optional<std::string> hosts;
  if (world_.hosts) hosts = pac_wire::EncodeHosts(*world_.hosts);
  std::optional<std::string> mine;
  if (world_.my_addresses) mine = pac_wire::JoinAddresses(*world_.my_addresses);
  const std::string zone_field = optional_text(world_.time_zone);
  const std::string now_field = optional_text(now);
  const std::string hosts_field = optional_text(hosts);
  const std::string mine_field = optional_text(mine);
  const std::string frame =
      pac_wire::EncodeFrame('L', {script_, zone_field, now_field, hosts_field, mine_field});

  const int64_t deadline = MonotonicMs() + kRequestTimeoutMs;
  char type = 0;
  std::vector<std::string> fields;
  Io io = SendAll(sandbox->socket, frame, deadline);
  if (io == Io::kOk) io = ReceiveFrame(sandbox->socket, deadline, &type, &fields);
  if (io == Io::kTimedOut) {
    sandbox->Stop();
    *reason = "the script was stopped: loading it took longer than " +
              std::to_string(kRequestTimeoutMs / 1000) + " seconds";
    return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  }
  if (io == Io::kClosed) {
    *reason = sandbox->Ended();
    return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  }
  if (type == 'F' && fields.size() == 2) {
    sandbox->Stop();
    *reason = fields[1];
    return fields[0] == std::string(1, pac_wire::kScriptFailed)
               ? ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT
               : ERROR_WINHTTP_INTERNAL_ERROR;
  }
  if (type != 'K') {
    sandbox->Stop();
    *reason = "the script's sandbox answered out of turn";
    return ERROR_WINHTTP_INTERNAL_ERROR;
  }
  sandbox_ = std::move(sandbox);
  return ERROR_SUCCESS;
}

DWORD ProxyScriptEngine::Evaluate(const std::string& url, const std::string& host,
                                  std::string* answer, std::string* reason) {
  std::string result;
  std::string why;
  DWORD error = ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(mutex_);
  if (answer != nullptr) answer->clear();
  if (script_.size() > kMaxProxyScriptSize) {
    error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    why = "the script is " + std::to_string(script_.size()) + " bytes, more than the " +
          std::to_string(kMaxProxyScriptSize) + " a script may have";
  } else if (load_error_ != ERROR_SUCCESS) {
    // The same script fails to load the same way: do not start a sandbox to see it again.
    error = load_error_;
    why = load_reason_;
  } else if (!sandbox_) {
    error = StartLocked(&why);
    if (error == ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT) {
      load_error_ = error;
      load_reason_ = why;
    }
  }
  if (error == ERROR_SUCCESS) {
    const int64_t deadline = MonotonicMs() + kRequestTimeoutMs;
    char type = 0;
    std::vector<std::string> fields;
    Io io = SendAll(sandbox_->socket, pac_wire::EncodeFrame('E', {url, host}), deadline);
    if (io == Io::kOk) io = ReceiveFrame(sandbox_->socket, deadline, &type, &fields);
    if (io == Io::kTimedOut) {
      StopLocked();
      error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
      why = "the script was stopped: FindProxyForURL took longer than " +
            std::to_string(kRequestTimeoutMs / 1000) + " seconds";
    } else if (io == Io::kClosed) {
      why = sandbox_->Ended();
      sandbox_.reset();
      error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    } else if (type == 'A' && fields.size() == 1) {
      result = std::move(fields[0]);
      why = "FindProxyForURL answered";
    } else if (type == 'F' && fields.size() == 2) {
      error = fields[0] == std::string(1, pac_wire::kScriptFailed)
                  ? ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT
                  : ERROR_WINHTTP_INTERNAL_ERROR;
      why = std::move(fields[1]);
    } else {
      StopLocked();
      error = ERROR_WINHTTP_INTERNAL_ERROR;
      why = "the script's sandbox answered out of turn";
    }
  }
  if (answer != nullptr) *answer = std::move(result);
  if (reason != nullptr) *reason = std::move(why);
  return error;
}

namespace {

// The engines of the last few scripts, most recently used first, with their warm sandboxes.
struct KeptEngines {
  std::mutex mutex;
  std::list<std::shared_ptr<ProxyScriptEngine>> engines;
  bool closed = false;  // the process is ending: keep no more
};

KeptEngines& Kept() {
  // Never destroyed, so that no thread can find it gone at exit.
  static KeptEngines* const kept = new KeptEngines;
  return *kept;
}

// The sandboxes are this process's children: when it ends without stopping them they are
// left for init to collect (and a sandbox in the middle of a script runs on until its own
// limits stop it). Runs at exit and when the layer is unloaded.
struct StopSandboxesAtExit {
  ~StopSandboxesAtExit() { StopProxyScriptSandboxes(); }
} stop_sandboxes_at_exit;

}  // namespace

DWORD EvaluateProxyScript(const std::string& script, const std::string& url,
                          const std::string& host, std::string* answer, std::string* reason) {
  KeptEngines& kept = Kept();
  std::shared_ptr<ProxyScriptEngine> engine;
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    // A script over the size limit fails without a sandbox, so it is not worth a place; once
    // the process is ending, a sandbox is started for one lookup and stopped after it.
    if (script.size() <= kMaxProxyScriptSize && !kept.closed) {
      for (auto it = kept.engines.begin(); it != kept.engines.end(); ++it) {
        if ((*it)->script() == script) {
          engine = *it;
          kept.engines.splice(kept.engines.begin(), kept.engines, it);  // most recently used first
          break;
        }
      }
      if (!engine) {
        engine = std::make_shared<ProxyScriptEngine>(script);
        kept.engines.push_front(engine);
        if (kept.engines.size() > kKeptEngines) kept.engines.pop_back();
      }
    }
  }
  if (!engine) return ProxyScriptEngine(script).Evaluate(url, host, answer, reason);
  return engine->Evaluate(url, host, answer, reason);
}

void StopProxyScriptSandboxes() {
  KeptEngines& kept = Kept();
  std::list<std::shared_ptr<ProxyScriptEngine>> engines;
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.closed = true;
    engines.swap(kept.engines);
  }
  // Each engine stops its sandbox and collects it when its last user lets it go: here, or
  // when a lookup still running on another thread is done.
  engines.clear();
}

}  // namespace winhttp_internal
