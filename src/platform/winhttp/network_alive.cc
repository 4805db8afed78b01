// IsNetworkAlive from the kernel's interface list.
#include "winhttp/network_alive.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/winhttp.h"
#include "win32/no_throw.h"

namespace winhttp_internal {

bool HasNetworkBeyondLoopback(const ifaddrs* interfaces) {
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    const unsigned flags = entry->ifa_flags;
    if ((flags & IFF_LOOPBACK) != 0 || (flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0) {
      continue;
    }
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) return true;
  }
  return false;
}

}  // namespace winhttp_internal

extern "C" {

BOOL IsNetworkAlive(DWORD* flags) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (flags == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *flags = 0;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
      // The answer is unknown, not "no network": say why, so a caller can tell the two apart.
      SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE);
      return FALSE;
    }
    const bool alive = winhttp_internal::HasNetworkBeyondLoopback(interfaces);
    freeifaddrs(interfaces);
    if (!alive) {
      // No network is an answer, not a failure: the last error says so with 0.
      SetLastError(ERROR_SUCCESS);
      return FALSE;
    }
    *flags = NETWORK_ALIVE_LAN;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

}  // extern "C"
