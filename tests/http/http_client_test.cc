// The HTTP client through the real platform layer, against a scripted server and tinyproxy on
// loopback.
#include "http/http_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/holders.h"
#include "core/stream_helpers.h"
#include "http/network_config.h"
#include "http/quarry_config.h"
#include "support/port_server.h"
#include "support/tinyproxy_fixture.h"
#include "support/trace_log_capture.h"
#include "support/wide_text.h"

extern char** environ;

// The client's inner state and steps, for the tests of the callback, the waits and closing.
class WinHttpTestAccess {
 public:
  // Hands a status to the client's callback handler the way the platform would, so a test can
  // drive the async state without a network.
  static HRESULT HandleCallback(WinHttp& client, DWORD status, LPVOID information, DWORD length) {
    return client.HandleCallback(status, information, length);
  }
  static HRESULT Wait(WinHttp& client, int32_t timeout_ms, HRESULT* async_error) {
    return client.WaitForAsyncEvent(timeout_ms, u"TestStep", async_error);
  }
  static HRESULT CloseHandleAndWait(WinHttp& client, HINTERNET* handle) {
    return client.CloseHandleAndWait(handle);
  }
  static HRESULT CloseHttpSession(WinHttp& client) { return client.CloseHttpSession(); }
  // Takes the client's lock_ while counting, because the last test polls this count while closing
  // notifications may still be arriving.
  static uint32_t TrackedCount(WinHttp& client) {
    std::lock_guard<std::mutex> hold(client.lock_);
    return client.tracked_handles_.count();
  }
  static uint32_t State(WinHttp& client) { return client.async_state_; }
  static HRESULT Error(WinHttp& client) { return client.async_error_; }
  // Gives a client that has made no request an auto-reset event that starts unsignaled. Each
  // signal from a callback therefore satisfies exactly one wait, which the callback test depends
  // on.
  static void MakeEvent(WinHttp& client) {
    client.async_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  static HINTERNET Session(WinHttp& client) { return client.session_; }
};

namespace {

constexpr HRESULT kInvalidServerResponse = HRESULT_FROM_WIN32(12152);
constexpr HRESULT kTimeout = HRESULT_FROM_WIN32(12002);
constexpr WCHAR kOtherKey[] = u"Software\\Corvane\\Tessel\\Other";

using test_support::Narrow;
using test_support::Wide;

// The scripted server as a child process, stopped by its id.
class TestServer {
 public:
  TestServer() {
    // The server script is run as a child process, and its port comes back through port_. SetUp
    // asserts that this port is positive before any test uses it.
    pid_ = test_support::SpawnPortServer(
        {test_support::Python(),
         std::string(TOVREL_SOURCE_DIR) + "/tests/support/http_client_test_server.py"},
        &port_);
  }
  ~TestServer() {
    // SIGKILL stops the child and waitpid reaps it, so no zombie process is left behind once the
    // fixture ends.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::u16string Url(const std::string& path) const {
    return Wide("http://127.0.0.1:" + std::to_string(port_) + path);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// hr starts as E_FAIL, so a request that never set it never reads as success.
struct Response {
  HRESULT hr = E_FAIL;
  DWORD status = 0;
  std::string headers;
  std::string body;
  bool overloaded = false;
};

// An empty body sends no request stream at all. If the client returns no response stream, body
// stays empty, and the failure cases rely on that.
Response Execute(WinHttp& client, const std::u16string& url, const WCHAR* verb = kHttpVerbGet,
                 const WCHAR* extra_headers = nullptr, const std::string& body = {}) {
  Response response;
  ComPtr<IStream> request_body;
  if (!body.empty()) {
    EXPECT_EQ(CreateStreamOnBuffer(body.data(), body.size(), request_body.Receive()), S_OK);
  }
  ScopedCoMem<WCHAR> headers;
  ComPtr<IStream> stream;
  response.hr = client.ExecuteHttpRequestIStreamResponse(
      verb, url.c_str(), extra_headers, request_body.Get(), true, &response.status,
      headers.Receive(), stream.Receive(), &response.overloaded);
  response.headers = Narrow(headers.Get());
  if (stream) {
    ScopedArray<BYTE> bytes;
    uint32_t size = 0;
    EXPECT_EQ(ReadStreamToBuffer(stream.Get(), false, bytes.Receive(), &size), S_OK);
    response.body.assign(reinterpret_cast<const char*>(bytes.Get()), size);
  }
  return response;
}

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  // The bytes repeat with a period of 251, which divides none of the power-of-two buffer sizes, so
  // a chunk that is lost, repeated or placed at the wrong offset changes the comparison.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
  return data;
}

// Values go under kOtherKey, which SetUp and TearDown delete, so a setting lasts for one test
// only.
void SetSetting(const WCHAR* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kOtherKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // The search resumes one character past each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A new process as far as the client's process-wide state goes: no configuration list, no
// loaded settings, no proxy in the environment.
class HttpClientTest : public ::testing::Test {
 protected:
  // Both spellings of each proxy variable are cleared, and then the settings key, the loaded
  // settings and the configuration list are reset, so every test starts like a new process.
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    (void)RegDeleteTreeW(HKEY_CURRENT_USER, kOtherKey);
    QuarryConfig::ResetForTesting();
    ResetNetworkConfig();
    ASSERT_GT(server_.port(), 0);
  }
  void TearDown() override {
    ResetNetworkConfig();
    (void)RegDeleteTreeW(HKEY_CURRENT_USER, kOtherKey);
    QuarryConfig::ResetForTesting();
    // http_proxy is cleared again here because the tinyproxy tests set it during their run.
    unsetenv("http_proxy");
  }
  static void ResetNetworkConfig() {
    std::lock_guard<std::mutex> hold(NetworkConfig::lock());
    NetworkConfig::Clear();
  }

  // As a member, the server is spawned before SetUp runs, so each test gets a new server process.
  TestServer server_;
};

// Each client makes its own session, yet the server sees one connection for a run of them,
// unless the user's "ConnectionReuse" is 0.
TEST_F(HttpClientTest, SequentialClientsShareAConnectionUnlessReuseIsOff) {
  // Each call builds and destroys its own client, and the /connection body names the server-side
  // connection that served it.
  auto connection_of_a_new_client = [&] {
    WinHttp client;
    Response response = Execute(client, server_.Url("/connection"));
    EXPECT_EQ(response.hr, S_OK);
    return response.body;
  };
  std::string first = connection_of_a_new_client();
  ASSERT_FALSE(first.empty());
  // Four clients in a row report the same connection as the first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connection_of_a_new_client(), first);

  // The value is written after earlier clients have already run, with no settings reset, so the
  // test also requires that a new client picks it up. With reuse off, each client differs from the
  // first and from the one before it.
  DWORD off = 0;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kOtherKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"ConnectionReuse", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&off), sizeof(off)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  std::string own = connection_of_a_new_client();
  EXPECT_NE(own, first);
  EXPECT_NE(connection_of_a_new_client(), own);
}

TEST_F(HttpClientTest, StatusesOverloadSignalsAndTheExchangeTraceLevel) {
  struct Case {
    const char* path;
    DWORD status;
    bool overloaded;
    const char* level;  // of the "HttpRequest output." line
  } cases[] = {
      {"/status?code=200", 200, false, " V:Network "},
      {"/status?code=400", 400, false, " E:Network "},
      {"/status?code=404", 404, false, " E:Network "},
      {"/status?code=409", 409, false, " I:Network "},
      {"/status?code=429", 429, true, " E:Network "},
      {"/status?code=500", 500, true, " E:Network "},
      {"/status?code=502", 502, false, " E:Network "},
      {"/status?code=502&server=Brant/1.2", 502, true, " E:Network "},
      {"/status?code=502&server=brant/1.2", 502, false, " E:Network "},
      {"/status?code=503", 503, true, " E:Network "},
      {"/status?code=302", 302, false, " V:Network "},  // not followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new capture for each case means that exactly one exchange line belongs to that case.
    TraceLogCapture log;
    WinHttp client;
    Response response = Execute(client, server_.Url(c.path));
    ASSERT_EQ(response.hr, S_OK);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.overloaded, c.overloaded);
    EXPECT_EQ(response.body, "status " + std::to_string(c.status));
    // The returned header text must begin with the status line itself.
    EXPECT_EQ(response.headers.rfind("HTTP/1.", 0), 0u) << response.headers;
    std::vector<std::string> lines = log.LinesWith("HttpRequest output.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.level), std::string::npos) << lines[0];
  }
}

// A body with trailing bytes after the member still inflates, while a truncated body or one in a
// zlib wrapper fails. Such a failure returns status 0 and an empty body, not the raw bytes.
TEST_F(HttpClientTest, GzipBodies) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "hello, gzip ";
  struct Case {
    const char* kind;
    HRESULT hr;
    bool inflated;
  } cases[] = {
      {"good", S_OK, true},
      {"trailing", S_OK, true},
      {"truncated", kInvalidServerResponse, false},
      {"zlib", kInvalidServerResponse, false},
      {"lower", S_OK, true},  // header names have no case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    WinHttp client;
    Response response = Execute(client, server_.Url(std::string("/gzip?kind=") + c.kind));
    EXPECT_EQ(response.hr, c.hr);
    if (c.inflated) {
      EXPECT_EQ(response.body, text);
    }
    if (c.hr == S_OK && !c.inflated) {
      EXPECT_EQ(response.body.compare(0, 2, "\x1f\x8b"), 0);
    }
    // On failure the status and body are dropped, even though the server did answer.
    if (FAILED(c.hr)) {
      EXPECT_EQ(response.status, 0u);
      EXPECT_TRUE(response.body.empty());
    }
  }
}

TEST_F(HttpClientTest, ContentLengthRules) {
  struct Case {
    const char* path;
    HRESULT hr;
    size_t size;
  } cases[] = {
      {"/body?size=100", S_OK, 100},  // fills the first buffer but its extra byte
      {"/body?size=32768", S_OK, 32768},
      {"/chunked?size=65537", S_OK, 65537},  // no length: 32768, 65536, 131072
      {"/chunked?size=32768", S_OK, 32768},
      {"/body?size=0", S_OK, 0},
      {"/body?size=10&length=0", S_OK, 10},  // a length of 0 is no length
      {"/body?size=10&length=20", kInvalidServerResponse, 0},
      {"/body?size=30&length=20", kInvalidServerResponse, 0},
  };
  // Both failing cases announce a length of 20, one sending 10 bytes and the other 30, so the same
  // trace message fits both a short body and a long one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TraceLogCapture log(0x02);
    WinHttp client;
    Response response = Execute(client, server_.Url(c.path));
    EXPECT_EQ(response.hr, c.hr);
    if (c.hr == S_OK) {
      EXPECT_TRUE(response.body == Pattern(c.size)) << response.body.size();
    }
    if (FAILED(c.hr)) {
      // This holds for both failing cases, short and long alike.
      EXPECT_TRUE(log.Contains("Content-length is 20 but read")) << log.Text();
      // Still traced: the exchange at the error level.
      EXPECT_EQ(log.LinesWith("HttpRequest output.").size(), 1u);
    }
  }
}

