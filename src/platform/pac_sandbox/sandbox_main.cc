// tovrel_pac_sandbox: runs one proxy auto-config script for the platform's WinHTTP, which
// starts it, loads a script into it and asks it for answers over the socket on descriptor 3
// (winhttp/pac_wire.h). The script is code from the network: this process holds nothing of
// the caller's, and its limits (CPU time per request, memory for the heap and in all) stop a
// script that loops, recurses or allocates without end. The engine also stops it by the clock.
//
// It ends when the engine closes the socket, or on anything it does not expect.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "pac_sandbox/script_runtime.h"
#include "winhttp/pac_wire.h"

namespace {

// Processor time one request (a load, or a call) may take.
constexpr int kCpuSecondsPerRequest = 2;
// What the script's heap may hold, and what the whole process may map.
constexpr size_t kHeapLimit = 64 * 1024 * 1024;
constexpr rlim_t kAddressSpaceLimit = 1024L * 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of shadow memory: an address-space limit stops them.
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

bool ReadAll(int fd, char* buffer, size_t size) {
  while (size > 0) {
    ssize_t got = read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  const char* next = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t put = write(fd, next, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    next += put;
    left -= static_cast<size_t>(put);
  }
  return true;
}

bool ReadFrame(char* type, std::vector<std::string>* fields) {
  char length_bytes[sizeof(uint32_t)];
  if (!ReadAll(pac_wire::kSandboxSocket, length_bytes, sizeof(length_bytes))) return false;
  uint32_t length = pac_wire::ReadLength(length_bytes);
  if (length == 0 || length > pac_wire::kMaxFrame) return false;
  std::string body(length, '\0');
  if (!ReadAll(pac_wire::kSandboxSocket, body.data(), body.size())) return false;
  return pac_wire::DecodeBody(body, type, fields);
}

bool Reply(char type, const std::vector<std::string_view>& fields) {
  return WriteAll(pac_wire::kSandboxSocket, pac_wire::EncodeFrame(type, fields));
}

// Lets the next request use kCpuSecondsPerRequest more seconds of processor time than this
// process has used so far; past that the kernel ends it with SIGXCPU.
void AllowMoreCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double used = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  rlimit limit{};
  getrlimit(RLIMIT_CPU, &limit);
  rlim_t soft = static_cast<rlim_t>(std::ceil(used)) + kCpuSecondsPerRequest;
  if (limit.rlim_max != RLIM_INFINITY && soft > limit.rlim_max) soft = limit.rlim_max;
  limit.rlim_cur = soft;
  setrlimit(RLIMIT_CPU, &limit);
}

void SetLimits() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  if (kLimitAddressSpace) {
    rlimit space{kAddressSpaceLimit, kAddressSpaceLimit};
    setrlimit(RLIMIT_AS, &space);
  }
}

}  // namespace

int main() {
  // Only the standard descriptors and the socket: nothing else of the engine's process.
  syscall(SYS_close_range, pac_wire::kSandboxSocket + 1, UINT_MAX, 0);
  SetLimits();

  std::unique_ptr<pac_sandbox::ScriptRuntime> runtime;
  char type = 0;
  std::vector<std::string> fields;
  while (ReadFrame(&type, &fields)) {
    std::string reason;
    if (type == 'L' && runtime == nullptr && fields.size() == 5) {
      pac_sandbox::World world;
      if (auto zone = pac_wire::DecodeOptional(fields[1])) setenv("TZ", zone->c_str(), 1);
      tzset();
      if (auto now = pac_wire::DecodeOptional(fields[2])) world.now_ms = std::stoll(*now);
      if (auto hosts = pac_wire::DecodeOptional(fields[3])) {
        world.hosts = pac_wire::DecodeHosts(*hosts);
      }
      if (auto mine = pac_wire::DecodeOptional(fields[4])) {
        world.my_addresses = pac_wire::SplitAddresses(*mine);
      }
      runtime = std::make_unique<pac_sandbox::ScriptRuntime>(kHeapLimit, std::move(world));
      if (!runtime->ok()) {
        Reply('F', {std::string_view(&pac_wire::kSandboxFailed, 1),
                    "the script heap could not be made"});
        return 1;
      }
      AllowMoreCpu();
      bool loaded = runtime->Load(fields[0], &reason);
      fields.clear();
      if (!(loaded ? Reply('K', {})
                   : Reply('F', {std::string_view(&pac_wire::kScriptFailed, 1), reason}))) {
        return 1;
      }
      if (!loaded) return 0;
    } else if (type == 'E' && runtime != nullptr && fields.size() == 2) {
      AllowMoreCpu();
      std::string answer;
      bool answered = runtime->Call(fields[0], fields[1], &answer, &reason);
      if (answered && answer.size() > pac_wire::kMaxAnswer) {
        answered = false;
        reason = "FindProxyForURL answered with " + std::to_string(answer.size()) +
                 " characters, more than an answer may hold";
      }
      bool sent = answered ? Reply('A', {answer})
                           : Reply('F', {std::string_view(&pac_wire::kScriptFailed, 1), reason});
      if (!sent) return 1;
    } else {
      return 1;
    }
  }
  return 0;
}
