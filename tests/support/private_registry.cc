// Every test process gets a private pair of registry hives and a private log folder, so
// that no test reads or writes the machine's or the user's real settings, and no WPAD
// search of the real network.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/temp_files.h"

namespace {

struct PrivateRegistry {
  PrivateRegistry() {
    // Kept, not removed at exit: a forked child that leaves through exit() would otherwise
    // remove it under its parent.
    std::string root = test_support::TempDir().release();
    if (root.empty()) return;
    setenv("TOVREL_MACHINE_HIVE", (root + "/machine.reg").c_str(), 0);
    setenv("TOVREL_USER_HIVE", (root + "/user.reg").c_str(), 0);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    // WPAD searches no DNS domain unless a test names its own (with a loopback "wpad" host),
    // so no test asks the network's real WPAD server.
    setenv("TOVREL_WPAD_DOMAINS", "", 0);
  }
};

PrivateRegistry g_private_registry;

}  // namespace
