// GetAccessToken and GetAccessTokenWithJson end to end: objects from the module's class
// object, the real HTTP client and platform layer, and a TLS token endpoint on loopback that
// checks each grant as a real one does (tests/support/token_endpoint_server.py). The endpoint
// is set in the private machine hive, as an administrator sets it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "auth/token_endpoint.h"
#include "component/module.h"
#include "core/holders.h"
#include "http/network_config.h"
#include "http/quarry_config.h"
#include "support/debug_capture.h"
#include "support/port_server.h"
#include "support/rsa_test_keys.h"
#include "support/temp_files.h"
#include "support/tinyproxy_fixture.h"
#include "support/token_endpoint.h"
#include "support/trace_log_capture.h"
#include "support/trace_settings.h"
#include "support/wide_text.h"
#include "tovrel/tovrel_interface.h"

namespace {

using test_keys::Quote;
using test_keys::RunQuiet;
using test_keys::SharedRsaKey;
using test_support::Narrow;
using test_support::Wide;
using tovrel::test::TokenEndpointFixture;

constexpr char kJsonAccount[] = "svc-json@project.iam.example.com";
constexpr char kP12Account[] = "svc-p12@project.iam.example.com";
constexpr char kUser[] = "user@example.com";
constexpr char kScopes[] = "https://mail.example.com/ openid";
constexpr char kPassword[] = "p12-Correct-Horse";
constexpr HRESULT kCannotConnect = HRESULT_FROM_WIN32(12029);
constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// What an operation handed back. The out-parameter starts as a marker that only a write
// replaces, so a failure can be seen to leave it alone.
struct Outcome {
  HRESULT hr = E_UNEXPECTED;
  bool written = false;
  std::string answer;
};

BSTR const kUntouched = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x5a5a5a50));

Outcome Collect(HRESULT hr, BSTR out) {
  Outcome outcome;
  outcome.hr = hr;
  outcome.written = out != kUntouched;
  if (outcome.written) {
    outcome.answer = Narrow(out);
    SysFreeString(out);
  }
  return outcome;
}

// A BSTR for a text, or null for a null text; freed with the holder.
ScopedBstr Bstr(const char* text) {
  return ScopedBstr(text == nullptr ? nullptr : SysAllocString(Wide(text).c_str()));
}

// The error report an operation writes: its summary line, then its detail lines.
std::string Report(const std::string& summary, const std::vector<std::string>& details) {
  std::string text = summary;
  for (const std::string& line : details) text += "\r\n\t" + line;
  return text + "\r\n";
}

class AccessTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test_support::TempDir();
    ASSERT_TRUE(folder_->ok());
    ASSERT_TRUE(test_support::WriteFile(
        Path("key.json"),
        test_keys::ServiceAccountKeyJson(SharedRsaKey(0).pkcs8_pem, kJsonAccount)));
    // PKCS#12 files of the second key, made by the openssl command line: one with the legacy
    // algorithms (RC2-40, 3DES), one with current ones (AES-256, PBKDF2), one with an empty
    // password, and one without a key.
    ASSERT_TRUE(test_support::WriteFile(Path("p12-key.pem"), SharedRsaKey(1).pkcs8_pem));
    ASSERT_TRUE(test_support::WriteFile(Path("p12-public.pem"), SharedRsaKey(1).public_pem));
    ASSERT_EQ(0, RunQuiet("openssl req -x509 -new -key " + Quote(Path("p12-key.pem")) +
                          " -subj /CN=tovrel-token-test -days 2 -out " + Quote(Path("cert.pem"))));
    const std::string export_key = "openssl pkcs12 -export -inkey " + Quote(Path("p12-key.pem")) +
                                   " -in " + Quote(Path("cert.pem"));
    const std::string pass = std::string(" -passout pass:") + kPassword;
    ASSERT_EQ(0, RunQuiet(export_key + " -legacy" + pass + " -out " + Quote(Path("legacy.p12"))));
    ASSERT_EQ(0, RunQuiet(export_key + pass + " -out " + Quote(Path("current.p12"))));
    ASSERT_EQ(0, RunQuiet(export_key + " -passout pass: -out " + Quote(Path("empty.p12"))));
    ASSERT_EQ(0, RunQuiet("openssl pkcs12 -export -nokeys -in " + Quote(Path("cert.pem")) + pass +
                          " -out " + Quote(Path("no-key.p12"))));

    endpoint_ = new TokenEndpointFixture();
    ASSERT_TRUE(
        endpoint_->Start({.accounts = {std::string(kP12Account) + "=" + Path("p12-public.pem")},
                          .json_keys = {Path("key.json")},
                          .expect_scope = std::string(kScopes)}))
        << endpoint_->error();
  }
  static void TearDownTestSuite() {
    delete endpoint_;
    endpoint_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }

  // As a new process as far as the HTTP client's process-wide state goes: no configuration
  // list, no loaded settings, no proxy in the environment.
  void SetUp() override {
    ASSERT_NE(endpoint_, nullptr);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    ResetNetworkConfig();
    QuarryConfig::ResetForTesting();
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory,
                                      reinterpret_cast<void**>(factory.Receive())));
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IServiceAccount,
                                            reinterpret_cast<void**>(account_.Receive())));
    SetEndpoint(endpoint_->Url());
    seen_ = endpoint_->Records().size();
  }
  void TearDown() override {
    account_.Reset();
    // Removes the trace log the class object installed.
    (void)DllCanUnloadNow();
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAuthSettingsKey);
    unsetenv("https_proxy");
    ResetNetworkConfig();
    QuarryConfig::ResetForTesting();
  }

  static void ResetNetworkConfig() {
    std::lock_guard<std::mutex> hold(NetworkConfig::lock());
    NetworkConfig::Clear();
  }
  static std::string Path(const char* name) { return folder_->File(name); }
  static void SetEndpoint(const std::string& url) {
    std::u16string wide = Wide(url);
    test_support::SetRegistryValue(HKEY_LOCAL_MACHINE, kAuthSettingsKey, kTokenEndpointValue,
                                   REG_SZ, wide.c_str(),
                                   static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR)));
  }

  Outcome WithJson(const char* user, const char* scopes, const char* path) {
    ScopedBstr user_bstr = Bstr(user), scopes_bstr = Bstr(scopes), path_bstr = Bstr(path);
    BSTR out = kUntouched;
    HRESULT hr =
        account_->GetAccessTokenWithJson(user_bstr.Get(), scopes_bstr.Get(), path_bstr.Get(), &out);
    return Collect(hr, out);
  }
  Outcome WithP12(const char* user, const char* scopes, const char* account, const char* path,
                  const char* password) {
    ScopedBstr user_bstr = Bstr(user), scopes_bstr = Bstr(scopes), account_bstr = Bstr(account),
               path_bstr = Bstr(path), password_bstr = Bstr(password);
    BSTR out = kUntouched;
    HRESULT hr = account_->GetAccessToken(user_bstr.Get(), scopes_bstr.Get(), account_bstr.Get(),
                                          path_bstr.Get(), password_bstr.Get(), &out);
    return Collect(hr, out);
  }

  // The requests the endpoint received since the test began.
  std::vector<Json::Value> NewRequests() const {
    std::vector<Json::Value> all = endpoint_->Records();
    return std::vector<Json::Value>(all.begin() + static_cast<long>(seen_), all.end());
  }

  // Checks the one request the endpoint received since `seen_` and that the caller got its
  // answer character for character. The endpoint has verified the form, the signature with
  // the account's key, the audience against the URL posted to, the lifetime and the scope.
  void ExpectOneGrant(const Outcome& outcome, const std::string& url, const std::string& issuer,
                      const std::string& user) {
    std::vector<Json::Value> requests = NewRequests();
    ASSERT_EQ(1u, requests.size());
    const Json::Value& request = requests[0];
    EXPECT_EQ("ok", request["verdict"].asString()) << request.toStyledString();
    EXPECT_EQ(url, request["claims"]["aud"].asString());
    EXPECT_EQ(issuer, request["claims"]["iss"].asString());
    EXPECT_EQ(kScopes, request["claims"]["scope"].asString());
    if (user.empty()) {
      EXPECT_FALSE(request["claims"].isMember("sub")) << request.toStyledString();
    } else {
      EXPECT_EQ(user, request["claims"]["sub"].asString());
    }
    EXPECT_EQ("gzip", request["accept_encoding"].asString());
    EXPECT_EQ("Tovrel/" TOVREL_VERSION " (gzip)", request["user_agent"].asString());
    EXPECT_TRUE(outcome.written);
    EXPECT_EQ(request["answer"].asString(), outcome.answer);
  }

  static test_support::TempDir* folder_;
  static TokenEndpointFixture* endpoint_;
  ComPtr<IServiceAccount> account_;
  size_t seen_ = 0;
};
test_support::TempDir* AccessTokenTest::folder_ = nullptr;
TokenEndpointFixture* AccessTokenTest::endpoint_ = nullptr;

