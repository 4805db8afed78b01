// IsNetworkAlive: a network is an interface beyond loopback that is up, running and has an
// address.
#include "winhttp/network_alive.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/winhttp.h"

namespace {

struct Interface {
  unsigned flags;
  int family;  // AF_UNSPEC: no address
};

struct NetworkCase {
  const char* name;
  std::vector<Interface> interfaces;
  bool alive;
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

class NetworkAliveTable : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkAliveTable, ReadsTheInterfaceList) {
  const NetworkCase& c = GetParam();
  std::vector<sockaddr_storage> addresses(c.interfaces.size());
  std::vector<ifaddrs> list(c.interfaces.size());
  std::string name = "if";
  for (size_t i = 0; i < list.size(); ++i) {
    list[i] = ifaddrs{};
    list[i].ifa_name = name.data();
    list[i].ifa_flags = c.interfaces[i].flags;
    addresses[i].ss_family = static_cast<sa_family_t>(c.interfaces[i].family);
    list[i].ifa_addr =
        c.interfaces[i].family == AF_UNSPEC ? nullptr : reinterpret_cast<sockaddr*>(&addresses[i]);
    list[i].ifa_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
  }
  EXPECT_EQ(winhttp_internal::HasNetworkBeyondLoopback(list.empty() ? nullptr : list.data()),
            c.alive);
}

const NetworkCase kNetworkCases[] = {
    {"NoInterfaces", {}, false},
    {"LoopbackOnly", {{kUp | IFF_LOOPBACK, AF_INET}, {kUp | IFF_LOOPBACK, AF_INET6}}, false},
    {"LanWithIpv4", {{kUp | IFF_LOOPBACK, AF_INET}, {kUp, AF_INET}}, true},
    {"LanWithIpv6Only", {{kUp, AF_INET6}}, true},
    {"LanDown", {{IFF_RUNNING, AF_INET}}, false},
    {"LanUpNotRunning", {{IFF_UP, AF_INET}}, false},
    {"LanWithoutAddress", {{kUp, AF_PACKET}, {kUp, AF_UNSPEC}}, false},
    {"DownThenUp", {{IFF_UP, AF_INET}, {kUp | IFF_LOOPBACK, AF_INET}, {kUp, AF_INET}}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, NetworkAliveTable, ::testing::ValuesIn(kNetworkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkAlive, AnswerAndLastErrorAgree) {
  DWORD flags = 0xFFFF;
  SetLastError(1234);
  BOOL alive = IsNetworkAlive(&flags);
  // Either answer is possible on a test machine; each comes with its own flags and a last
  // error of 0, which is how a caller tells "no network" from a failure.
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(flags, alive ? NETWORK_ALIVE_LAN : 0u);
}

TEST(NetworkAlive, NullFlagsIsInvalidParameter) {
  EXPECT_EQ(IsNetworkAlive(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
