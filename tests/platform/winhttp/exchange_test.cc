// Requests through the WinHTTP layer against a scripted server on loopback: what reaches the
// caller (status, raw headers, body bytes), what goes out, and how failures are reported.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/winhttp/winhttp_test_support.h"

namespace {

using winhttp_test::ChildServer;
using winhttp_test::Notification;
using winhttp_test::Recorder;

constexpr DWORD_PTR kContext = 0x5eed;

struct Outcome {
  DWORD status = 0;
  std::u16string headers;
  std::string body;
  DWORD error = 0;           // of the request error, 0 when none
  DWORD_PTR failed_api = 0;  // its WINHTTP_ASYNC_RESULT::dwResult
  DWORD secure_flags = 0;
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
};

struct RequestSpec {
  std::u16string verb = u"GET";
  std::u16string path = u"/fixed?size=10";
  std::string body;
  std::u16string headers;  // added with WinHttpAddRequestHeaders when not empty
  bool disable_redirects = true;
  bool secure = false;
  bool revocation = false;
  std::u16string host = u"127.0.0.1";
};

std::string Pattern(size_t size, size_t offset = 0) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i + offset) % 251);
  return out;
}

std::string Narrow(const std::u16string& wide) { return std::string(wide.begin(), wide.end()); }

// One exchange as the HTTP client makes it: session, connect, request, send, receive,
// headers, reads of 32 KiB until the end; then every handle closed and its closing seen.
Outcome Exchange(Recorder& recorder, int port, const RequestSpec& spec) {
  Outcome out;
  out.session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  EXPECT_NE(out.session, nullptr);
  EXPECT_EQ(WinHttpSetStatusCallback(out.session, &Recorder::Callback,
                                     WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0),
            nullptr);
  DWORD_PTR context = kContext;
  EXPECT_TRUE(
      WinHttpSetOption(out.session, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)));
  EXPECT_TRUE(WinHttpSetTimeouts(out.session, 20000, 20000, 0, 0));
  out.connect = WinHttpConnect(out.session, spec.host.c_str(), static_cast<INTERNET_PORT>(port), 0);
  EXPECT_NE(out.connect, nullptr);
  out.request = WinHttpOpenRequest(out.connect, spec.verb.c_str(), spec.path.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   spec.secure ? WINHTTP_FLAG_SECURE : 0);
  EXPECT_NE(out.request, nullptr);
  DWORD feature = WINHTTP_DISABLE_REDIRECTS;
  if (spec.disable_redirects) {
    EXPECT_TRUE(
        WinHttpSetOption(out.request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature)));
  }
  feature = WINHTTP_ENABLE_SSL_REVOCATION;
  if (spec.revocation) {
    EXPECT_TRUE(
        WinHttpSetOption(out.request, WINHTTP_OPTION_ENABLE_FEATURE, &feature, sizeof(feature)));
  }
  if (!spec.headers.empty()) {
    EXPECT_TRUE(WinHttpAddRequestHeaders(out.request, spec.headers.c_str(), static_cast<DWORD>(-1),
                                         WINHTTP_ADDREQ_FLAG_ADD));
  }
  auto record_error = [&](int at) {
    Notification n = recorder.At(at);
    if (n.status != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return false;
    out.error = n.result.dwError;
    out.failed_api = n.result.dwResult;
    for (const Notification& seen : recorder.Seen()) {
      if (seen.status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) out.secure_flags = seen.value;
    }
    return true;
  };
  size_t from = recorder.Count();
  EXPECT_TRUE(WinHttpSendRequest(out.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                 spec.body.empty() ? nullptr : const_cast<char*>(spec.body.data()),
                                 static_cast<DWORD>(spec.body.size()),
                                 static_cast<DWORD>(spec.body.size()), kContext));
  int at = recorder.WaitForStep(out.request, from);
  EXPECT_GE(at, 0);
  if (at >= 0 && !record_error(at)) {
    from = recorder.Count();
    EXPECT_TRUE(WinHttpReceiveResponse(out.request, nullptr));
    at = recorder.WaitForStep(out.request, from);
    EXPECT_GE(at, 0);
    if (at >= 0 && !record_error(at)) {
      DWORD size = sizeof(out.status);
      EXPECT_TRUE(WinHttpQueryHeaders(
          out.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &out.status, &size, WINHTTP_NO_HEADER_INDEX));
      DWORD bytes = 0;
      EXPECT_FALSE(WinHttpQueryHeaders(out.request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                       WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                                       WINHTTP_NO_HEADER_INDEX));
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      std::u16string headers(bytes / 2, u'\0');
      DWORD got = bytes;
      EXPECT_TRUE(WinHttpQueryHeaders(out.request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                                      WINHTTP_HEADER_NAME_BY_INDEX, headers.data(), &got,
                                      WINHTTP_NO_HEADER_INDEX));
      EXPECT_EQ(got, bytes - 2);  // without the terminating zero
      out.headers = headers.substr(0, got / 2);
      std::string chunk(32768, '\0');
      for (;;) {
        from = recorder.Count();
        EXPECT_TRUE(WinHttpReadData(out.request, chunk.data(), 32768, nullptr));
        at = recorder.WaitForStep(out.request, from);
        if (at < 0) break;
        if (record_error(at)) break;
        Notification n = recorder.At(at);
        EXPECT_EQ(n.status, WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
        if (n.length == 0) break;
        out.body.append(chunk.data(), n.length);
      }
    }
  }
  EXPECT_TRUE(WinHttpCloseHandle(out.request));
  EXPECT_TRUE(WinHttpCloseHandle(out.connect));
  EXPECT_TRUE(WinHttpCloseHandle(out.session));
  EXPECT_GE(recorder.WaitFor(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, out.session), 0);
  return out;
}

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
    RequestSpec spec;
    spec.path = c.path;
    Outcome out = Exchange(recorder_, Port(), spec);
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body.size(), c.body.size());
    EXPECT_TRUE(out.body == c.body);
  }
}

