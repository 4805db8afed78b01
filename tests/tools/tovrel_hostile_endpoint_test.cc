// `tovrel token` against a hostile token endpoint and broken proxies on loopback: whatever a
// server or proxy answers, the command ends within its time-outs, holds no more memory than the
// answer bound allows, exits with a status that tells the truth, and leaves no secret in the
// trace log or on stderr.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/port_server.h"
#include "support/rsa_test_keys.h"
#include "support/temp_files.h"
#include "support/trace_log_folder.h"

namespace {

using namespace std::string_literals;
using test_support::CliRun;
using test_support::RunTovrel;

constexpr char kAccount[] = "svc@project.example.com";
constexpr WCHAR kAuthKey[] = u"Software\\Corvane\\Tessel\\Auth";
constexpr WCHAR kOtherKey[] = u"Software\\Corvane\\Tessel\\Other";
// The secrets the hostile server answers with (tests/support/hostile_server.py).
const std::string kToken = [] {
  std::string token = "tok0.hostile-secret-";
  for (int i = 0; i < 16; ++i) token += "5f3c";
  return token;
}();
const std::string kEscapedToken = [] {
  std::string token = "tok0.escaped-secret-";
  for (int i = 0; i < 16; ++i) token += "a9e1";
  return token;
}();
// The answer bound the client holds by default, and what a process may grow beyond it.
constexpr long kBoundKiB = 1024;
constexpr long kSlackKiB = 4096;
class TovrelHostileEndpoint : public tovrel::testing::TraceLogFolder {
 protected:
  static void SetUpTestSuite() {
    files_ = new test_support::TempDir();
    ASSERT_TRUE(files_->ok());
    const std::string source = TOVREL_SOURCE_DIR;
    ASSERT_EQ(
        test_keys::RunQuiet(test_support::Python() + " " + source +
                            "/tests/support/make_test_pki.py " + test_keys::Quote(files_->path())),
        0);
    bundle_ = files_->File("bundle.pem");
    ASSERT_TRUE(test_support::WriteFile(bundle_, test_support::ReadFile(files_->File("ca.pem"))));
    json_key_ = files_->File("key.json");
    ASSERT_TRUE(test_support::WriteFile(
        json_key_,
        test_keys::ServiceAccountKeyJson(test_keys::SharedRsaKey(0).pkcs8_pem, kAccount)));
    const std::string script = source + "/tests/support/hostile_server.py";
    servers_[0] =
        test_support::SpawnPortServer({test_support::Python(), script, "--cert",
                                       files_->File("good.pem"), "--key", files_->File("good.key")},
                                      &endpoint_port_);
    servers_[1] = test_support::SpawnPortServer(
        {test_support::Python(), script, "--proxy", "garbage"}, &garbage_proxy_port_);
    servers_[2] = test_support::SpawnPortServer({test_support::Python(), script, "--proxy", "407"},
                                                &refusing_proxy_port_);
    ASSERT_GT(endpoint_port_, 0);
    ASSERT_GT(garbage_proxy_port_, 0);
    ASSERT_GT(refusing_proxy_port_, 0);
  }

  static void TearDownTestSuite() {
    for (pid_t& pid : servers_) {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    delete files_;
    files_ = nullptr;
  }

  void SetUp() override {
    TraceLogFolder::SetUp();
    // Every category at every level: nothing the log can hold is left out of the check.
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kTracingKey, u"Level", 0xFFFF), ERROR_SUCCESS);
    // Short waits, so that a server that stalls ends the run soon.
    ASSERT_EQ(SetDword(HKEY_CURRENT_USER, kOtherKey, u"ReceiveHeadersTimeoutSeconds", 10),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(HKEY_CURRENT_USER, kOtherKey, u"ReceiveTimeoutSeconds", 10), ERROR_SUCCESS);
  }

  void UseEndpoint(int port, const std::string& mode) {
    std::string url = "https://127.0.0.1:" + std::to_string(port) + mode + "/oauth2/v4/token";
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, kAuthKey, u"TokenEndpoint", REG_SZ,
                  tovrel::testing::WideBytes(std::u16string(url.begin(), url.end()))),
              ERROR_SUCCESS);
  }

  static inline test_support::TempDir* files_ = nullptr;
  static inline std::string bundle_;
  static inline std::string json_key_;
  static inline pid_t servers_[3] = {-1, -1, -1};
  static inline int endpoint_port_ = 0;
  static inline int garbage_proxy_port_ = 0;
  static inline int refusing_proxy_port_ = 0;
};

