// Where WPAD looks for a proxy auto-config script by DNS: "http://wpad.<domain>/wpad.dat"
// for the host's own DNS domain, each of its parents, and the resolver's search domains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winhttp_internal {

// The domains to search, from the host's name and the resolver's configuration, or from the
// test override below. Each is lower case, without a trailing dot.
//
// The host's domain is what follows the first dot of its name (gethostname); then come the
// "domain" and "search" entries of /etc/resolv.conf, in order, repeats dropped.
//
// Test override: TOVREL_WPAD_DOMAINS, when set (even to nothing), replaces all of them by its
// own list (names separated by blanks or commas), so a test decides which names are asked
// and a test run never asks the network's real WPAD server.
std::vector<std::string> WpadSearchDomains();

// The domains of `domains` and each of their parents, in order, down to two labels, repeats
// dropped, leaving out every name that is a public suffix ("co.uk", "com"): a "wpad" host
// under a public suffix belongs to whoever registered it, not to the user's network.
// "a.b.example.co.uk" gives "a.b.example.co.uk", "b.example.co.uk", "example.co.uk".
std::vector<std::string> WpadCandidateDomains(const std::vector<std::string>& domains);

// The script URL WPAD tries for `domain`.
std::string WpadScriptUrl(std::string_view domain);

// The test override of where the "wpad" hosts are: TOVREL_WPAD_ADDRESS, "127.0.0.1:port" or
// "[::1]:port", a loopback address only. `entry` is the CURLOPT_CONNECT_TO entry that sends
// `domain`'s wpad host there, or empty when there is no override. False, with a line on the
// debugger output, when the override is set to anything else: then nothing is asked at all,
// rather than the real DNS.
bool WpadConnectTo(std::string_view domain, std::string* entry);

}  // namespace winhttp_internal