// The body bound (MaxResponseBodyBytes): a body exactly at it is whole, one byte more fails
// whether announced, chunked or inflated, and a length over it is refused before reading.
TEST_F(HttpClientTest, ResponseBodiesAreBoundedByTheSetting) {
  constexpr HRESULT kTooLarge = HRESULT_FROM_WIN32(4336);
  // The server's gzip text is 12 bytes times 100, which is 1200 bytes. The assertion below keeps
  // it over the bound, so the gzip case tests the inflated size and not the roughly 60 bytes on
  // the wire.
  const size_t gzip_text = std::string("hello, gzip ").size() * 100;
  SetSetting(u"MaxResponseBodyBytes", 1000);
  struct Case {
    std::string path;
    HRESULT hr;
    const char* traced;
  } cases[] = {
      {"/body?size=1000", S_OK, nullptr},
      {"/chunked?size=1000", S_OK, nullptr},
      {"/body?size=1001", kTooLarge, "Content-Length 1001 is over the limit of 1000 bytes"},
      {"/body?size=1001&length=0", kTooLarge, "more than the limit of 1000 bytes"},
      {"/chunked?size=5000", kTooLarge, "more than the limit of 1000 bytes"},
      // About 60 bytes compressed, 1200 inflated.
      {"/gzip?kind=good", kTooLarge, "inflates to more than the limit of 1000 bytes"},
  };
  ASSERT_GT(gzip_text, 1000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TraceLogCapture log(0x02);
    WinHttp client;
    Response response = Execute(client, server_.Url(c.path));
    EXPECT_EQ(response.hr, c.hr);
    if (c.hr == S_OK) {
      // A body of exactly 1000 bytes, announced or chunked, is delivered whole.
      EXPECT_EQ(response.body.size(), 1000u);
    }
    // Every refusal comes with its trace message, status 0 and an empty body.
    if (c.traced != nullptr) {
      EXPECT_TRUE(log.Contains(c.traced)) << log.Text();
      EXPECT_EQ(response.status, 0u);
      EXPECT_TRUE(response.body.empty());
    }
  }
}

