// Evaluation of proxy auto-config (PAC) scripts. A PAC script is code from the network, so it
// never runs in the caller's process: each script runs in a sandbox process of its own
// (tovrel_pac_sandbox, installed beside the platform library), with limits on its CPU time,
// memory and wall-clock time, and with nothing but the PAC helper functions to call. A script
// that loops, recurses or allocates without end only ever costs its sandbox.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/winhttp.h"

namespace winhttp_internal {

// The largest script evaluated, in bytes. Real scripts are a few kilobytes; anything near
// this is not a proxy configuration.
constexpr size_t kMaxProxyScriptSize = 1024 * 1024;

// The longest answer taken back from a script, in bytes.
constexpr size_t kMaxProxyAnswerSize = 64 * 1024;

// What the sandbox sees of the world, replaced by a test so that the date, time and name
// helpers can be checked against known answers. Production code uses the default: the real
// clock, the inherited time zone, the system's resolver and the machine's addresses.
struct ProxyScriptWorld {
  // Milliseconds since 1970-01-01 UTC that the date and time helpers take as now.
  std::optional<int64_t> now_ms;
  // A POSIX TZ value for the helpers' local time ("UTC0", "EST5EDT,M3.2.0,M11.1.0").
  std::optional<std::string> time_zone;
  // When set, the only names that resolve, each to its addresses (IPv4 and IPv6 text); no
  // resolver is asked. Address literals resolve to themselves either way.
  std::optional<std::map<std::string, std::vector<std::string>>> hosts;
  // When set, the machine's addresses as myIpAddress and myIpAddressEx report them.
  std::optional<std::vector<std::string>> my_addresses;
};

// One script, compiled once in its sandbox and kept there, so that each lookup costs one
// round trip to the sandbox and one call of FindProxyForURL. Safe to use from several threads
// (lookups are serialised). A sandbox stopped for breaking a limit, or one that ended, is
// started again, with the script, by the next lookup.
class ProxyScriptEngine {
 public:
  explicit ProxyScriptEngine(std::string script, ProxyScriptWorld world = {});
  ~ProxyScriptEngine();
  ProxyScriptEngine(const ProxyScriptEngine&) = delete;
  ProxyScriptEngine& operator=(const ProxyScriptEngine&) = delete;

  // Calls FindProxyForURL(url, host). Returns ERROR_SUCCESS with the script's answer in
  // `answer` (as the script returned it, for example "PROXY proxy.example.com:8080; DIRECT"),
  // or:
  // - ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT: the script is larger than kMaxProxyScriptSize, has
  //   a syntax error, throws, defines no FindProxyForURL, answers with something other than a
  //   string or a string longer than kMaxProxyAnswerSize, or was stopped for running too long,
  //   recursing too deep or allocating too much;
  // - ERROR_WINHTTP_INTERNAL_ERROR: the sandbox could not be started or spoken to.
  // On failure `answer` is empty. `reason` (either way, may be null) receives a line for the
  // trace log saying what happened; it never holds the URL.
  DWORD Evaluate(const std::string& url, const std::string& host, std::string* answer,
                 std::string* reason);

  const std::string& script() const { return script_; }

  // The sandbox process's id while one is running, else 0 (for tests).
  pid_t SandboxProcessId();

 private:
  struct Sandbox;
  DWORD StartLocked(std::string* reason);
  void StopLocked();

  const std::string script_;
  const ProxyScriptWorld world_;
  std::mutex mutex_;
  std::unique_ptr<Sandbox> sandbox_;
  // A script that failed to load fails every lookup the same way.
  DWORD load_error_ = ERROR_SUCCESS;
  std::string load_reason_;
};

// Evaluates FindProxyForURL(url, host) of a proxy auto-config script in a sandbox.
// Returns ERROR_SUCCESS and the script's answer string, or a WinHTTP error:
// ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT (12166) for a syntax error, a missing
// FindProxyForURL, a non-string answer, a script over the size limit (1 MiB), or one stopped
// for running too long/too deep/allocating too much; plus a trace-able reason text.
// ERROR_WINHTTP_INTERNAL_ERROR (12004) when the sandbox cannot be started.
// The engines of the last few scripts are kept for the process, so that evaluating the same
// script again (a new host, a new URL) reuses its warm sandbox.
DWORD EvaluateProxyScript(const std::string& script, const std::string& url,
                          const std::string& host, std::string* answer, std::string* reason);

// Stops and collects the sandboxes that EvaluateProxyScript keeps warm, and keeps none from
// then on: a later lookup starts a sandbox for itself and stops it when it has the answer.
// Called when the process exits or the layer is unloaded.
void StopProxyScriptSandboxes();

// Where the sandbox executable is expected: beside the module (shared library or executable)
// that holds this code.
std::string ProxyScriptSandboxPath();

}  // namespace winhttp_internal
