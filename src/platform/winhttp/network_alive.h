// Whether this machine is on a network, for IsNetworkAlive.
#pragma once

struct ifaddrs;

namespace winhttp_internal {

// True when `interfaces` (a getifaddrs list) holds an interface other than loopback that is
// up and running and has an IPv4 or IPv6 address: a LAN in the platform's words. An interface
// that is up without an address (a cable plugged in, no configuration yet) reaches nothing.
bool HasNetworkBeyondLoopback(const ifaddrs* interfaces);

}  // namespace winhttp_internal