TEST_F(HttpClientTest, ReceiveHeadersTimeoutFromTheRegistry) {
  // /stall never sends headers. An elapsed time of at least 0.9 s shows the 1-second registry
  // value took effect, with slack for clock granularity, and the 10 s upper limit keeps a hang
  // from passing.
  SetSetting(u"ReceiveHeadersTimeoutSeconds", 1);
  WinHttp client;
  auto start = std::chrono::steady_clock::now();
  Response response = Execute(client, server_.Url("/stall"));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(response.hr, kTimeout);
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 10.0);
}

// A 16384-byte body is still a small send and waits 70000 ms, while one more byte switches the
// wait to 900000 ms. The echo's body-length shows that the whole body went out.
TEST_F(HttpClientTest, SmallSendThreshold) {
  struct Case {
    size_t size;
    const char* timeout;
  } cases[] = {{16384, "timeout 70000ms."}, {16385, "timeout 900000ms."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TraceLogCapture log;
    WinHttp client;
    Response response =
        Execute(client, server_.Url("/echo"), kHttpVerbPost, nullptr, std::string(c.size, 'x'));
    ASSERT_EQ(response.hr, S_OK);
    EXPECT_NE(response.body.find("body-length: " + std::to_string(c.size)), std::string::npos);
    std::vector<std::string> lines = log.LinesWith("WinHttpSendRequest waiting for event");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.timeout), std::string::npos) << lines[0];
  }
}

