// What the network did during a command, for a person: the line that says why a request
// failed, where, and what to do; the warning about a proxy or proxy script that was skipped;
// and, with --verbose, each attempt. The module's HRESULT says only which kind of failure
// ended the request; the platform's WinHTTP layer, which the module and the command share in
// this process, tells the command how each of its requests went (PlatformSetWinHttpObserver),
// so the finer cause (which certificate check failed, which proxy refused) is what happened
// to the module's own request, not a second look.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/winhttp_observer.h"
#include "tovrel/tovrel_interface.h"

namespace tovrel_cli {

// One request of the module as the WinHTTP layer saw it end, or one proxy script that gave no
// proxy. Holds no credential (see PlatformWinHttpReport).
struct NetworkAttempt {
  bool proxy_script = false;
  std::string verb;
  std::string url;
  std::string proxy;  // "host:port", empty when direct
  std::string tls_version;
  DWORD status = 0;
  DWORD error = 0;
  DWORD secure_failure_flags = 0;
  DWORD elapsed_ms = 0;
};

// Records the WinHTTP layer's reports while it lives. One at a time in a process.
class NetworkWatch {
 public:
  NetworkWatch();
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // The reports so far, oldest first.
  std::vector<NetworkAttempt> Attempts() const;

 private:
  static void Observe(const PlatformWinHttpReport* report, void* context);

  mutable std::mutex lock_;
  std::vector<NetworkAttempt> attempts_;
};

// True for a failure of the HTTP exchange itself (a WinHTTP error, 12000 to 12199).
bool IsNetworkFailure(HRESULT hr);

// Writes "tovrel: URL: what failed; what to do (error 0x%08x)" to stderr for the network
// failure `hr`, taking the URL and the finer cause from the attempt that failed that way
// (`endpoint` when none did). Returns the exit status 1.
int ReportNetworkFailure(HRESULT hr, const std::vector<NetworkAttempt>& attempts,
                         const std::string& endpoint);

// Warns on stderr, when a request got its answer, about each configured proxy script that
// gave no proxy and each proxy that failed before another way was tried: both would otherwise
// be skipped without a word.
void WarnAboutSkippedRoutes(const std::vector<NetworkAttempt>& attempts);

// --verbose: one line on stderr per attempt: the verb and URL, the route, then the TLS
// version, the status and the time taken, or why it failed.
void PrintAttempts(const std::vector<NetworkAttempt>& attempts);

}  // namespace tovrel_cli