TEST_F(TovrelHostileEndpoint, EveryAnswerEndsBoundedAndTruthfully) {
  enum Proxy { kNone, kGarbage, kRefusing };
  struct Row {
    const char* name;
    const char* mode;
    Proxy proxy;
    bool endpoint_listens;  // false: nothing listens where the endpoint should be
    bool trusted;           // the endpoint's certificate authority is in the trust store
    int exit_status;
    const char* on_stderr;                 // a text stderr must hold, or null
    std::optional<std::string> stdout_is;  // stdout exactly, when given
  } rows[] = {
      {"a well-behaved answer", "/token", kNone, true, true, 0, nullptr, std::nullopt},
      {"an endless body", "/endless", kNone, true, true, 1, "0x800710f0", ""},
      {"endless chunks", "/endless-chunks", kNone, true, true, 1, "0x800710f0", ""},
      {"a 10 GB Content-Length", "/huge-length", kNone, true, true, 1, "0x800710f0", ""},
      {"a gzip bomb", "/gzip-bomb", kNone, true, true, 1, "0x800710f0", ""},
      {"JSON nested 100000 deep", "/deep", kNone, true, true, 3, nullptr, std::nullopt},
      {"an escaped member name", "/escaped-name", kNone, true, true, 0, nullptr, std::nullopt},
      {"control characters in the error", "/control", kNone, true, true, 3, "invalid_grant",
       std::nullopt},
      {"a NUL byte in the answer", "/nul", kNone, true, true, 3, nullptr,
       "{\"error\": \"invalid_request\"}\0after the NUL\n"s},
      {"a refusal that holds a token", "/error-with-token", kNone, true, true, 3, "invalid_grant",
       std::nullopt},
      {"a redirect that holds a token", "/redirect", kNone, true, true, 1, "0x80072f78", ""},
      {"a proxy that answers CONNECT with garbage", "/token", kGarbage, false, true, 1,
       "0x80072f78", ""},
      {"a proxy that wants credentials", "/token", kRefusing, false, true, 1, "0x80072eef", ""},
      {"an untrusted certificate", "/token", kNone, true, false, 1, "0x80072f8f", ""},
      // The walk goes on past a broken proxy to the direct connection.
      {"a broken proxy and a working endpoint", "/token", kGarbage, true, true, 0, nullptr,
       std::nullopt},
  };
  const std::vector<std::string> arguments = {"token",
                                              "--key",
                                              json_key_,
                                              "--user",
                                              "user@example.com",
                                              "--scopes",
                                              "https://www.example.com/auth/scope"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Memory: the baseline is a run that got a small answer, made just before this one (a
    // sanitizer's runtime grows a little from one run to the next).
    UseEndpoint(endpoint_port_, "/token");
    CliRun baseline =
        RunTovrel({.arguments = arguments, .environment = {{"SSL_CERT_FILE", bundle_}}});
    ASSERT_EQ(baseline.status, 0) << baseline.err;
    // Each run starts with an empty log, so the secrets check reads this run's lines only.
    std::error_code ignored;
    std::filesystem::remove_all(log_folder_, ignored);
    UseEndpoint(row.endpoint_listens ? endpoint_port_ : test_support::UnusedPort(), row.mode);
    std::map<std::string, std::string> environment = {{"TOVREL_DEBUG_OUTPUT", "1"}};
    if (row.trusted) environment["SSL_CERT_FILE"] = bundle_;
    if (row.proxy != kNone) {
      int port = row.proxy == kGarbage ? garbage_proxy_port_ : refusing_proxy_port_;
      environment["https_proxy"] = "http://127.0.0.1:" + std::to_string(port);
    }
    CliRun run = RunTovrel({.arguments = arguments, .environment = environment});
    EXPECT_EQ(run.status, row.exit_status) << run.err;
    if (row.on_stderr != nullptr) {
      EXPECT_NE(run.err.find(row.on_stderr), std::string::npos) << run.err;
    }
    if (row.stdout_is) {
      EXPECT_EQ(run.out, *row.stdout_is);
    }
    if (row.exit_status == 0) {
      const std::string& token = std::string(row.mode) == "/escaped-name" ? kEscapedToken : kToken;
      EXPECT_NE(run.out.find(token), std::string::npos) << run.out;
    }
    EXPECT_LE(run.peak_kib, baseline.peak_kib + kBoundKiB + kSlackKiB)
        << "peak " << run.peak_kib << " KiB, baseline " << baseline.peak_kib << " KiB";
    // No control character of the endpoint's reaches the terminal: no escape sequence, no
    // bell, no line of the endpoint's making.
    for (const char* control : {"\x1b", "\x07", "\nFAKE"}) {
      EXPECT_EQ(run.err.find(control), std::string::npos) << run.err;
    }
    // Secrets: never in the log, the debugger output (on stderr here) or an error text.
    const std::string log = LogText();
    EXPECT_FALSE(log.empty());
    const std::string pem = test_keys::SharedRsaKey(0).pkcs8_pem;
    for (const std::string& secret :
         {kToken.substr(0, 40), kEscapedToken.substr(0, 40), std::string("assertion="),
          std::string("PRIVATE KEY"), pem.substr(pem.find('\n') + 1, 64)}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