// The echo returns the request's header block. The caller's own lines come first, then
// Accept-encoding, then a User-Agent carrying the version and "(gzip)".
TEST_F(HttpClientTest, RequestHeadersGoOutAfterTheCallersLines) {
  WinHttp client;
  Response response =
      Execute(client, server_.Url("/echo"), kHttpVerbPost, u"X-Caller: first\r\n", "a=b");
  ASSERT_EQ(response.hr, S_OK);
  size_t caller = response.body.find("X-Caller: first");
  size_t gzip = response.body.find("Accept-encoding: gzip");
  size_t agent = response.body.find("User-Agent: Tovrel/" TOVREL_VERSION " (gzip)");
  ASSERT_NE(caller, std::string::npos) << response.body;
  ASSERT_NE(gzip, std::string::npos) << response.body;
  ASSERT_NE(agent, std::string::npos) << response.body;
  EXPECT_LT(caller, gzip);
  EXPECT_LT(gzip, agent);
}

TEST_F(HttpClientTest, TokensNeverReachTheLog) {
  // Redaction keeps only the byte count. The Bearer value here is 35 bytes, the token is "tok0."
  // plus 180 T's plus "-tail", which makes 190 bytes, and the assertion value is 34 characters.
  static const char kSecret[] = "Bearer sekrit-credential-0123456789";
  std::u16string header = u"Authorization: " + Wide(kSecret) + u"\r\n";
  TraceLogCapture log;  // every level, SEC included
  WinHttp client;
  Response response = Execute(client, server_.Url("/token"), kHttpVerbPost, header.c_str(),
                              "grant_type=x&assertion=eyJhbGciOiJSUzI1NiJ9.c2VjcmV0.c2ln");
  ASSERT_EQ(response.hr, S_OK);
  std::string token = "tok0." + std::string(180, 'T') + "-tail";
  // The caller still receives the token unchanged; only the log hides it.
  EXPECT_NE(response.body.find(token), std::string::npos);  // the caller gets it whole
  std::string text = log.Text();
  // No run of the token's T's, no piece of the credential and no piece of the assertion reaches
  // the log at any level.
  EXPECT_EQ(text.find("TTTTTTTTTT"), std::string::npos);
  EXPECT_EQ(text.find("sekrit"), std::string::npos);
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(text.find("\"access_token\": \"<redacted, 190 bytes>\""), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: <redacted, 35 bytes>"), std::string::npos);
  EXPECT_NE(text.find("assertion=<redacted, 34 bytes>"), std::string::npos);
}

// The client closing its own handles is the normal end of a request: no warning, no error and
// no assertion report for it.
TEST_F(HttpClientTest, ASuccessfulRequestLogsNoFailure) {
  TraceLogCapture log;
  {
    WinHttp client;
    ASSERT_EQ(Execute(client, server_.Url("/token")).hr, S_OK);
  }
  EXPECT_FALSE(log.Contains("Handle closed while waiting")) << log.Text();
  EXPECT_FALSE(log.Contains("Failed with")) << log.Text();
}

TEST_F(HttpClientTest, OverloadProtectionRefusesWithoutTraffic) {
  WinHttp client;
  // Three overloaded answers in a row arm the client's refusal.
  for (int i = 0; i < 3; ++i) {
    Response response = Execute(client, server_.Url("/status?code=503"));
    ASSERT_EQ(response.hr, S_OK);
    EXPECT_TRUE(response.overloaded);
  }
  WinHttp counter;
  // A second client reads the server's request count before and after the refused call, and the
  // unchanged count proves that no request left.
  std::string before = Execute(counter, server_.Url("/count")).body;
  Response refused = Execute(client, server_.Url("/status?code=200"));
  // The refusal fails at once with status 0.
  EXPECT_EQ(refused.hr, HRESULT_FROM_WIN32(54));
  EXPECT_EQ(refused.status, 0u);
  EXPECT_EQ(Execute(counter, server_.Url("/count")).body, before);
  // Another client has its own brakes.
  WinHttp fresh;
  // The refusal state belongs to each client, so a new client still gets through.
  EXPECT_EQ(Execute(fresh, server_.Url("/status?code=200")).hr, S_OK);
}

TEST_F(HttpClientTest, AnOrdinaryResponseClearsTheOverloadHistory) {
  WinHttp client;
  // A 200 in the middle of the run means there are never three 503s in a row, so the next request
  // still goes out. Without the reset, the four 503s would have armed the refusal.
  for (const char* path : {"/status?code=503", "/status?code=503", "/status?code=200",
                           "/status?code=503", "/status?code=503"}) {
    EXPECT_EQ(Execute(client, server_.Url(path)).hr, S_OK) << path;
  }
  EXPECT_EQ(Execute(client, server_.Url("/status?code=200")).hr, S_OK);
}

// ---- Configurations -------------------------------------------------------------------------

TEST_F(HttpClientTest, FirstRequestDetectsAndALaterOneMakesOneAttempt) {
  TraceLogCapture log;
  {
    WinHttp client;
    ASSERT_EQ(Execute(client, server_.Url("/status?code=200")).hr, S_OK);
  }
  {
    std::lock_guard<std::mutex> hold(NetworkConfig::lock());
    // With no proxy anywhere, the list holds two entries, the user's direct entry and
    // auto-detection, and the direct one at index 0 is remembered.
    ASSERT_TRUE(NetworkConfig::initialized());
    // No proxy anywhere: the user's entry (direct) and auto-detection.
    EXPECT_EQ(NetworkConfig::config_count(), 2u);
    EXPECT_EQ(NetworkConfig::last_working_index(), 0);
  }
  // The second client sends exactly one more request and runs no detection, so the remembered
  // entry is used directly.
  size_t sends = Count(log.Text(), "Sending 0 bytes.");
  size_t detections = Count(log.Text(), "NetworkConfig::Detect");
  WinHttp client;
  ASSERT_EQ(Execute(client, server_.Url("/status?code=200")).hr, S_OK);
  EXPECT_EQ(Count(log.Text(), "Sending 0 bytes."), sends + 1);
  EXPECT_EQ(Count(log.Text(), "NetworkConfig::Detect"), detections);
}

TEST_F(HttpClientTest, ThroughTinyproxyAndOnWhenItDies) {
  tovrel::test::TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  // The proxy reaches the client only through http_proxy, which TearDown clears afterwards.
  setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);

  TraceLogCapture log;
  std::string path = "/status?code=200&via=proxy";
  {
    WinHttp client;
    Response response = Execute(client, server_.Url(path));
    ASSERT_EQ(response.hr, S_OK);
  }
  // A single detection run may log several lines, so later checks compare against multiples of
  // this count and not against 1.
  size_t one_detection = Count(log.Text(), "NetworkConfig::Detect");
  ASSERT_GT(one_detection, 0u);
  bool carried = false;
  for (const std::string& request : proxy.Requests()) {
    if (request.find("via=proxy") != std::string::npos) carried = true;
  }
  EXPECT_TRUE(carried) << proxy.ReadLog();
  {
    std::lock_guard<std::mutex> hold(NetworkConfig::lock());
    ASSERT_GE(NetworkConfig::last_working_index(), 0);
    Config* working = NetworkConfig::config_at(NetworkConfig::last_working_index());
    // The proxy from the environment appears in the working entry as "http=" followed by the
    // address.
    EXPECT_EQ(Narrow(working->proxy), "http=" + proxy.address()) << Narrow(working->proxy);
  }

  // The remembered proxy dies: one new detection, and the walk finds the direct entry.
  proxy.Stop();
  WinHttp client;
  Response response = Execute(client, server_.Url("/status?code=200"));
  ASSERT_EQ(response.hr, S_OK);
  // Exactly one more detection run happens, after which the working entry has no proxy and no
  // auto-detection, which makes it the direct one.
  EXPECT_EQ(Count(log.Text(), "NetworkConfig::Detect"), 2 * one_detection);
  std::lock_guard<std::mutex> hold(NetworkConfig::lock());
  ASSERT_GE(NetworkConfig::last_working_index(), 0);
  Config* working = NetworkConfig::config_at(NetworkConfig::last_working_index());
  EXPECT_EQ(working->proxy, nullptr);
  EXPECT_FALSE(working->auto_detect);
}

