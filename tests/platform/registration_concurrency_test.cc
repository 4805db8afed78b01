// Registrations and unregistrations of the built module that run at the same time, as
// processes of the command line do when an installer and a person act at once: each must
// succeed, and what they leave must be a whole registration or none of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/registry_test_support.h"
#include "support/program_start.h"
#include "support/registry_listing.h"
#include "support/temp_files.h"

namespace {

using tovrel::testing::RegistryListing;
using Lines = std::vector<std::string>;

class RegistrationConcurrency : public tovrel::testing::PrivateHives {
 protected:
  struct Child {
    pid_t pid = -1;
    std::string command;
    std::string err_file;
  };

  // Starts `tovrel <command> --user` with this process's environment (and so its hives), its
  // standard error kept in a file of the test's folder.
  Child Start(const std::string& command, int index) {
    Child child;
    child.command = command;
    child.err_file = folder_ + "/err" + std::to_string(index);
    child.pid = test_support::StartProgram(
        {.arguments = {std::string(TOVREL_BINARY_DIR) + "/tovrel", command, "--user"},
         .stdout_to = "/dev/null",
         .stderr_to = child.err_file});
    return child;
  }

  // Waits for `child`; an empty text when it exited with 0, else what went wrong.
  static std::string Finish(const Child& child) {
    if (child.pid < 0) return child.command + ": not started";
    int status = test_support::WaitForExit(child.pid);
    if (status == 0) return std::string();
    return child.command + " failed (exit status " + std::to_string(status) +
           "): " + test_support::ReadFile(child.err_file);
  }

  // Runs the commands at once and returns the failures.
  std::vector<std::string> RunTogether(const std::vector<std::string>& commands) {
    std::vector<Child> children;
    for (size_t i = 0; i < commands.size(); ++i) {
      children.push_back(Start(commands[i], static_cast<int>(i)));
    }
    std::vector<std::string> failures;
    for (const Child& child : children) {
      std::string failure = Finish(child);
      if (!failure.empty()) failures.push_back(failure);
    }
    return failures;
  }
};

TEST_F(RegistrationConcurrency, EveryRunSucceedsAndLeavesAllOrNothing) {
  // The two states a run may leave, from runs one after the other.
  ASSERT_EQ(RunTogether({"register"}), std::vector<std::string>());
  const Lines registered = RegistryListing(HKEY_CURRENT_USER);
  ASSERT_GT(registered.size(), 20u);  // the classes, the type library and its interfaces
  ASSERT_EQ(RunTogether({"unregister"}), std::vector<std::string>());
  const Lines unregistered = RegistryListing(HKEY_CURRENT_USER);
  ASSERT_LT(unregistered.size(), registered.size());

  // Registrations beside an unregistration, started in a different order each round, and
  // registrations alone: runs that found another's keys half written or half deleted failed,
  // and left some of them behind. Each round starts from a whole registration, so that the
  // unregistration always finds one (unregistering what is not registered is an error of its
  // own).
  const std::vector<std::vector<std::string>> rounds = {
      {"register", "unregister"},
      {"unregister", "register"},
      {"register", "register"},
      {"register", "unregister", "register"},
      {"unregister", "register", "register"},
      {"register", "register", "register"},
      {"register", "unregister"},
      {"unregister", "register"},
  };
  for (size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (RegistryListing(HKEY_CURRENT_USER) != registered) {
      ASSERT_EQ(RunTogether({"register"}), std::vector<std::string>());
    }
    EXPECT_EQ(RunTogether(rounds[round]), std::vector<std::string>());
    Lines left = RegistryListing(HKEY_CURRENT_USER);
    EXPECT_TRUE(left == registered || left == unregistered)
        << left.size() << " lines left, against " << registered.size() << " registered and "
        << unregistered.size() << " unregistered";
  }
}

}  // namespace
