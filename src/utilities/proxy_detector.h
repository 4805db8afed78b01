// The two sources of a proxy configuration: the current user's Internet settings and WinHTTP's
// default (machine) proxy setting. Each detection makes a new Config for the process-wide
// list (network_config.h). A detector's own failure makes no assertion report: the detection
// goes on without it.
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

// The user's Internet settings (WinHttpGetIEProxyConfigForCurrentUser), named "IE":
// auto-detection, the script URL, the proxy list and the bypass list as they are set there.
class IEProxyDetector : public ProxyDetector {
 public:
  [[nodiscard]] HRESULT Detect(Config** config) override;
};

// WinHTTP's default proxy setting (WinHttpGetDefaultProxyConfiguration), named "winhttp": a
// named proxy with its bypass list, or nothing set (the same as a direct connection).
class DefaultProxyDetector : public ProxyDetector {
 public:
  [[nodiscard]] HRESULT Detect(Config** config) override;
};