// A proxy that asks for credentials it was not given answers 407 in the server's place: that
// route failed, the walk goes on, and when no route answers the refusal is what comes back.
TEST_F(HttpClientTest, AProxyRefusingItsCredentialsIsAFailedRoute) {
  tovrel::test::TinyproxyFixture proxy;
  // The proxy requires credentials that the client is never given, so every request through it
  // gets 407.
  ASSERT_TRUE(proxy.Start({.user = "alice", .password = "s3cret"})) << proxy.error();
  setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
  // A port nobody listens on, so the direct route fails as well.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::UnusedPort());
  struct Case {
    const char* what;
    std::u16string url;
    HRESULT hr;
    DWORD status;
  } const cases[] = {
      {"the direct route answers", server_.Url("/status?code=200"), S_OK, 200},
      {"no route answers", Wide(closed + "/status?code=200"),
       HRESULT_FROM_WIN32(ERROR_WINHTTP_LOGIN_FAILURE), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again at the proxy entry, so each case's log shows the 407.
    ResetNetworkConfig();  // the walk starts at the user's proxy each time
    TraceLogCapture log;
    WinHttp client;
    Response response = Execute(client, c.url);
    // When the direct route also fails, the 407 is reported as a login failure and not as a
    // connection failure.
    EXPECT_EQ(response.hr, c.hr);
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(log.Contains("refused the request: 407, proxy authentication required"))
        << log.Text();
  }
}

TEST_F(HttpClientTest, EveryConfigurationFailing) {
  // A port nobody listens on: the direct entry cannot connect and auto-detection finds no
  // proxy. The refused connection says more than "no answer", so it is what comes back.
  int port = test_support::UnusedPort();
  ASSERT_GT(port, 0);
  WinHttp client;
  Response response =
      Execute(client, Wide("http://127.0.0.1:" + std::to_string(port) + "/status?code=200"));
  EXPECT_EQ(response.hr, HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT));
}

