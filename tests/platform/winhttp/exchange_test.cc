// Requests through the WinHTTP layer against a scripted server on loopback: what reaches the
// caller (status, raw headers, body bytes), what goes out, and how failures are reported.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/winhttp/winhttp_test_support.h"
#include "support/wide_text.h"

namespace {

using test_support::Narrow;
using winhttp_test::ChildServer;
using winhttp_test::Exchange;
using winhttp_test::Outcome;
using winhttp_test::Pattern;
using winhttp_test::Recorder;
using winhttp_test::RequestPlan;

class WinHttpExchangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ChildServer(winhttp_test::ScriptedServerCommand());
    ASSERT_GT(server_->port(), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int Port() { return server_->port(); }

  Recorder recorder_;
  static inline ChildServer* server_ = nullptr;
};

// Bodies reach the caller exactly as the server framed them: by length, in chunks (decoded),
// by closing; a length that disagrees with the body gives what the length allows or what
// came before the close; compressed bytes are not decoded.
TEST_F(WinHttpExchangeTest, BodiesArriveAsTheServerSentThem) {
  struct Case {
    const char16_t* path;
    std::string body;
  } cases[] = {
      {u"/fixed?size=0", ""},
      {u"/fixed?size=100000", Pattern(100000)},
      {u"/chunked?size=70001", Pattern(70001)},
      {u"/close?size=50000", Pattern(50000)},
      {u"/long", Pattern(10)},
      {u"/short", Pattern(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    RequestPlan plan;
    plan.path = c.path;
    Outcome out = Exchange(recorder_, Port(), plan);
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body.size(), c.body.size());
    EXPECT_TRUE(out.body == c.body);
  }
}

TEST_F(WinHttpExchangeTest, GzipBytesAreHandedOverUndecoded) {
  RequestPlan plan;
  plan.path = u"/gzip";
  Outcome out = Exchange(recorder_, Port(), plan);
  ASSERT_EQ(out.error, 0u);
  ASSERT_GE(out.body.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(out.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(out.body[1]), 0x8b);
  EXPECT_NE(out.headers.find(u"\r\nContent-Encoding: gzip\r\n"), std::u16string::npos);
}

// Only the final response's status line and header lines, each ended by CR LF, then an
// empty line; interim responses never show.
TEST_F(WinHttpExchangeTest, RawHeadersAreTheFinalResponsesOnly) {
  RequestPlan plan;
  plan.path = u"/interim";
  Outcome out = Exchange(recorder_, Port(), plan);
  ASSERT_EQ(out.error, 0u);
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, "final");
  EXPECT_EQ(out.headers.rfind(u"HTTP/1.1 200 OK\r\n", 0), 0u) << Narrow(out.headers);
  EXPECT_NE(out.headers.find(u"\r\nX-Final: yes\r\n"), std::u16string::npos);
  EXPECT_EQ(out.headers.find(u"Continue"), std::u16string::npos);
  EXPECT_EQ(out.headers.find(u"Link:"), std::u16string::npos);
  EXPECT_EQ(out.headers.substr(out.headers.size() - 4), u"\r\n\r\n");
  // Exactly one notification of available headers: the interim answers announce nothing.
  int available = 0;
  for (DWORD status : recorder_.StatusesOf(out.request)) {
    if (status == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) ++available;
  }
  EXPECT_EQ(available, 1);
}

TEST_F(WinHttpExchangeTest, RedirectsAreFollowedOnlyWhenNotDisabled) {
  RequestPlan plan;
  plan.path = u"/redirect";
  Outcome kept = Exchange(recorder_, Port(), plan);
  EXPECT_EQ(kept.status, 302u);
  EXPECT_EQ(kept.body, "moved");
  EXPECT_NE(kept.headers.find(u"\r\nLocation: /fixed?size=5\r\n"), std::u16string::npos);
  plan.disable_redirects = false;
  Outcome followed = Exchange(recorder_, Port(), plan);
  EXPECT_EQ(followed.status, 200u);
  EXPECT_EQ(followed.body, Pattern(5));
  EXPECT_EQ(followed.headers.find(u"302"), std::u16string::npos);
}

TEST_F(WinHttpExchangeTest, ErrorStatusesAreResponsesLikeAnyOther) {
  for (int code : {404, 503}) {
    RequestPlan plan;
    std::string digits = std::to_string(code);
    plan.path = u"/status?code=" + std::u16string(digits.begin(), digits.end());
    Outcome out = Exchange(recorder_, Port(), plan);
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.status, static_cast<DWORD>(code));
    EXPECT_EQ(out.body, "body");
  }
}

// What goes out: the caller's headers and what HTTP/1.1 requires, nothing of the layer's own
// (no Accept, no Expect: 100-continue even for a large body, no form content type).
TEST_F(WinHttpExchangeTest, OnlyTheCallersHeadersGoOut) {
  for (size_t body_size : {size_t{3}, size_t{2} * 1024 * 1024}) {
    SCOPED_TRACE(body_size);
    RequestPlan plan;
    plan.verb = u"POST";
    plan.path = u"/echo";
    plan.body = std::string(body_size, 'a');
    plan.headers =
        u"Accept-encoding: gzip\r\nUser-Agent: Tovrel/" TOVREL_VERSION " (gzip)\nX-Test: 1";
    Outcome out = Exchange(recorder_, Port(), plan);
    ASSERT_EQ(out.error, 0u);
    EXPECT_EQ(out.body.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << out.body;
    EXPECT_NE(out.body.find("\r\nAccept-encoding: gzip\r\n"), std::string::npos);
    EXPECT_NE(out.body.find("\r\nUser-Agent: Tovrel/" TOVREL_VERSION " (gzip)\r\n"),
              std::string::npos);
    EXPECT_NE(out.body.find("\r\nX-Test: 1\r\n"), std::string::npos);
    EXPECT_NE(out.body.find("Content-Length: " + std::to_string(body_size) + "\r\n"),
              std::string::npos);
    EXPECT_NE(out.body.find("body-length: " + std::to_string(body_size) + "\r\n"),
              std::string::npos);
    for (const char* absent : {"\r\nAccept:", "Expect", "Content-Type", "Cookie"}) {
      EXPECT_EQ(out.body.find(absent), std::string::npos) << absent;
    }
  }
}

// Failures arrive as a request error naming the step that failed and the WinHTTP error.
TEST_F(WinHttpExchangeTest, BrokenExchangesFailWithWinHttpErrors) {
  // A port nobody listens on: bound and closed again, so the number is free on loopback.
  int dead_port = 0;
  {
    ChildServer probe({test_support::Python(), "-c",
                       "import socket;s=socket.socket();s.bind(('127.0.0.1',0));"
                       "print('PORT',s.getsockname()[1],flush=True)"});
    dead_port = probe.port();
  }
  struct Case {
    const char16_t* path;
    int port;
    DWORD error;
    DWORD_PTR api;
  } cases[] = {
      {u"/fixed?size=1", dead_port, ERROR_WINHTTP_CANNOT_CONNECT, API_SEND_REQUEST},
      {u"/reset-headers", 0, ERROR_WINHTTP_CONNECTION_ERROR, API_RECEIVE_RESPONSE},
      {u"/reset-body", 0, ERROR_WINHTTP_CONNECTION_ERROR, API_READ_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    RequestPlan plan;
    plan.path = c.path;
    Outcome out = Exchange(recorder_, c.port != 0 ? c.port : Port(), plan);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.failed_api, c.api);
    EXPECT_LE(out.body.size(), 1000u);
  }
}

}  // namespace