TEST_F(WinHttpExchangeTest, GzipBytesAreHandedOverUndecoded) {
  RequestSpec spec;
  spec.path = u"/gzip";
  Outcome out = Exchange(recorder_, Port(), spec);
  ASSERT_EQ(out.error, 0u);
  ASSERT_GE(out.body.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(out.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(out.body[1]), 0x8b);
  EXPECT_NE(out.headers.find(u"\r\nContent-Encoding: gzip\r\n"), std::u16string::npos);
}

// Only the final response's status line and header lines, each ended by CR LF, then an
// empty line; interim responses never show.
TEST_F(WinHttpExchangeTest, RawHeadersAreTheFinalResponsesOnly) {
  RequestSpec spec;
  spec.path = u"/interim";
  Outcome out = Exchange(recorder_, Port(), spec);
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
  RequestSpec spec;
  spec.path = u"/redirect";
  Outcome kept = Exchange(recorder_, Port(), spec);
  EXPECT_EQ(kept.status, 302u);
  EXPECT_EQ(kept.body, "moved");
  EXPECT_NE(kept.headers.find(u"\r\nLocation: /fixed?size=5\r\n"), std::u16string::npos);
  spec.disable_redirects = false;
  Outcome followed = Exchange(recorder_, Port(), spec);
  EXPECT_EQ(followed.status, 200u);
  EXPECT_EQ(followed.body, Pattern(5));
  EXPECT_EQ(followed.headers.find(u"302"), std::u16string::npos);
}

TEST_F(WinHttpExchangeTest, ErrorStatusesAreResponsesLikeAnyOther) {
  for (int code : {404, 503}) {
    RequestSpec spec;
    spec.path =
        u"/status?code=" + std::u16string(std::to_string(code).begin(), std::to_string(code).end());
    Outcome out = Exchange(recorder_, Port(), spec);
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
    RequestSpec spec;
    spec.verb = u"POST";
    spec.path = u"/echo";
    spec.body = std::string(body_size, 'a');
    spec.headers = u"Accept-encoding: gzip\r\nUser-Agent: Tovrel/1.3.0.0 (gzip)\nX-Test: 1";
    Outcome out = Exchange(recorder_, Port(), spec);
    ASSERT_EQ(out.error, 0u);
    EXPECT_EQ(out.body.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << out.body;
    EXPECT_NE(out.body.find("\r\nAccept-encoding: gzip\r\n"), std::string::npos);
    EXPECT_NE(out.body.find("\r\nUser-Agent: Tovrel/1.3.0.0 (gzip)\r\n"), std::string::npos);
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
    ChildServer probe({"python3", "-c",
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
    RequestSpec spec;
    spec.path = c.path;
    Outcome out = Exchange(recorder_, c.port != 0 ? c.port : Port(), spec);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.failed_api, c.api);
    EXPECT_LE(out.body.size(), 1000u);
  }
}

}  // namespace
