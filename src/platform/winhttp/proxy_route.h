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
  // "http://host:port" of the proxy to use, empty when direct. The host is in lower case,
  // an IPv6 address in brackets; the port is the entry's, or 80.
  std::string proxy_url;
  // "user:password" for that proxy when the user's settings carried credentials for it,
  // else empty. The user name never holds a ':', so the text splits at its first ':'.
  // Never handed out through a public function or traced.
  std::string credentials;
};

// The route for a request to `host` (no port; an IPv6 address with or without brackets) over
// https (`secure`) or http, given a proxy list and a bypass list that may each be null or
// empty.
//
// Proxy list: entries "[scheme=][scheme://]host[:port]" separated by ';' or blanks. An entry
// for the request's scheme ("https=" or "http=") wins over a plain one (no "scheme="); entries
// for other schemes ("ftp=", "socks=") are never used. Only HTTP proxies are spoken to: an
// entry whose proxy scheme ("scheme://") is not http is skipped, as is an entry that cannot
// be read (bad port, empty host, characters that do not belong in a host name). User
// information written into an entry ("user:password@") is ignored: credentials come only from
// the process's store (proxy_config.h).
//
// Bypass list: entries separated by ';' or blanks, compared with the host without regard to
// case; '*' matches any run of characters; "<local>" matches a host name without a dot (not
// an IP address). An entry may start with "http://" or "https://" to apply to that scheme
// only. An entry naming a port ("*.example.com:8080") never matches, as the route is chosen
// per host and the request's port is not known here. A host on the bypass list goes direct.
ProxyRoute ChooseProxyRoute(const WCHAR* proxy_list, const WCHAR* bypass_list, bool secure,
                            std::u16string_view host);

}  // namespace winhttp_internal
