// A proxy auto-config script's answer, "PROXY host:port; DIRECT" and the like, as the proxy
// settings WinHTTP hands its caller.
#pragma once

#include <string>
#include <string_view>

namespace winhttp_internal {

struct ProxyAnswer {
  // The answer is usable: either `direct`, or `proxy_list` names at least one proxy.
  bool usable = false;
  // Connect directly (WINHTTP_ACCESS_TYPE_NO_PROXY).
  bool direct = false;
  // The proxies to use, in the script's order, as a WinHTTP proxy list ("h:p;h2:p2").
  std::u16string proxy_list;
  // Why the answer is not usable, or what was skipped in it; for the debugger output. Holds
  // only the answer's own words, which are host names and ports, with any user name and
  // password before an '@' masked.
  std::string note;
};

// Reads `answer`: entries separated by ';', each a keyword and, except for DIRECT, a
// "host[:port]". Keywords are matched without regard to case; blanks (spaces, tabs, line
// breaks) around and between the parts are ignored, as are empty entries.
//
// The layer speaks only plain HTTP to proxies, so of the script's choices only PROXY
// (and its synonym HTTP) entries are used; HTTPS (TLS to the proxy), SOCKS, SOCKS4 and
// SOCKS5 entries are skipped, as are entries with an unknown keyword or an unreadable
// host:port. The entries are taken in order up to the first DIRECT:
//   - DIRECT before any usable proxy: a direct connection;
//   - usable proxies, then DIRECT or the end: those proxies. A DIRECT after them is left
//     out: WinHTTP has no "proxy, else direct" setting; the caller's own fall-back to a
//     direct configuration plays that part;
//   - nothing usable at all: not usable.
// A PROXY entry without a port is given port 80.
ProxyAnswer ReadProxyAnswer(std::string_view answer);

// `text` (a proxy answer, a proxy list, or a line that quotes them) for the debugger output
// or the trace: in every word (a run between blanks, ';', ',' and quotes) that holds an '@',
// what stands before its last '@' (after a "scheme://") becomes "***", so that a
// "PROXY user:password@host:port" a script answers, or "http://user:password@host" from a
// setting, shows its host and never its credentials.
std::string HideProxyCredentials(std::string_view text);

}  // namespace winhttp_internal
