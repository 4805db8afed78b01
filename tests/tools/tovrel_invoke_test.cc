// `tovrel invoke`: a fresh process that finds the component by its ProgID in the registry and
// calls it by name, as a script host does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/registry_test_support.h"
#include "support/registered_component.h"
#include "support/shell_run.h"
#include "tovrel/tovrel_interface.h"

namespace {

using CliRun = test_support::ShellRun;

// Runs the command line with the test's hives (the child inherits their variables).
CliRun Invoke(const std::string& folder, const std::string& arguments) {
  static int runs = 0;
  std::string err_file = folder + "/err_" + std::to_string(++runs) + ".txt";
  return test_support::RunShell(
      std::string(TOVREL_BINARY_DIR) + "/tovrel invoke " + arguments + " </dev/null", err_file);
}

class TovrelInvoke : public tovrel::testing::PrivateHives {};

// The command line's report of a failure: "error 0x%08x: " and the system's text.
std::string ErrorLine(HRESULT hr) {
  char message[512] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(hr), 0, message, sizeof(message), nullptr);
  while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) --length;
  char code[32];
  snprintf(code, sizeof(code), "error 0x%08x: ", static_cast<unsigned>(hr));
  return code + (length > 0 ? std::string(message, length) : std::string("Unknown error")) + "\n";
}

// GetAccessTokenWithJson called directly on the registered component, in this process.
HRESULT DirectGetAccessTokenWithJson(const std::string& key_file) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return E_UNEXPECTED;
  IServiceAccount* account = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ServiceAccount, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IServiceAccount, reinterpret_cast<void**>(&account));
  if (SUCCEEDED(hr)) {
    BSTR user = SysAllocString(u"user@example.com");
    BSTR scope = SysAllocString(u"scope");
    std::u16string wide(key_file.begin(), key_file.end());
    BSTR path = SysAllocString(wide.c_str());
    BSTR token = nullptr;
    hr = account->GetAccessTokenWithJson(user, scope, path, &token);
    for (BSTR each : {user, scope, path, token}) SysFreeString(each);
    account->Release();
  }
  CoUninitialize();
  return hr;
}

}  // namespace

TEST_F(TovrelInvoke, WithoutRegistrationItSaysHowToRegister) {
  CliRun run = Invoke(folder_, "GetVersion");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tovrel: the component is not registered; run `tovrel register --user`\n");
}

// The methods and their parameters in order, from the module's type library: no registration
// is needed to learn how to call it.
TEST_F(TovrelInvoke, ListShowsEachMethodWithItsParameters) {
  CliRun run = Invoke(folder_, "--list");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "GetVersion\n"
            "GetAccessToken user_email scopes service_account_email key_file_path "
            "key_file_password\n"
            "GetAccessTokenWithJson user_email scopes json_file_path\n"
            "GetJwt user_email scopes json_file_path target_url\n");
  EXPECT_EQ(Invoke(folder_, "--list extra").status, 2);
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
      {"GetVersion", 0,
       "{\n   \"architecture\" : \"64 bit\",\n   \"version\" : \"" TOVREL_VERSION "\"\n}\n", ""},
      {"getversion", 0,
       "{\n   \"architecture\" : \"64 bit\",\n   \"version\" : \"" TOVREL_VERSION "\"\n}\n", ""},
      {"GetVersion extra", 1, "", "error 0x8002000e: Invalid number of parameters.\n"},
      {"GetTokens", 1, "", "error 0x80020006: Unknown name.\n"},
  };
  for (const Case& c : cases) {
    CliRun run = Invoke(folder_, c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.arguments;
    EXPECT_EQ(run.err, c.err) << c.arguments;
  }
  // A failing operation: its HRESULT, from the exception that carries it, as the direct call
  // returns it.
  const std::string key_file = folder_ + "/key.json";
  HRESULT direct = DirectGetAccessTokenWithJson(key_file);
  ASSERT_TRUE(FAILED(direct));
  CliRun failing = Invoke(folder_, "GetAccessTokenWithJson user@example.com scope " + key_file);
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.out, "");
  EXPECT_EQ(failing.err, ErrorLine(direct));
  // GetJwt answers its failures as text: printed as the result, with a line end added.
  CliRun jwt = Invoke(folder_,
                      "GetJwt user@example.com scope /nonexistent/key.json "
                      "https://oauth.example.com/token");
  EXPECT_EQ(jwt.status, 0) << jwt.err;
  EXPECT_EQ(jwt.out.rfind("ERROR generating JWT with hr=0x", 0), 0u) << jwt.out;
  EXPECT_EQ(jwt.out.back(), '\n');
}

TEST_F(TovrelInvoke, UsageErrorsExitWithTwo) {
  CliRun run = Invoke(folder_, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "tovrel: invoke needs a METHOD, or --list\ntry `tovrel --help`\n");
  CliRun help = Invoke(folder_, "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tovrel invoke [--verbose] METHOD"), std::string::npos);
}