// ---- Callback, waits and closing --------------------------------------------------------------

TEST(HttpClientCallback, HandleTrackingAndAsyncState) {
  TraceLogCapture log;
  WinHttp client;
  // first and second hold addresses of locals, which serve only as distinct handle values. Like
  // the platform, the callback receives a pointer to the handle.
  WinHttpTestAccess::MakeEvent(client);
  int a = 0, b = 0;
  HINTERNET first = &a;
  HINTERNET second = &b;
  ASSERT_EQ(WinHttpTestAccess::HandleCallback(client, WINHTTP_CALLBACK_STATUS_HANDLE_CREATED,
                                              &first, sizeof(first)),
            S_OK);
  // A second creation notice for the same handle keeps one tracked entry and only logs the
  // duplicate.
  ASSERT_EQ(WinHttpTestAccess::HandleCallback(client, WINHTTP_CALLBACK_STATUS_HANDLE_CREATED,
                                              &first, sizeof(first)),
            S_OK);
  EXPECT_EQ(WinHttpTestAccess::TrackedCount(client), 1u);
  EXPECT_TRUE(log.Contains("created multiple times."));
  // A creation notice without a handle is refused with ERROR_INVALID_STATE.
  EXPECT_EQ(
      WinHttpTestAccess::HandleCallback(client, WINHTTP_CALLBACK_STATUS_HANDLE_CREATED, nullptr, 0),
      HRESULT_FROM_WIN32(ERROR_INVALID_STATE));

  // A handle that is not tracked counts as closed: nothing is called, the variable stays.
  HINTERNET untracked = second;
  EXPECT_EQ(WinHttpTestAccess::CloseHandleAndWait(client, &untracked), S_OK);
  EXPECT_EQ(untracked, second);

  // A time-out of 0 only tests the event.
  EXPECT_EQ(WinHttpTestAccess::Wait(client, 0, nullptr), kTimeout);
  // A negative time-out behaves like 0.
  EXPECT_EQ(WinHttpTestAccess::Wait(client, -5, nullptr), kTimeout);
  // A completed send signals the event, so the next zero wait succeeds.
  ASSERT_EQ(WinHttpTestAccess::HandleCallback(client, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE,
                                              nullptr, 0),
            S_OK);
  EXPECT_EQ(WinHttpTestAccess::Wait(client, 0, nullptr), S_OK);

  // A request error: the send wait hands it out, the receive wait fails with it.
  WINHTTP_ASYNC_RESULT result = {API_SEND_REQUEST, ERROR_WINHTTP_CANNOT_CONNECT};
  ASSERT_EQ(WinHttpTestAccess::HandleCallback(client, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR,
                                              &result, sizeof(result)),
            S_OK);
  HRESULT async_error = S_OK;
  // Given an async_error pointer, the wait succeeds and hands out the error; without the pointer,
  // the next wait fails with that error instead.
  EXPECT_EQ(WinHttpTestAccess::Wait(client, 1000, &async_error), S_OK);
  EXPECT_EQ(async_error, HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT));
  ASSERT_EQ(WinHttpTestAccess::HandleCallback(client, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR,
                                              &result, sizeof(result)),
            S_OK);
  EXPECT_EQ(WinHttpTestAccess::Wait(client, 1000, nullptr),
            HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT));

  // A closing after the error wins, and a later error does not undo it.
  ASSERT_EQ(WinHttpTestAccess::HandleCallback(client, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING,
                                              &first, sizeof(first)),
            S_OK);
  // Closing moves the state to closed, clears the stored error and drops the handle from tracking.
  EXPECT_EQ(WinHttpTestAccess::State(client), WinHttp::kAsyncHandleClosed);
  EXPECT_EQ(WinHttpTestAccess::Error(client), S_OK);
  EXPECT_EQ(WinHttpTestAccess::TrackedCount(client), 0u);
  // An error that arrives after closing leaves the closed state in place, and waits then fail with
  // ERROR_WINHTTP_INCORRECT_HANDLE_STATE.
  ASSERT_EQ(WinHttpTestAccess::HandleCallback(client, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR,
                                              &result, sizeof(result)),
            S_OK);
  EXPECT_EQ(WinHttpTestAccess::State(client), WinHttp::kAsyncHandleClosed);
  EXPECT_EQ(WinHttpTestAccess::Wait(client, 1000, nullptr),
            HRESULT_FROM_WIN32(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
  // Closing the already untracked handle again is only logged.
  ASSERT_EQ(WinHttpTestAccess::HandleCallback(client, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING,
                                              &first, sizeof(first)),
            S_OK);
  EXPECT_TRUE(log.Contains("closed multiple times."));
}

TEST_F(HttpClientTest, DestroyingAClientClosesItsSession) {
  TraceLogCapture log;
  auto start = std::chrono::steady_clock::now();
  {
    WinHttp client;
    ASSERT_EQ(Execute(client, server_.Url("/status?code=200")).hr, S_OK);
    EXPECT_NE(WinHttpTestAccess::Session(client), nullptr);
    // After a finished request, only the session handle is still tracked.
    EXPECT_EQ(WinHttpTestAccess::TrackedCount(client), 1u);  // the session alone
    // Closing the session removes it from tracking and clears session_. The 5-second check below
    // shows that neither this nor the destructor hangs.
    EXPECT_EQ(WinHttpTestAccess::CloseHttpSession(client), S_OK);
    EXPECT_EQ(WinHttpTestAccess::TrackedCount(client), 0u);
    EXPECT_EQ(WinHttpTestAccess::Session(client), nullptr);
  }
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  EXPECT_FALSE(log.Contains("Failed closing"));
}

TEST_F(HttpClientTest, AClientDestroyedWithARequestOutstanding) {
  SetSetting(u"ReceiveHeadersTimeoutSeconds", 1);
  WinHttp client;
  // The headers never come: the request fails, its handles close, the session stays. Closing a
  // request whose step is still pending cancels it first (REQUEST_ERROR, 12017), and that signal
  // can wake the close's wait before the closing notification itself has arrived; the handles
  // still leave the tracked list as their closing notifications come in.
  EXPECT_EQ(Execute(client, server_.Url("/stall")).hr, kTimeout);
  // Closing notifications can arrive after the failed call returns, so the test polls for up to 5
  // s until at most the session remains tracked.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (WinHttpTestAccess::TrackedCount(client) > 1u &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(10000);
  }
  EXPECT_LE(WinHttpTestAccess::TrackedCount(client), 1u);
}

}  // namespace
