// `tovrel config` and the settings a command line gives for one run: what a person sees of
// each setting, where it came from, and a warning for every hive line that was skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/rsa_test_keys.h"
#include "support/temp_files.h"

namespace {

using test_support::CliCall;
using test_support::CliRun;
using test_support::RunTovrel;

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

// The lines of `out`, each with its runs of spaces made one.
std::vector<std::string> Squeezed(const std::string& out) {
  std::vector<std::string> squeezed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    squeezed.emplace_back();
    for (char c : line) {
      if (c != ' ' || squeezed.back().empty() || squeezed.back().back() != ' ') {
        squeezed.back() += c;
      }
    }
  }
  return squeezed;
}

bool Shows(const std::string& out, const std::string& line) {
  const std::vector<std::string> lines = Squeezed(out);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class TovrelConfig : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }

  // Runs the command with hives of the test's own, holding `machine` and `user` (no file for
  // an empty text).
  CliRun Run(std::vector<std::string> arguments, const std::string& machine = "",
             const std::string& user = "", std::map<std::string, std::string> environment = {}) {
    if (!machine.empty()) {
      EXPECT_TRUE(test_support::WriteFile(machine_, kHeader + machine));
    }
    if (!user.empty()) {
      EXPECT_TRUE(test_support::WriteFile(user_, kHeader + user));
    }
    CliCall call;
    call.arguments = std::move(arguments);
    call.environment = std::move(environment);
    call.environment["TOVREL_MACHINE_HIVE"] = machine_;
    call.environment["TOVREL_USER_HIVE"] = user_;
    call.environment["XDG_DATA_HOME"] = folder_.File("data");
    return RunTovrel(call);
  }

  test_support::TempDir folder_;
  const std::string machine_ = folder_.File("machine.reg");
  const std::string user_ = folder_.File("user.reg");
};

// Each source of a setting, one case each: the lines name the value and where it came from.
TEST_F(TovrelConfig, EachSettingSaysWhereItCameFrom) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string machine, user;
    std::map<std::string, std::string> environment;
    std::vector<std::string> lines;  // as SettingLine shows them; "@" stands for the test folder
  } cases[] = {
      {"built-in",
       {"config"},
       "",
       "",
       {},
       {"machine hive @/machine.reg (environment TOVREL_MACHINE_HIVE)",
        "Auth\\TokenEndpoint https://oauth2.example.net/oauth2/v4/token (built-in)",
        "Tracing\\Level 7 (built-in)", "Tessel\\LogFolder @/data/Corvane/Tessel/Tracing (built-in)",
        "Other\\ConnectTimeoutSeconds 90 (built-in)",
        "Internet Settings\\ProxyServer (not set) (built-in)"}},
      {"hives",
       {"config"},
       "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessel\\Auth]\n"
       "\"TokenEndpoint\"=\"https://127.0.0.1:8443/oauth2/v4/token\"\n"
       "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessel\\Tracing]\n"
       "\"Level\"=dword:0000001f\n\"Network\"=dword:00000003\n\"Enabled\"=\"yes\"\n",
       "[HKEY_CURRENT_USER\\Software\\Corvane\\Tessel\\Other]\n"
       "\"ConnectTimeoutSeconds\"=dword:00000005\n"
       "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\n"
       "\"ProxyServer\"=\"http://ops:hunter2@127.0.0.1:3128\"\n",
       {},
       {"Auth\\TokenEndpoint https://127.0.0.1:8443/oauth2/v4/token (machine hive)",
        "Tracing\\Level 31 (machine hive)", "Tracing\\Network 3 (machine hive)",
        "Tracing\\Enabled 1 (built-in; the machine hive's value is not a REG_DWORD)",
        "Other\\ConnectTimeoutSeconds 5 (user hive)",
        "Internet Settings\\ProxyServer http://127.0.0.1:3128 (user hive)"}},
      {"refused endpoint",
       {"config"},
       "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessel\\Auth]\n"
       "\"TokenEndpoint\"=\"http://10.0.0.1/oauth2/v4/token\"\n",
       "",
       {},
       {"Auth\\TokenEndpoint http://10.0.0.1/oauth2/v4/token (machine hive; refused: only https, "
        "or http to a loopback address)"}},
      {"environment",
       {"config"},
       "",
       "",
       {{"https_proxy", "http://ops:hunter2@127.0.0.1:3128"}, {"TOVREL_P12_PASSWORD", "hunter2"}},
       {"https_proxy http://127.0.0.1:3128 (environment)",
        "TOVREL_P12_PASSWORD (set; never shown) (environment)"}},
      {"command line",
       {"config", "--endpoint=http://127.0.0.1:9/oauth2/v4/token", "--timeout", "5"},
       "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessel\\Auth]\n"
       "\"TokenEndpoint\"=\"https://127.0.0.1:8443/oauth2/v4/token\"\n",
       "",
       {},
       {"Auth\\TokenEndpoint http://127.0.0.1:9/oauth2/v4/token (command line --endpoint)",
        "Other\\ConnectTimeoutSeconds 5 (command line --timeout)",
        "Other\\SmallSendSizeBytes 16384 (built-in)"}},
  };
  for (const Case& c : cases) {
    std::remove(machine_.c_str());
    std::remove(user_.c_str());
    CliRun run = Run(c.arguments, c.machine, c.user, c.environment);
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err, "") << c.name;
    for (std::string line : c.lines) {
      for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at)) {
        line.replace(at, 1, folder_.path());
      }
      EXPECT_TRUE(Shows(run.out, line)) << c.name << ": " << line << "\n" << run.out;
    }
    EXPECT_EQ(run.out.find("hunter2"), std::string::npos) << c.name << "\n" << run.out;
  }
}

