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
#include <vector>

#include "platform/registry_test_support.h"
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
    EXPECT_NE(run.err.find("\ntry `tovrel --help`\n"), std::string::npos) << arguments;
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

namespace {

// The real module, through the command, into the test's private hives: registered for the
// user or the machine, found by name by `tovrel invoke` in a fresh process, and gone again
// after unregister.
class RegistrationThroughTheModule : public tovrel::testing::PrivateHives {
 protected:
  CliRun Tovrel(const std::string& arguments) {
    std::string out_file = folder_ + "/out.txt";
    std::string err_file = folder_ + "/err.txt";
    int status =
        system((kBin + "/tovrel " + arguments + " >" + out_file + " 2>" + err_file + " </dev/null")
                   .c_str());
    return CliRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_support::ReadFile(out_file),
                  test_support::ReadFile(err_file)};
  }
  // The class's InprocServer32 path under `root`'s Software\Classes; empty when absent.
  std::u16string RegisteredModule(HKEY root) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (Query(root,
              u"Software\\Classes\\CLSID\\{F52B19BD-F687-4D5D-850F-9068E3BB4809}\\InprocServer32",
              u"", &type, &data) != ERROR_SUCCESS ||
        type != REG_SZ || data.size() < 2) {
      return std::u16string();
    }
    return std::u16string(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2 - 1);
  }
};

TEST_F(RegistrationThroughTheModule, RegisterThenInvokeByNameThenUnregister) {
  std::string module = std::filesystem::canonical(kBin + "/tovrel.so").string();
  struct Case {
    const char* option;
    HKEY written;     // the hive the registration goes to
    HKEY left_alone;  // and the one it must not touch
  } cases[] = {
      {" --user", HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE},
      {"", HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("register") + c.option);
    CliRun registered = Tovrel(std::string("register") + c.option);
    ASSERT_EQ(registered.status, 0) << registered.err;
    EXPECT_EQ(registered.out + registered.err, "");
    EXPECT_EQ(RegisteredModule(c.written), std::u16string(module.begin(), module.end()));
    EXPECT_EQ(RegisteredModule(c.left_alone), u"");

    CliRun invoked = Tovrel("invoke GetVersion");
    EXPECT_EQ(invoked.status, 0) << invoked.err;
    EXPECT_EQ(invoked.out,
              "{\n   \"architecture\" : \"64 bit\",\n   \"version\" : \"" TOVREL_VERSION "\"\n}\n");

    CliRun unregistered = Tovrel(std::string("unregister") + c.option);
    EXPECT_EQ(unregistered.status, 0) << unregistered.err;
    EXPECT_EQ(RegisteredModule(c.written), u"");
    // A second unregister finds nothing to remove, and says so without failing.
    CliRun again = Tovrel(std::string("unregister") + c.option);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, std::string("tovrel: the component is not registered for the ") +
                             (c.written == HKEY_CURRENT_USER ? "current user" : "machine") +
                             "; nothing to remove\n");
    CliRun gone = Tovrel("invoke GetVersion");
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "tovrel: the component is not registered; run `tovrel register --user`\n");
  }
}

}  // namespace