// The answers of the endpoint and the faults on the way to it, through the JSON-key operation.
TEST_F(AccessTokenTest, JsonKeyAnswersAndFaults) {
  enum Answer { kToken, kInvalidGrant, kOverloaded, kNone };
  struct Row {
    const char* name;
    std::string url;  // the endpoint setting
    const char* key_file;
    const char* user;
    HRESULT hr;
    Answer answer;
    int status;  // of the endpoint's refusal, reported; 0 for none
  };
  const std::string closed =
      "https://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/oauth2/v4/token";
  const Row rows[] = {
      {"token", endpoint_->Url(), "key.json", kUser, S_OK, kToken, 0},
      {"token gzip-encoded", endpoint_->Url("/gzip"), "key.json", kUser, S_OK, kToken, 0},
      {"token for the account itself", endpoint_->Url(), "key.json", "", S_OK, kToken, 0},
      {"invalid_grant", endpoint_->Url("/invalid-grant"), "key.json", kUser, S_OK, kInvalidGrant,
       400},
      {"overloaded", endpoint_->Url("/overloaded"), "key.json", kUser, S_OK, kOverloaded, 503},
      {"no listener", closed, "key.json", kUser, kCannotConnect, kNone, 0},
      {"missing key file", endpoint_->Url(), "missing.json", kUser, kFileNotFound, kNone, 0},
      {"endpoint not https", "http://oauth2.example.net/oauth2/v4/token", "key.json", kUser,
       E_INVALIDARG, kNone, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TraceLogCapture log;
    SetEndpoint(row.url);
    seen_ = endpoint_->Records().size();
    const std::string path = Path(row.key_file);
    Outcome outcome = WithJson(row.user, kScopes, path.c_str());
    const std::string text = log.Text();

    EXPECT_EQ(row.hr, outcome.hr);
    EXPECT_NE(std::string::npos,
              text.find("Getting an access token for " + std::string(row.user) + "..."));
    const std::string refusal = Report(
        "Getting the access token returned HTTP status " + std::to_string(row.status) +
            ". Details:",
        {"User email: " + std::string(row.user), "Auth URL: " + row.url,
         std::string("Scopes: ") + kScopes, std::string("Service account email: ") + kJsonAccount});
    const std::string failure = Report("Failed to retrieve access token. Details:",
                                       {"User email: " + std::string(row.user),
                                        std::string("Scopes: ") + kScopes, "JSON file: " + path});
    if (row.hr == S_OK) {
      ExpectOneGrant(outcome, row.url, kJsonAccount, row.user);
      const Json::Value request = NewRequests().empty() ? Json::Value() : NewRequests()[0];
      EXPECT_EQ(row.answer == kToken ? 200 : row.status, request["status"].asInt());
      if (row.answer == kToken) {
        EXPECT_NE(std::string::npos, outcome.answer.find("access_token"));
      }
      if (row.answer == kInvalidGrant) {
        EXPECT_NE(std::string::npos, outcome.answer.find("\"invalid_grant\""));
      }
      const std::string received = std::string("Received ") +
                                   (row.status >= 400 ? "failure response" : "access token") +
                                   " for " + row.user;
      EXPECT_NE(std::string::npos, text.find(received)) << text;
      EXPECT_EQ(std::string::npos, text.find("Failed to retrieve access token"));
      if (row.status >= 400) {
        EXPECT_NE(std::string::npos, text.find(refusal)) << text;
      } else {
        EXPECT_EQ(std::string::npos, text.find("Getting the access token returned"));
      }
    } else {
      EXPECT_FALSE(outcome.written);
      EXPECT_EQ(std::string::npos, text.find("Received failure response for"));
      EXPECT_EQ(std::string::npos, text.find("Received access token for"));
      // The account is named only when the key file was parsed.
      bool parsed = std::string(row.key_file) != "missing.json";
      const std::string account_line =
          std::string("\tService account email: ") + kJsonAccount + "\r\n";
      size_t at = text.find(failure);
      ASSERT_NE(std::string::npos, at) << text;
      EXPECT_EQ(parsed, text.compare(at + failure.size(), account_line.size(), account_line) == 0)
          << text;
      // A failure on the network says, last, where the request was going.
      const std::string url_line = "\tAuth URL: " + row.url + "\r\n";
      size_t after = at + failure.size() + (parsed ? account_line.size() : 0);
      EXPECT_EQ(row.hr == kCannotConnect, text.compare(after, url_line.size(), url_line) == 0)
          << text;
      EXPECT_TRUE(NewRequests().empty());
    }
    if (row.hr == E_INVALIDARG) {
      EXPECT_NE(std::string::npos, text.find("Refusing token endpoint \"" + row.url + "\""))
          << text;
    }
  }
}

// The PKCS#12 operation: the account is the caller's, the key the file's, whichever
// algorithms protect it. Nothing is sent unless the key was read.
TEST_F(AccessTokenTest, Pkcs12KeyFiles) {
  struct Row {
    const char* name;
    const char* file;
    const char* password;
    const char* user;
    HRESULT hr;
  };
  const Row rows[] = {
      {"legacy algorithms", "legacy.p12", kPassword, kUser, S_OK},
      {"current algorithms", "current.p12", kPassword, kUser, S_OK},
      {"for the account itself", "current.p12", kPassword, "", S_OK},
      {"empty password", "empty.p12", "", kUser, S_OK},
      {"wrong password", "current.p12", "p12-correct-horse", kUser, E_FAIL},
      {"empty password for a protected file", "legacy.p12", "", kUser, E_FAIL},
      {"null password", "current.p12", nullptr, kUser, E_INVALIDARG},
      {"missing file", "missing.p12", kPassword, kUser, E_FAIL},
      {"no private key", "no-key.p12", kPassword, kUser, E_INVALIDARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    seen_ = endpoint_->Records().size();
    Outcome outcome = WithP12(row.user, kScopes, kP12Account, Path(row.file).c_str(), row.password);
    EXPECT_EQ(row.hr, outcome.hr);
    if (row.hr == S_OK) {
      ExpectOneGrant(outcome, endpoint_->Url(), kP12Account, row.user);
      EXPECT_NE(std::string::npos, outcome.answer.find("\"access_token\""));
    } else {
      EXPECT_FALSE(outcome.written);
      EXPECT_TRUE(NewRequests().empty());
    }
  }
}

// A refusal by the endpoint is an answer: the PKCS#12 operation returns it with S_OK and the
// report, and, having no lines of its own, no "Received" line.
TEST_F(AccessTokenTest, Pkcs12RefusalIsReturnedAndReported) {
  TraceLogCapture log;
  SetEndpoint(endpoint_->Url("/invalid-grant"));
  Outcome outcome = WithP12(kUser, kScopes, kP12Account, Path("current.p12").c_str(), kPassword);
  ASSERT_EQ(S_OK, outcome.hr);
  ExpectOneGrant(outcome, endpoint_->Url("/invalid-grant"), kP12Account, kUser);
  EXPECT_NE(std::string::npos, outcome.answer.find("\"invalid_grant\""));
  const std::string text = log.Text();
  EXPECT_NE(std::string::npos,
            text.find(Report(
                "Getting the access token returned HTTP status 400. Details:",
                {std::string("User email: ") + kUser,
                 "Auth URL: " + endpoint_->Url("/invalid-grant"), std::string("Scopes: ") + kScopes,
                 std::string("Service account email: ") + kP12Account})))
      << text;
  EXPECT_EQ(std::string::npos, text.find("Received failure response for"));
  EXPECT_EQ(std::string::npos, text.find("Received access token for"));
  EXPECT_EQ(std::string::npos, text.find("Getting an access token for"));
}

// Null arguments are refused before anything is read or sent, and the out-parameter is left
// alone. The JSON operation still reports, printing a null argument as "(null)".
TEST_F(AccessTokenTest, NullArgumentsAreRefused) {
  const std::string key = Path("key.json");
  const std::string p12 = Path("current.p12");
  struct JsonRow {
    const char* user;
    const char* scopes;
    const char* path;
  } const json_rows[] = {
      {nullptr, kScopes, key.c_str()}, {kUser, nullptr, key.c_str()}, {kUser, kScopes, nullptr}};
  TraceLogCapture log;
  for (const JsonRow& row : json_rows) {
    Outcome outcome = WithJson(row.user, row.scopes, row.path);
    EXPECT_EQ(E_INVALIDARG, outcome.hr);
    EXPECT_FALSE(outcome.written);
  }
  ScopedBstr text = Bstr("x");
  EXPECT_EQ(E_INVALIDARG,
            account_->GetAccessTokenWithJson(text.Get(), text.Get(), text.Get(), nullptr));
  EXPECT_NE(std::string::npos, log.Text().find(Report("Failed to retrieve access token. Details:",
                                                      {std::string("User email: ") + kUser,
                                                       "Scopes: (null)", "JSON file: " + key})))
      << log.Text();

  struct P12Row {
    const char* user;
    const char* scopes;
    const char* account;
    const char* path;
  } const p12_rows[] = {{nullptr, kScopes, kP12Account, p12.c_str()},
                        {kUser, nullptr, kP12Account, p12.c_str()},
                        {kUser, kScopes, nullptr, p12.c_str()},
                        {kUser, kScopes, kP12Account, nullptr}};
  for (const P12Row& row : p12_rows) {
    Outcome outcome = WithP12(row.user, row.scopes, row.account, row.path, kPassword);
    EXPECT_EQ(E_INVALIDARG, outcome.hr);
    EXPECT_FALSE(outcome.written);
  }
  EXPECT_EQ(E_INVALIDARG, account_->GetAccessToken(text.Get(), text.Get(), text.Get(), text.Get(),
                                                   text.Get(), nullptr));
  EXPECT_TRUE(NewRequests().empty());
}

// Every request has a client of its own. Three overload answers in a row turn a client's
// overload protection on, and a client kept between requests would then refuse the fourth
// with ERROR_NETWORK_BUSY without sending it.
TEST_F(AccessTokenTest, EachRequestHasAFreshClient) {
  SetEndpoint(endpoint_->Url("/overloaded"));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Outcome outcome = WithJson(kUser, kScopes, Path("key.json").c_str());
    ASSERT_EQ(S_OK, outcome.hr);
    EXPECT_NE(std::string::npos, outcome.answer.find("\"unavailable\""));
  }
  std::vector<Json::Value> requests = NewRequests();
  ASSERT_EQ(4u, requests.size());
  for (const Json::Value& request : requests) EXPECT_EQ(503, request["status"].asInt());
}

// Through a real proxy on loopback: the request goes out through a CONNECT tunnel, and the
// grant that comes out of it is as good as a direct one.
TEST_F(AccessTokenTest, ThroughAProxy) {
  tovrel::test::TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start({.connect_ports = {static_cast<uint16_t>(endpoint_->port())}}))
      << proxy.error();
  setenv("https_proxy", ("http://" + proxy.address()).c_str(), 1);
  Outcome outcome = WithJson(kUser, kScopes, Path("key.json").c_str());
  ASSERT_EQ(S_OK, outcome.hr);
  ExpectOneGrant(outcome, endpoint_->Url(), kJsonAccount, kUser);
  bool tunnelled = false;
  for (const std::string& request : proxy.Requests()) {
    if (request == "CONNECT 127.0.0.1:" + std::to_string(endpoint_->port())) tunnelled = true;
  }
  EXPECT_TRUE(tunnelled) << proxy.ReadLog();
}