// A line that cannot be read leaves a default in force: every command says so on stderr,
// naming the hive the administrator wrote, even when the run reads a copy of it.
TEST_F(TovrelConfig, SkippedHiveLinesAreWarnedAbout) {
  const std::string machine =
      "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessel\\Auth]\n"
      "\"TokenEndpoint\"=dword:0000001G\n";
  const std::string warning = "tovrel: warning: " + machine_ + " line 4 skipped: ";
  const std::string key = folder_.File("key.json");
  ASSERT_TRUE(test_support::WriteFile(
      key, test_keys::ServiceAccountKeyJson(test_keys::SharedRsaKey(0).pkcs8_pem,
                                            "svc@project.example.com")));
  struct Case {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{"config"}, 0},
      {{"version"}, 0},
      // The run reads a copy of the hive with the endpoint added; port 1 refuses.
      {{"token", "--key", key, "--user", "", "--scopes", "s", "--endpoint",
        "http://127.0.0.1:1/oauth2/v4/token"},
       1},
  };
  for (const Case& c : cases) {
    CliRun run = Run(c.arguments, machine);
    EXPECT_EQ(run.status, c.status) << c.arguments[0] << "\n" << run.err;
    EXPECT_NE(run.err.find(warning), std::string::npos) << c.arguments[0] << "\n" << run.err;
    EXPECT_EQ(run.err.find("tovrel-run-"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("0000001G"), std::string::npos) << run.err;
  }
  // The administrator's file is left as it was.
  EXPECT_EQ(test_support::ReadFile(machine_), kHeader + machine);
  EXPECT_TRUE(Shows(Run({"config"}, machine).out,
                    "Auth\\TokenEndpoint https://oauth2.example.net/oauth2/v4/token (built-in)"));
}

// The per-run values follow the rules of the settings they stand for.
TEST_F(TovrelConfig, PerRunValuesAreChecked) {
  const char* accepted[] = {"--endpoint=https://oauth2.example.net/oauth2/v4/token",
                            "--endpoint=http://127.0.0.1:8080/t",
                            "--endpoint=http://LOCALHOST/t",
                            "--endpoint=http://[::1]:80/t",
                            "--timeout=1",
                            "--timeout=86400"};
  for (const char* argument : accepted) {
    CliRun run = Run({"config", argument});
    EXPECT_EQ(run.status, 0) << argument << "\n" << run.err;
  }
  const char* refused[] = {"--endpoint=ftp://127.0.0.1/t",
                           "--endpoint=http://10.0.0.1/t",
                           "--endpoint=http://127.0.0.01/t",
                           "--endpoint=http://127.1/t",
                           "--endpoint=https:///oauth2/v4/token",
                           "--endpoint=oauth2.example.net",
                           "--timeout=0",
                           "--timeout=86401",
                           "--timeout=5s",
                           "--timeout="};
  for (const char* argument : refused) {
    CliRun run = Run({"config", argument});
    EXPECT_EQ(run.status, 2) << argument;
    const std::string option = std::string(argument).substr(0, std::string(argument).find('='));
    EXPECT_EQ(run.err.rfind("tovrel: " + option + " needs ", 0), 0u) << argument << "\n" << run.err;
  }
}

}  // namespace
