// The two sources of a proxy configuration: the current user's Internet settings and WinHTTP's
// default (machine) proxy setting. Each detection makes a new Config for the process-wide
// list (network_config.h). A detector's own failure makes no assertion report: the detection
// goes on without it.
//
// The detectors ask WinHTTP through the query they are given (the HTTP client's traced
// wrappers), so that the client, which makes the detectors, is the only one of the two that
// knows the other.
#pragma once

#include "platform/platform.h"

struct Config;

class ProxyDetector {
 public:
  // `*config` (nulled first) receives a new configuration that the caller deletes. Returns
  // S_OK, E_INVALIDARG for a null output, E_OUTOFMEMORY, or the error of the query.
  [[nodiscard]] virtual HRESULT Detect(Config** config) = 0;
  virtual ~ProxyDetector() = default;
};

// The user's Internet settings (WinHttpGetIEProxyConfigForCurrentUser through `query`, which
// returns S_OK or the failure as an HRESULT), named "IE": auto-detection, the script URL, the
// proxy list and the bypass list as they are set there.
class IEProxyDetector : public ProxyDetector {
 public:
  using Query = HRESULT (*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
  explicit IEProxyDetector(Query query) : query_(query) {}
  [[nodiscard]] HRESULT Detect(Config** config) override;

 private:
  Query query_;
};

// WinHTTP's default proxy setting (WinHttpGetDefaultProxyConfiguration through `query`),
// named "winhttp": a named proxy with its bypass list, or nothing set (the same as a direct
// connection).
class DefaultProxyDetector : public ProxyDetector {
 public:
  using Query = HRESULT (*)(WINHTTP_PROXY_INFO* info);
  explicit DefaultProxyDetector(Query query) : query_(query) {}
  [[nodiscard]] HRESULT Detect(Config** config) override;

 private:
  Query query_;
};
