// Where the user's proxy settings come from on this system, and the proxy credentials they
// carry.
//
// The environment comes first, as every command-line tool here reads it: https_proxy,
// http_proxy, all_proxy and no_proxy, lower case before upper case as curl reads them (and,
// as curl does, never the upper-case HTTP_PROXY, which a CGI server sets from a request's
// "Proxy:" header). They are translated into WinHTTP's proxy list and bypass syntax; the user
// names and passwords in the proxy URLs go only into a process-wide store, by proxy
// host:port, so they can never reach a string handed to a caller (and from there a trace
// line). When none of the proxy variables is set, the user hive's Internet Settings are read
// instead (WinHttpGetIEProxyConfigForCurrentUser in proxy_config.cc).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winhttp_internal {

// Reads one environment variable: its value, or null when it is not set.
using EnvironmentLookup = const char* (*)(const char* name, void* context);

struct ProxyCredential {
  std::string host_port;    // "host:port", host in lower case, port 80 when the URL had none
  std::string credentials;  // "user:password", percent-decoded
};

struct EnvironmentProxySettings {
  // A proxy variable (https_proxy, http_proxy, all_proxy) is set, even to nothing: the
  // environment is the user's proxy source and the registry is not read.
  bool present = false;
  // "https=host:port;http=host:port;host:port" for the variables set (all_proxy as the plain
  // entry); empty when none names a usable HTTP proxy.
  std::u16string proxy;
  // no_proxy in WinHTTP's bypass syntax, entries separated by ';'; empty when not set.
  std::u16string bypass;
  std::vector<ProxyCredential> credentials;
};

// The proxy settings that the environment read through `lookup` describes.
EnvironmentProxySettings ReadProxyEnvironment(EnvironmentLookup lookup, void* context);

// no_proxy (entries separated by ',' or blanks) in WinHTTP's bypass syntax:
//   "*"                    -> "*" (every host)
//   "example.com", ".example.com"
//                          -> "example.com;*.example.com" (the domain and every name in it,
//                             as curl matches them)
//   "*.example.com", "<local>"
//                          -> unchanged (already WinHTTP's syntax)
//   "192.0.2.1", "::1"     -> unchanged (an address matches only itself)
//   "10.0.0.0/8", "192.0.2.0/25"
//                          -> "10.*", "192.0.2.*" (an IPv4 range is widened to whole octets,
//                             at most 256 patterns; IPv6 ranges cannot be written and are
//                             dropped)
//   "host:8080"            -> "host;*.host" (the port is dropped: a bypass is per host)
// Nothing is added that no_proxy does not name: in particular "<local>" is not implied.
std::u16string NoProxyToBypassList(std::string_view no_proxy);

// The credentials stored for proxy `host_port` ("host:port", host in lower case), or empty.
// The first call reads the environment when no settings were read yet.
std::string ProxyCredentialsFor(std::string_view host_port);

// Replaces the stored credentials; the old ones are wiped.
void StoreProxyCredentials(std::vector<ProxyCredential> credentials);

}  // namespace winhttp_internal