// With every category at every level, neither the assertion nor the access token nor the
// PKCS#12 password nor the key reaches the trace log or the debugger output; the answers are
// traced with their tokens masked.
TEST_F(AccessTokenTest, SecretsStayOutOfTheLog) {
  DebugOutputCapture debug;
  TraceLogCapture log;
  for (const char* prefix : {"", "/gzip", "/invalid-grant"}) {
    SetEndpoint(endpoint_->Url(prefix));
    EXPECT_EQ(S_OK, WithJson(kUser, kScopes, Path("key.json").c_str()).hr);
  }
  SetEndpoint(endpoint_->Url());
  Outcome p12 = WithP12(kUser, kScopes, kP12Account, Path("legacy.p12").c_str(), kPassword);
  ASSERT_EQ(S_OK, p12.hr);
  // A failure on the way reports too.
  EXPECT_EQ(
      E_FAIL,
      WithP12(kUser, kScopes, kP12Account, Path("legacy.p12").c_str(), "p12-wrong-password").hr);

  std::vector<Json::Value> requests = NewRequests();
  ASSERT_EQ(4u, requests.size());
  const std::string text = log.Text();
  const std::string debugger = debug.Text();
  ASSERT_NE(std::string::npos, text.find("HttpRequest output.")) << text;
  EXPECT_NE(std::string::npos, text.find("\"access_token\": \"<redacted, ")) << text;
  std::vector<std::string> secrets = {kPassword, "p12-wrong-password", "assertion=", "PRIVATE KEY"};
  for (const Json::Value& request : requests) {
    std::vector<std::string> segments = test_keys::SplitJwt(request["assertion"].asString());
    ASSERT_EQ(3u, segments.size());
    secrets.push_back(segments[1]);
    secrets.push_back(segments[2]);
  }
  const std::string token = endpoint_->Records()[seen_]["answer"].asString();
  size_t token_at = token.find("tok0.");
  ASSERT_NE(std::string::npos, token_at);
  secrets.push_back(token.substr(token_at, 40));
  for (const std::string& secret : secrets) {
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    EXPECT_EQ(std::string::npos, debugger.find(secret)) << secret;
  }
  for (const std::string& pem : {SharedRsaKey(0).pkcs8_pem, SharedRsaKey(1).pkcs8_pem}) {
    const std::string key_line = pem.substr(pem.find('\n') + 1, 64);
    EXPECT_EQ(std::string::npos, text.find(key_line));
  }
}

