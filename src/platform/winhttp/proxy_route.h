// How one request reaches its server: directly, or through which proxy, with the
// credentials known for that proxy. The proxy list and bypass list are in WinHTTP's syntax
// (WINHTTP_OPTION_PROXY, WinHttpGetIEProxyConfigForCurrentUser); the route is in libcurl's.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace winhttp_internal {

struct ProxyRoute {
  bool direct = true;
  // "http://host:port" of the proxy to use, empty when direct.
  std::string proxy_url;
  // "user:password" for that proxy when the user's settings carried credentials for it,
  // else empty. Never handed out through a public function or traced.
  std::string credentials;
};

// The route for a request to `host` (no port) over https (`secure`) or http, given a proxy
// list and a bypass list that may each be null or empty. An entry for the request's scheme
// wins over a plain one; a host on the bypass list goes direct.
ProxyRoute ChooseProxyRoute(const WCHAR* proxy_list, const WCHAR* bypass_list, bool secure,
                            std::u16string_view host);

}  // namespace winhttp_internal
