/*
 * Turns the WinHTTP layer's reports of the module's requests into lines on stderr. A NetworkWatch
 * registers its static Observe with the platform for as long as it lives, and Observe copies each
 * report into a vector guarded by a mutex, so Attempts can take a consistent copy at any time.
 * ReportNetworkFailure picks the attempt that ended the way the module's HRESULT says,
 * WarnAboutSkippedRoutes tells of the proxies and scripts passed over before an answer, and
 * PrintAttempts lists every attempt. All three word an error through Cause and name a proxy's
 * origin through ProxySource.
 */
#include "network_report.h"

#include <cctype>
#include <cstdio>

#include "cli_support.h"

namespace tovrel_cli {

namespace {

// Eight hex digits of the HRESULT, e.g. HRESULT_FROM_WIN32(12029) gives "error 0x80072efd".
std::string Code(HRESULT hr) {
  char text[32];
  snprintf(text, sizeof(text), "error 0x%08x", static_cast<unsigned>(hr));
  return text;
}

// "host:port" of a proxy's "scheme://host:port" as the layer reports it: http's port 80 when
// the URL names none.
std::string HostPort(const std::string& url) {
  size_t host = url.find("://");
  std::string shown = url.substr(host == std::string::npos ? 0 : host + 3);
  // The layer writes the host in lower case.
  for (char& c : shown) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t colon = shown.rfind(':');
  size_t bracket = shown.rfind(']');
  // A colon before the last ']' is part of a bracketed IPv6 address, not a port.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    shown += ":80";
  }
  return shown;
}

// Where the proxy `host_port` came from: the environment variable that sets it, or the
// settings `tovrel config` shows.
std::string ProxySource(const std::string& host_port) {
  // Only a proxy equal to the one the environment variable sets is credited to that variable;
  // every other proxy is credited to the settings.
  const EnvironmentProxySetting environment = EnvironmentProxy();
  if (!environment.url.empty() && HostPort(environment.url) == host_port) {
    return environment.variable;
  }
  return "the proxy settings (see tovrel config)";
}

std::string Route(const NetworkAttempt& attempt) {
  if (attempt.proxy.empty()) return "direct";
  return "via proxy " + attempt.proxy + " from " + ProxySource(attempt.proxy);
}

// What went wrong, and what to do about it. A refusal or a name belongs to the proxy when the
// request went through one (`proxy` is not empty), which `proxy_named` names.
std::string Cause(DWORD error, DWORD flags, const std::string& proxy,
                  const std::string& proxy_named) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      if (!proxy.empty()) {
        return proxy_named +
               " refused the connection; start the proxy, or correct or remove "
               "its setting";
      }
      return "the connection was refused; check that the server runs and that the URL's host "
             "and port are right";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      if (!proxy.empty()) return "the host name of " + proxy_named + " could not be resolved";
      return "the host name could not be resolved; check the URL and this machine's DNS "
             "settings";
    case ERROR_WINHTTP_TIMEOUT:
      return "no answer came in time; check that the server answers, or give a longer "
             "--timeout";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was closed before the answer came; see the server's log";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the answer is not HTTP; check the URL's scheme and port";
    // No branch here checks `proxy`, so every caller passes a name; a 407 answer with error 0
    // reaches this case too.
    case ERROR_WINHTTP_LOGIN_FAILURE:
      return proxy_named +
             " refused the request: proxy authentication is required or the "
             "credentials were wrong (407)";
    case ERROR_WINHTTP_SECURE_FAILURE:
      // The flags are tried in this order and the first one set decides: flags for both an unknown
      // authority and an expired date report the unknown authority.
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
        return "the server's certificate is not trusted (unknown authority); add its CA to the "
               "system store or set SSL_CERT_FILE";
      }
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
        return "the server's certificate is for another host name; use a URL with a name the "
               "certificate lists, or have the certificate reissued";
      }
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
        return "the server's certificate has expired or is not valid yet; renew it, or check "
               "this machine's clock";
      }
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) {
        return "the server's certificate is revoked; the server needs a new one";
      }
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
        return "the revocation of the server's certificate could not be checked";
      }
      if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) {
        return "the server's certificate is not valid";
      }
      return "the secure connection failed; check that the URL's port speaks TLS";
    default:
      // Any other error is worded by the shared ErrorMessage of its HRESULT.
      return ErrorMessage(HRESULT_FROM_WIN32(error));
  }
}

