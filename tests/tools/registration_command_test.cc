// `tovrel register` and `tovrel unregister` against a stand-in module that records how its
// DllInstall was called (tests/tools/fake_install_module.c), so that the command's own part is
// seen on its own: the install flag, the command line "user", the module's path and the exit
// status for each answer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_files.h"

namespace {

const std::string kBin = TOVREL_BINARY_DIR;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

class RegistrationCommand : public ::testing::Test {
 protected:
  std::string RecordFile() const { return folder_.File("record.txt"); }
  std::string Record() const { return test_support::ReadFile(RecordFile()); }
  std::string FakeModule() const { return kBin + "/fake_install_module.so"; }

  // Runs the command line from `working_folder` with the stand-in's record file and `result`
  // as its answer (empty: S_OK).
  CliRun Run(const std::string& arguments, const std::string& result = "",
             const std::string& working_folder = ".") {
    std::string out_file = folder_.File("out.txt");
    std::string err_file = folder_.File("err.txt");
    std::remove(RecordFile().c_str());
    std::string command = "cd '" + working_folder + "' && env FAKE_INSTALL_RECORD='" +
                          RecordFile() + "'" +
                          (result.empty() ? "" : " FAKE_INSTALL_RESULT=" + result) + " " + kBin +
                          "/tovrel " + arguments + " >" + out_file + " 2>" + err_file;
    int status = system(command.c_str());
    return CliRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_support::ReadFile(out_file),
                  test_support::ReadFile(err_file)};
  }

  test_support::TempDir folder_;
};

TEST_F(RegistrationCommand, PassesTheFlagAndTheCommandLineAndReportsTheAnswer) {
  ASSERT_TRUE(folder_.ok());
  struct Case {
    const char* arguments;
    const char* result;  // the module's answer, hexadecimal; "" for S_OK
    int status;
    const char* call;  // as the stand-in records it
    const char* err;
  } cases[] = {
      {"register", "", 0, "install=1 command_line=(none)", ""},
      {"register --user", "", 0, "install=1 command_line=user", ""},
      {"unregister", "", 0, "install=0 command_line=(none)", ""},
      {"unregister --user", "", 0, "install=0 command_line=user", ""},
      {"register --user --user", "", 0, "install=1 command_line=user", ""},
      // S_FALSE is a success.
      {"register", "00000001", 0, "install=1 command_line=(none)", ""},
      {"register", "80070005", 1, "install=1 command_line=(none)",
       "error 0x80070005: Access is denied.\n"},
      {"unregister --user", "80004001", 1, "install=0 command_line=user",
       "error 0x80004001: Not implemented\n"},
  };
  for (const Case& c : cases) {
    CliRun run = Run("--module " + FakeModule() + " " + c.arguments, c.result);
    SCOPED_TRACE(std::string(c.arguments) + " answered " + c.result);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(Record(), std::string(c.call) + " module=" + FakeModule() + "\n");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(RegistrationCommand, UsageErrorsCallNothing) {
  ASSERT_TRUE(folder_.ok());
  for (const char* arguments :
       {"register --bogus", "unregister extra", "register --user -u", "unregister --machine"}) {
    CliRun run = Run("--module " + FakeModule() + " " + arguments);
    EXPECT_EQ(run.status, 2) << arguments;
    EXPECT_NE(run.err.find("Usage: tovrel"), std::string::npos) << arguments;
    EXPECT_EQ(Record(), "") << arguments;
  }
  CliRun help = Run("--module " + FakeModule() + " unregister --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("register [--user]"), std::string::npos);
  EXPECT_EQ(Record(), "");
}

// The module registers the path it was loaded from, for clients in any folder: a relative
// path with dots is made absolute and plain before it is loaded.
TEST_F(RegistrationCommand, LoadsTheModuleByItsPlainAbsolutePath) {
  ASSERT_TRUE(folder_.ok());
  std::string bin = std::filesystem::canonical(kBin).string();
  std::string parent = std::filesystem::path(bin).parent_path().string();
  std::string name = std::filesystem::path(bin).filename().string();
  CliRun run =
      Run("--module ./" + name + "/../" + name + "/fake_install_module.so register", "", parent);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Record(), "install=1 command_line=(none) module=" + bin + "/fake_install_module.so\n");
}

TEST_F(RegistrationCommand, AModuleThatCannotServeIsAFailure) {
  ASSERT_TRUE(folder_.ok());
  struct Case {
    std::string module;
    std::string err;
  } cases[] = {
      {"/nonexistent/tovrel.so", "tovrel: cannot load /nonexistent/tovrel.so: "},
      // A library without DllInstall.
      {kBin + "/libtovrel_platform.so",
       "tovrel: " + kBin + "/libtovrel_platform.so is not a Tovrel module\n"},
  };
  for (const Case& c : cases) {
    CliRun run = Run("--module " + c.module + " register --user");
    EXPECT_EQ(run.status, 1) << c.module;
    EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(Record(), "") << c.module;
  }
}

}  // namespace