// ---- The endpoint setting -----------------------------------------------------------------

TEST(TokenEndpointUrl, OnlyTlsOrLoopbackIsAccepted) {
  struct Row {
    const char16_t* url;
    bool accepted;
  } const rows[] = {
      {u"https://oauth2.example.net/oauth2/v4/token", true},
      {u"HTTPS://oauth2.example.net:8443/oauth2/v4/token?x=1", true},
      {u"https://127.0.0.1/oauth2/v4/token", true},
      {u"http://127.0.0.1:8080/oauth2/v4/token", true},
      {u"http://127.255.0.1/oauth2/v4/token", true},
      {u"http://localhost:8080/oauth2/v4/token", true},
      {u"http://LocalHost/oauth2/v4/token", true},
      {u"http://[::1]:8080/oauth2/v4/token", true},
      {u"http://oauth2.example.net/oauth2/v4/token", false},
      {u"http://128.0.0.1/oauth2/v4/token", false},
      {u"http://10.0.0.1/oauth2/v4/token", false},
      {u"http://127.0.0.1.example.net/oauth2/v4/token", false},
      {u"http://localhost.example.net/oauth2/v4/token", false},
      {u"http://127.0.0.1@oauth2.example.net/oauth2/v4/token", false},  // the host is after "@"
      {u"http://127.1/oauth2/v4/token", false},
      {u"http://0127.0.0.1/oauth2/v4/token", false},
      {u"http://127.0.0.256/oauth2/v4/token", false},
      {u"http://127.0.0.1./oauth2/v4/token", false},
      {u"http://[::2]/oauth2/v4/token", false},
      {u"ftp://127.0.0.1/oauth2/v4/token", false},
      {u"oauth2.example.net/oauth2/v4/token", false},
      {u"https:///oauth2/v4/token", false},
      {u"", false},
      {nullptr, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.accepted, IsAcceptableTokenEndpointUrl(row.url)) << Narrow(row.url);
  }
}

