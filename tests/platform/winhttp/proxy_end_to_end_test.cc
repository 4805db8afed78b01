// Requests through a real proxy on loopback (tinyproxy): https through a CONNECT tunnel,
// plain http in absolute form, the bypass list, credentials the user's settings carry for
// the proxy, a proxy that still wants credentials, and a proxy that is not there.
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "platform/winhttp/winhttp_test_support.h"
#include "support/tinyproxy_fixture.h"
#include "support/wide_text.h"
#include "winhttp/proxy_config.h"

namespace {

using tovrel::test::TinyproxyFixture;
using winhttp_test::ChildServer;
using winhttp_test::Exchange;
using winhttp_test::Outcome;
using winhttp_test::Pattern;
using winhttp_test::Recorder;
using winhttp_test::RequestPlan;

using test_support::Wide;

bool Carried(const TinyproxyFixture& proxy, const std::string& request) {
  std::vector<std::string> requests = proxy.Requests();
  return std::find(requests.begin(), requests.end(), request) != requests.end();
}

class WinHttpProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(pki_.Make());
    http_ = new ChildServer(winhttp_test::ScriptedServerCommand());
    https_ = new ChildServer(pki_.HttpsServerCommand("good"));
    ASSERT_GT(http_->port(), 0);
    ASSERT_GT(https_->port(), 0);
  }
  static void TearDownTestSuite() {
    delete http_;
    delete https_;
    http_ = https_ = nullptr;
    pki_.Drop();
  }

  Recorder recorder_;
  static inline winhttp_test::TestPki pki_;
  static inline ChildServer* http_ = nullptr;
  static inline ChildServer* https_ = nullptr;
};

TEST_F(WinHttpProxyTest, HttpsGoesThroughAConnectTunnel) {
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start({.connect_ports = {static_cast<uint16_t>(https_->port())}}))
      << proxy.error();
  RequestPlan plan;
  plan.secure = true;
  plan.path = u"/fixed?size=3000";
  plan.proxy = Wide(proxy.address());
  Outcome out = Exchange(recorder_, https_->port(), plan);
  EXPECT_EQ(out.error, 0u);
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, Pattern(3000));
  // The proxy's "200 Connection established" is not the response.
  EXPECT_EQ(out.headers.find(u"established"), std::u16string::npos);
  EXPECT_TRUE(Carried(proxy, "CONNECT 127.0.0.1:" + std::to_string(https_->port())));
}

TEST_F(WinHttpProxyTest, PlainHttpGoesInAbsoluteForm) {
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  RequestPlan plan;
  plan.path = u"/fixed?size=5";
  // The entry for the request's scheme wins over the plain one (a dead port).
  plan.proxy = u"127.0.0.1:1 http=" + Wide(proxy.address());
  Outcome out = Exchange(recorder_, http_->port(), plan);
  EXPECT_EQ(out.error, 0u);
  EXPECT_EQ(out.body, Pattern(5));
  EXPECT_TRUE(
      Carried(proxy, "GET http://127.0.0.1:" + std::to_string(http_->port()) + "/fixed?size=5"));
}

TEST_F(WinHttpProxyTest, BypassedHostsGoDirect) {
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  struct Case {
    const char16_t* host;
    const char16_t* bypass;
    bool direct;
  } cases[] = {
      {u"127.0.0.1", u"example.com;127.0.0.*", true},
      {u"localhost", u"<local>", true},
      {u"LOCALHOST", u"localhost", true},
      {u"127.0.0.1", u"<local>", false},  // an address is not a local name
      {u"127.0.0.1", u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test_support::Narrow(c.host) + " / " + test_support::Narrow(c.bypass));
    size_t carried_before = proxy.Requests().size();
    RequestPlan plan;
    plan.host = c.host;
    plan.path = u"/fixed?size=7";
    plan.proxy = Wide(proxy.address());
    plan.bypass = c.bypass;
    Outcome out = Exchange(recorder_, http_->port(), plan);
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.body, Pattern(7));
    EXPECT_EQ(proxy.Requests().size() == carried_before, c.direct);
  }
}

// Credentials in the user's proxy settings are used toward the proxy that asks for them and
// never show in the settings handed out; without them the proxy's 407 is the response.
TEST_F(WinHttpProxyTest, ProxyCredentialsComeFromTheUsersSettings) {
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start({.connect_ports = {static_cast<uint16_t>(https_->port())},
                           .user = "alice",
                           .password = "s3cret"}))
      << proxy.error();
  setenv("http_proxy", ("http://alice:s3cret@" + proxy.address()).c_str(), 1);
  setenv("https_proxy", ("http://alice:s3cret@" + proxy.address()).c_str(), 1);
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
  ASSERT_NE(config.lpszProxy, nullptr);
  std::u16string list = config.lpszProxy;
  EXPECT_EQ(list.find(u"s3cret"), std::u16string::npos);
  EXPECT_EQ(list.find(u"alice"), std::u16string::npos);
  GlobalFree(config.lpszProxy);
  GlobalFree(config.lpszProxyBypass);
  GlobalFree(config.lpszAutoConfigUrl);

  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    RequestPlan plan;
    plan.secure = secure;
    plan.path = u"/fixed?size=9";
    plan.proxy = list;
    Outcome out = Exchange(recorder_, secure ? https_->port() : http_->port(), plan);
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, Pattern(9));
  }
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  winhttp_internal::StoreProxyCredentials({});

  // Without credentials: the proxy's demand is handed back as the status, for a plain request
  // and for a tunnel alike.
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https without credentials" : "http without credentials");
    RequestPlan plan;
    plan.secure = secure;
    plan.proxy = Wide(proxy.address());
    Outcome out = Exchange(recorder_, secure ? https_->port() : http_->port(), plan);
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.status, 407u);
    EXPECT_NE(out.headers.find(u"Proxy-Authenticate: Basic"), std::u16string::npos);
  }
}

TEST_F(WinHttpProxyTest, ADeadProxyCannotBeConnected) {
  int dead_port = 0;
  {
    ChildServer probe({test_support::Python(), "-c",
                       "import socket;s=socket.socket();s.bind(('127.0.0.1',0));"
                       "print('PORT',s.getsockname()[1],flush=True)"});
    dead_port = probe.port();
  }
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    RequestPlan plan;
    plan.secure = secure;
    plan.proxy = u"127.0.0.1:" + Wide(std::to_string(dead_port));
    Outcome out = Exchange(recorder_, secure ? https_->port() : http_->port(), plan);
    EXPECT_EQ(out.error, ERROR_WINHTTP_CANNOT_CONNECT);
    EXPECT_EQ(out.failed_api, API_SEND_REQUEST);
  }
}

}  // namespace
