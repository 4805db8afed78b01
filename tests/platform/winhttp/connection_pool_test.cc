// Connections kept between requests: every exchange makes and closes its own session,
// connection and request handles (the worker even stops in between), and the server still
// sees one connection for them, as long as it stays fresh, keeps it open and serves the same
// route; a caller that turns keep-alive off gets a connection of its own.
#include "winhttp/connection_pool.h"

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/winhttp/winhttp_test_support.h"
#include "support/wide_text.h"

namespace {

using winhttp_test::ChildServer;
using winhttp_test::Exchange;
using winhttp_test::Outcome;
using winhttp_test::Recorder;
using winhttp_test::RequestPlan;

class WinHttpConnectionPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(pki_.Make()); }
  static void TearDownTestSuite() { pki_.Drop(); }
  void TearDown() override { winhttp_internal::SetPooledConnectionMaxIdle(0); }

  static std::unique_ptr<ChildServer> Server(bool secure) {
    return std::make_unique<ChildServer>(secure ? pki_.HttpsServerCommand("good")
                                                : winhttp_test::ScriptedServerCommand());
  }

  // The server's number for the connection that carried one exchange of `plan` (whose path
  // is one of the server's /connection answers).
  int ConnectionOf(int port, RequestPlan plan) {
    if (plan.path.rfind(u"/connection", 0) != 0) plan.path = u"/connection";
    Outcome out = Exchange(recorder_, port, plan);
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.status, 200u);
    return atoi(out.body.c_str());
  }

  Recorder recorder_;
  static inline winhttp_test::TestPki pki_;
};

TEST_F(WinHttpConnectionPoolTest, SequentialExchangesShareOneConnectionUnlessKeepAliveIsOff) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    auto server = Server(secure);
    RequestPlan plan;
    plan.secure = secure;
    int first = ConnectionOf(server->port(), plan);
    ASSERT_GT(first, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ConnectionOf(server->port(), plan), first);
    RequestPlan fresh = plan;
    fresh.keep_alive = false;
    int own = ConnectionOf(server->port(), fresh);
    EXPECT_NE(own, first);
    EXPECT_NE(ConnectionOf(server->port(), fresh), own);
    // The pooled connection was left alone.
    EXPECT_EQ(ConnectionOf(server->port(), plan), first);
  }
}

TEST_F(WinHttpConnectionPoolTest, AnIdleOrClosedConnectionIsReplacedWithoutAFailure) {
  auto server = Server(true);
  RequestPlan plan;
  plan.secure = true;
  winhttp_internal::SetPooledConnectionMaxIdle(1);
  int first = ConnectionOf(server->port(), plan);
  EXPECT_EQ(ConnectionOf(server->port(), plan), first);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  int after_idle = ConnectionOf(server->port(), plan);
  EXPECT_NE(after_idle, first);
  // The server closes the connection after answering, without a "Connection: close": the
  // next request finds it gone and goes on a new one.
  RequestPlan closing = plan;
  closing.path = u"/connection-close";
  EXPECT_EQ(ConnectionOf(server->port(), closing), after_idle);
  int replaced = ConnectionOf(server->port(), plan);
  EXPECT_NE(replaced, after_idle);
  EXPECT_EQ(ConnectionOf(server->port(), plan), replaced);
}

TEST_F(WinHttpConnectionPoolTest, ProxiedAndDirectRoutesNeverShareAConnection) {
  // The scripted server answers absolute-form requests too, so it is its own plain proxy.
  auto server = Server(false);
  RequestPlan direct;
  RequestPlan proxied;
  proxied.proxy = u"127.0.0.1:" + test_support::Wide(std::to_string(server->port()));
  int direct_connection = ConnectionOf(server->port(), direct);
  int proxied_connection = ConnectionOf(server->port(), proxied);
  EXPECT_NE(proxied_connection, direct_connection);
  EXPECT_EQ(ConnectionOf(server->port(), proxied), proxied_connection);
  EXPECT_EQ(ConnectionOf(server->port(), direct), direct_connection);
}

}  // namespace
