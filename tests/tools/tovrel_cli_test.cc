// The command line, run as a person or a script would run it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

CliRun RunTovrel(const std::string& arguments) {
  // Test processes run side by side: each run gets a file of its own for stderr.
  static int runs = 0;
  std::string err_file = testing::TempDir() + "tovrel_cli_err_" + std::to_string(getpid()) + "_" +
                         std::to_string(++runs) + ".txt";
  std::string command = std::string(TOVREL_BINARY_DIR) + "/tovrel " + arguments + " 2>" + err_file;
  CliRun run{-1, "", ""};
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
  remove(err_file.c_str());
  return run;
}

}  // namespace

TEST(TovrelCli, VersionPrintsTheReportByteForByte) {
  CliRun run = RunTovrel("version");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n   \"architecture\" : \"64 bit\",\n   \"version\" : \"1.3.0.0\"\n}\n");
  EXPECT_EQ(run.out.size(), 59u);
}

TEST(TovrelCli, UsageErrorsExitWithTwo) {
  const char* cases[] = {"",        "bogus", "version extra", "jwt --key", "jwt --key k --user u",
                         "--module"};
  for (const char* arguments : cases) {
    CliRun run = RunTovrel(arguments);
    EXPECT_EQ(run.status, 2) << arguments;
    EXPECT_NE(run.err.find("Usage: tovrel"), std::string::npos) << arguments;
    EXPECT_EQ(run.out, "") << arguments;
  }
  CliRun help = RunTovrel("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("jwt --key FILE"), std::string::npos);
}

TEST(TovrelCli, MissingModuleIsAFailure) {
  CliRun run = RunTovrel("--module /nonexistent/tovrel.so version");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot load /nonexistent/tovrel.so"), std::string::npos);
}