std::string ScriptCause(DWORD error) {
  // Every error other than a failed download is worded as a script that could not be run.
  return error == ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT ? "it could not be downloaded"
                                                          : "it could not be run";
}

}  // namespace

// The platform keeps `this` until the destructor clears the observer, so no report arrives after
// the object is gone.
NetworkWatch::NetworkWatch() { PlatformSetWinHttpObserver(&NetworkWatch::Observe, this); }

NetworkWatch::~NetworkWatch() { PlatformSetWinHttpObserver(nullptr, nullptr); }

std::vector<NetworkAttempt> NetworkWatch::Attempts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return attempts_;
}

void NetworkWatch::Observe(const PlatformWinHttpReport* report, void* context) {
  // Called from the platform, which expects no exception back.
  try {
    auto* watch = static_cast<NetworkWatch*>(context);
    NetworkAttempt attempt;
    attempt.proxy_script = report->proxy_script;
    attempt.verb = report->verb;
    attempt.url = report->url;
    attempt.proxy = report->proxy;
    attempt.tls_version = report->tls_version;
    attempt.status = report->status;
    attempt.error = report->error;
    attempt.secure_failure_flags = report->secure_failure_flags;
    attempt.elapsed_ms = report->elapsed_ms;
    std::lock_guard<std::mutex> hold(watch->lock_);
    watch->attempts_.push_back(std::move(attempt));
  } catch (...) {
  }
}

bool IsNetworkFailure(HRESULT hr) {
  // The WinHTTP range maps to 0x80072EE0 through 0x80072FA7; both ends are negative as HRESULTs,
  // so the signed comparison keeps their order.
  return hr >= HRESULT_FROM_WIN32(12000) && hr < HRESULT_FROM_WIN32(12200);
}

int ReportNetworkFailure(HRESULT hr, const std::vector<NetworkAttempt>& attempts,
                         const std::string& endpoint) {
  const NetworkAttempt* failed = nullptr;
  const NetworkAttempt* last = nullptr;
  // Script entries are skipped. `last` ends on the final request, and `failed` on the final one
  // whose error matches `hr`, or, for a login failure, that was answered with 407.
  for (const NetworkAttempt& attempt : attempts) {
    if (attempt.proxy_script) continue;
    last = &attempt;
    if (HRESULT_FROM_WIN32(attempt.error) == hr ||
        (hr == HRESULT_FROM_WIN32(ERROR_WINHTTP_LOGIN_FAILURE) && attempt.status == 407)) {
      failed = &attempt;
    }
  }
  // The URL comes from the matching attempt, else from the final request, else from `endpoint`
  // when nothing was recorded.
  const NetworkAttempt* where = failed != nullptr ? failed : last;
  std::string url = where != nullptr ? where->url : endpoint;
  std::string cause;
  // The error 12000 gets its own wording, whatever the attempts were.
  if (hr == HRESULT_FROM_WIN32(12000)) {
    cause = "no answer through a direct connection or any configured proxy";
  } else if (failed != nullptr) {
    // A match with error 0 can only be the 407 answer, so it is worded as a login failure.
    cause = Cause(failed->error != 0 ? failed->error : ERROR_WINHTTP_LOGIN_FAILURE,
                  failed->secure_failure_flags, failed->proxy,
                  "the proxy " + failed->proxy + " from " + ProxySource(failed->proxy));
  } else {
    // With no matching attempt there is no proxy to name, e.g. a timeout gives the plain "no
    // answer came in time" advice.
    cause = Cause(HRESULT_CODE(hr), 0, std::string(), std::string());
  }
  fprintf(stderr, "tovrel: %s%s (%s)\n", url.empty() ? "" : (TerminalText(url) + ": ").c_str(),
          cause.c_str(), Code(hr).c_str());
  return 1;
}

