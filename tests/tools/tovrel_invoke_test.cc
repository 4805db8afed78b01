// `tovrel invoke`: a fresh process that finds the component by its ProgID in the registry and
// calls it by name, as a script host does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/registry_test_support.h"
#include "support/registered_component.h"

namespace {

struct Run {
  int status;
  std::string out;
  std::string err;
};

// Runs the command line with the test's hives (the child inherits their variables).
Run Invoke(const std::string& folder, const std::string& arguments) {
  static int runs = 0;
  std::string err_file = folder + "/err_" + std::to_string(++runs) + ".txt";
  std::string command = std::string(TOVREL_BINARY_DIR) + "/tovrel invoke " + arguments + " 2>" +
                        err_file + " </dev/null";
  Run run{-1, "", ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (FILE* err = fopen(err_file.c_str(), "rb")) {
    while ((n = fread(buffer, 1, sizeof(buffer), err)) > 0) run.err.append(buffer, n);
    fclose(err);
  }
  return run;
}

class TovrelInvoke : public tovrel::testing::PrivateHives {};

}  // namespace

TEST_F(TovrelInvoke, WithoutRegistrationTheProgIdIsUnknown) {
  Run run = Invoke(folder_, "GetVersion");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error 0x800401f3: Invalid class string\n");
}

TEST_F(TovrelInvoke, CallsTheRegisteredComponentByName) {
  ASSERT_TRUE(test_support::RegisterBuiltComponentForUser());
  struct Case {
    const char* arguments;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"GetVersion", 0, "{\n   \"architecture\" : \"64 bit\",\n   \"version\" : \"1.3.0.0\"\n}\n",
       ""},
      {"getversion", 0, "{\n   \"architecture\" : \"64 bit\",\n   \"version\" : \"1.3.0.0\"\n}\n",
       ""},
      {"GetVersion extra", 1, "", "error 0x8002000e: Invalid number of parameters.\n"},
      {"GetTokens", 1, "", "error 0x80020006: Unknown name.\n"},
      {"GetAccessTokenWithJson user@example.com scope /nonexistent/key.json", 1, "",
       "error 0x80070002: The system cannot find the file specified.\n"},
  };
  for (const Case& c : cases) {
    Run run = Invoke(folder_, c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.arguments;
    EXPECT_EQ(run.err, c.err) << c.arguments;
  }
  // GetJwt answers its failures as text: printed as the result, with a line end added.
  Run jwt = Invoke(folder_,
                   "GetJwt user@example.com scope /nonexistent/key.json "
                   "https://oauth.example.com/token");
  EXPECT_EQ(jwt.status, 0) << jwt.err;
  EXPECT_EQ(jwt.out.rfind("ERROR generating JWT with hr=0x", 0), 0u) << jwt.out;
  EXPECT_EQ(jwt.out.back(), '\n');
}

TEST_F(TovrelInvoke, UsageErrorsExitWithTwo) {
  Run run = Invoke(folder_, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("Usage: tovrel invoke METHOD"), std::string::npos);
  Run help = Invoke(folder_, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tovrel invoke METHOD"), std::string::npos);
}