TEST(TokenEndpointUrl, FromTheMachineSettingOrTheBuiltInOne) {
  struct Row {
    const char* name;
    DWORD type;  // REG_NONE: no value at all
    const char16_t* value;
    HRESULT hr;
    const char16_t* url;
  } const rows[] = {
      {"absent", REG_NONE, nullptr, S_OK, kDefaultTokenEndpointUrl},
      {"https", REG_SZ, u"https://oauth2.example.org/oauth2/v4/token", S_OK,
       u"https://oauth2.example.org/oauth2/v4/token"},
      {"loopback emulator", REG_SZ, u"http://127.0.0.1:9/oauth2/v4/token", S_OK,
       u"http://127.0.0.1:9/oauth2/v4/token"},
      {"plain http elsewhere", REG_SZ, u"http://oauth2.example.org/oauth2/v4/token", E_INVALIDARG,
       nullptr},
      {"empty", REG_SZ, u"", E_INVALIDARG, nullptr},
      {"not a string", REG_DWORD, nullptr, HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TraceLogCapture log;
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAuthSettingsKey);
    if (row.type == REG_SZ) {
      std::u16string text(row.value);
      test_support::SetRegistryValue(HKEY_LOCAL_MACHINE, kAuthSettingsKey, kTokenEndpointValue,
                                     REG_SZ, text.c_str(),
                                     static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
    } else if (row.type == REG_DWORD) {
      DWORD number = 443;
      test_support::SetRegistryValue(HKEY_LOCAL_MACHINE, kAuthSettingsKey, kTokenEndpointValue,
                                     REG_DWORD, &number, sizeof(number));
    }
    WCHAR* url = reinterpret_cast<WCHAR*>(1);
    EXPECT_EQ(row.hr, GetTokenEndpointUrl(&url));
    ScopedCoMem<WCHAR> held(url);
    if (row.url == nullptr) {
      EXPECT_EQ(nullptr, url);
    } else {
      EXPECT_EQ(std::u16string(row.url), std::u16string(url != nullptr ? url : u""));
    }
    EXPECT_EQ(row.hr == E_INVALIDARG, log.Contains("Refusing token endpoint")) << log.Text();
  }
  (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAuthSettingsKey);
  EXPECT_EQ(E_INVALIDARG, GetTokenEndpointUrl(nullptr));
}

}  // namespace