void WarnAboutSkippedRoutes(const std::vector<NetworkAttempt>& attempts) {
  // When no way got an answer, the failure's own line speaks for the most telling one.
  bool answered = false;
  for (const NetworkAttempt& attempt : attempts) {
    // Only a real status other than 407 counts as an answer; a 407 is the proxy refusing.
    answered = answered || (!attempt.proxy_script && attempt.status != 0 && attempt.status != 407);
  }
  if (!answered) return;
  // E.g. [proxy p:3128 refused, direct 200] warns "skipped the proxy p:3128 from ...: it refused
  // the connection...; the request went direct".
  for (size_t i = 0; i < attempts.size(); ++i) {
    const NetworkAttempt& attempt = attempts[i];
    if (attempt.proxy_script) {
      fprintf(stderr, "tovrel: warning: the proxy script %s was skipped: %s (%s)\n",
              TerminalText(attempt.url).c_str(), ScriptCause(attempt.error).c_str(),
              Code(HRESULT_FROM_WIN32(attempt.error)).c_str());
      continue;
    }
    // A proxy that failed, or answered for itself with a refusal, before the next way.
    const bool refused = attempt.status == 407 || (attempt.status == 0 && attempt.error != 0);
    if (attempt.proxy.empty() || !refused) continue;
    const NetworkAttempt* next = nullptr;
    for (size_t j = i + 1; j < attempts.size() && next == nullptr; ++j) {
      if (!attempts[j].proxy_script) next = &attempts[j];
    }
    // A refused proxy with no request after it was not skipped, so it gets no warning here.
    if (next == nullptr) continue;
    // A 407 carries error 0, so it is worded and numbered as a login failure.
    const DWORD error = attempt.error != 0 ? attempt.error : ERROR_WINHTTP_LOGIN_FAILURE;
    fprintf(stderr, "tovrel: warning: skipped the proxy %s from %s: %s (%s); the request went %s\n",
            attempt.proxy.c_str(), ProxySource(attempt.proxy).c_str(),
            Cause(error, attempt.secure_failure_flags, attempt.proxy, "it").c_str(),
            Code(HRESULT_FROM_WIN32(error)).c_str(), Route(*next).c_str());
  }
}

void PrintAttempts(const std::vector<NetworkAttempt>& attempts) {
  for (const NetworkAttempt& attempt : attempts) {
    if (attempt.proxy_script) {
      fprintf(stderr, "tovrel: proxy script %s: no proxy: %s (%s)\n",
              TerminalText(attempt.url).c_str(), ScriptCause(attempt.error).c_str(),
              Code(HRESULT_FROM_WIN32(attempt.error)).c_str());
      continue;
    }
    std::string outcome;
    if (attempt.status != 0) {
      outcome = (attempt.tls_version.empty() ? "" : attempt.tls_version + ", ") + "HTTP " +
                std::to_string(attempt.status);
    } else {
      outcome = "failed: " +
                Cause(attempt.error, attempt.secure_failure_flags, attempt.proxy, "the proxy") +
                " (" + Code(HRESULT_FROM_WIN32(attempt.error)) + ")";
    }
    fprintf(stderr, "tovrel: %s %s %s: %s, %u ms\n", attempt.verb.c_str(),
            TerminalText(attempt.url).c_str(), Route(attempt).c_str(), outcome.c_str(),
            static_cast<unsigned>(attempt.elapsed_ms));
  }
}

}  // namespace tovrel_cli
