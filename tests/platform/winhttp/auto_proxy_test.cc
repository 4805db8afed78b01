// WinHttpGetProxyForUrl with a proxy auto-config script: named by URL (http, https, file) or
// found by WPAD, downloaded once and cached, its answer turned into the caller's proxy
// settings, and every way a download or a script can fail. The scripts come from a server on
// 127.0.0.1 that logs what it was asked.
//
// WPAD tests name their own DNS domains with TOVREL_WPAD_DOMAINS and send every
// "wpad.<domain>" name to the loopback server with TOVREL_WPAD_ADDRESS (libcurl connects
// there and keeps the name in the Host header, which the server's log shows); both are read
// only by the platform layer, and the test process starts with an empty domain list
// (support/private_registry.cc), so no test asks the real DNS.
#include "winhttp/auto_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/winhttp.h"
#include "platform/winhttp/winhttp_test_support.h"
#include "support/debug_capture.h"
#include "support/pac_test_server.h"
#include "support/wide_text.h"
#include "winhttp/script_download.h"
#include "winhttp/wpad.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tovrel::test::PacTestServer;

using test_support::Wide;

// Sends one host through the proxy, the rest direct.
constexpr char kOneHostScript[] = R"(
function FindProxyForURL(url, host) {
  if (host == "proxied.example.com") return "PROXY 127.0.0.1:3128; DIRECT";
  return "DIRECT";
}
)";

struct Lookup {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD access_type = 0;
  std::u16string proxy;  // "(null)" when none
  bool bypass_null = false;
};

// Sets an environment variable for the life of one test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

class AutoProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    winhttp_internal::ResetAutoProxyForTesting();
    session_ =
        WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
    ASSERT_NE(session_, nullptr);
    ASSERT_TRUE(pac_.Start());
  }
  void TearDown() override {
    WinHttpCloseHandle(session_);
    winhttp_internal::ResetAutoProxyForTesting();
  }

  Lookup Ask(const std::u16string& url, DWORD flags, const std::string& script_url = "",
             DWORD detect_flags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A) {
    std::u16string script = Wide(script_url);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = flags;
    options.dwAutoDetectFlags = detect_flags;
    options.lpszAutoConfigUrl = script_url.empty() ? nullptr : script.c_str();
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    Lookup lookup;
    SetLastError(0);
    lookup.ok = WinHttpGetProxyForUrl(session_, url.c_str(), &options, &info);
    lookup.error = lookup.ok ? 0 : GetLastError();
    lookup.access_type = info.dwAccessType;
    lookup.proxy = info.lpszProxy == nullptr ? u"(null)" : info.lpszProxy;
    lookup.bypass_null = info.lpszProxyBypass == nullptr;
    // The caller frees what it got, as the HTTP client does.
    EXPECT_EQ(GlobalFree(info.lpszProxy), nullptr);
    EXPECT_EQ(GlobalFree(info.lpszProxyBypass), nullptr);
    return lookup;
  }
  Lookup AskScript(const std::u16string& url, const std::string& script_url) {
    return Ask(url, WINHTTP_AUTOPROXY_CONFIG_URL, script_url);
  }
  Lookup Detect(const std::u16string& url) { return Ask(url, WINHTTP_AUTOPROXY_AUTO_DETECT); }

  HINTERNET session_ = nullptr;
  PacTestServer pac_;
};

void ExpectProxy(const Lookup& lookup, const std::u16string& proxy) {
  EXPECT_EQ(lookup.ok, TRUE) << lookup.error;
  EXPECT_EQ(lookup.access_type, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_EQ(lookup.proxy, proxy);
  EXPECT_TRUE(lookup.bypass_null);
}

void ExpectDirect(const Lookup& lookup) {
  EXPECT_EQ(lookup.ok, TRUE) << lookup.error;
  EXPECT_EQ(lookup.access_type, WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_EQ(lookup.proxy, u"(null)");
  EXPECT_TRUE(lookup.bypass_null);
}

void ExpectFailure(const Lookup& lookup, DWORD error) {
  EXPECT_EQ(lookup.ok, FALSE);
  EXPECT_EQ(lookup.error, error);
  EXPECT_EQ(lookup.proxy, u"(null)");
  EXPECT_TRUE(lookup.bypass_null);
}

// ---- What the script is given -----------------------------------------------------------

TEST(ScriptArguments, UrlAndHostAsTheScriptSeesThem) {
  struct Case {
    const char16_t* url;
    bool ok;
    const char* script_url;
    const char* host;
    DWORD error;
  };
  const Case cases[] = {
      {u"http://example.com/a/b?c=d#part", true, "http://example.com/a/b?c=d", "example.com", 0},
      {u"http://Example.COM", true, "http://example.com/", "example.com", 0},
      {u"http://alice:pw@example.com:8080/x", true, "http://example.com:8080/x", "example.com", 0},
      // A secure request's path and query are not the script's business.
      {u"https://alice:pw@Example.com:8443/oauth2/v4/token?code=secret#f", true,
       "https://example.com:8443/", "example.com", 0},
      {u"https://example.com/", true, "https://example.com/", "example.com", 0},
      {u"http://[::1]:8080/x", true, "http://[::1]:8080/x", "::1", 0},
      {u"http://127.0.0.1/x", true, "http://127.0.0.1/x", "127.0.0.1", 0},
      {u"ftp://example.com/x", false, "", "", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {u"file:///etc/passwd", false, "", "", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {u"not a url", false, "", "", ERROR_WINHTTP_INVALID_URL},
      {u"http://", false, "", "", ERROR_WINHTTP_INVALID_URL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url, c.url + std::char_traits<char16_t>::length(c.url)));
    std::string script_url = "left over";
    std::string host = "left over";
    DWORD error = 1;
    EXPECT_EQ(winhttp_internal::ScriptArguments(c.url, &script_url, &host, &error), c.ok);
    EXPECT_EQ(script_url, c.script_url);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(error, c.error);
  }
}

// ---- A script named by URL -------------------------------------------------------------

TEST_F(AutoProxy, ScriptSendsOneHostThroughTheProxyAndFetchesOnce) {
  pac_.WriteScript("proxy.pac", kOneHostScript);
  const std::string script_url = pac_.Url("/proxy.pac");
  ExpectProxy(AskScript(u"https://proxied.example.com/token", script_url), u"127.0.0.1:3128");
  ExpectDirect(AskScript(u"https://other.example.com/token", script_url));
  ExpectProxy(AskScript(u"http://proxied.example.com/page", script_url), u"127.0.0.1:3128");
  // One download served all three lookups.
  EXPECT_THAT(pac_.Requests(), ElementsAre(pac_.address() + " /proxy.pac"));

  // Another URL is another script; forgetting the cache fetches again.
  pac_.WriteScript("other.pac",
                   "function FindProxyForURL(u, h) { return 'PROXY b.example.net:1'; }");
  ExpectProxy(AskScript(u"https://proxied.example.com/", pac_.Url("/other.pac")),
              u"b.example.net:1");
  winhttp_internal::ResetAutoProxyForTesting();
  ExpectProxy(AskScript(u"https://proxied.example.com/", script_url), u"127.0.0.1:3128");
  EXPECT_THAT(pac_.Requests(),
              ElementsAre(pac_.address() + " /proxy.pac", pac_.address() + " /other.pac",
                          pac_.address() + " /proxy.pac"));
}

TEST_F(AutoProxy, ScriptSeesAnHttpsRequestOnlyByItsOrigin) {
  pac_.WriteScript("origin.pac", R"(
function FindProxyForURL(url, host) {
  if (url == "https://example.com/" && host == "example.com") return "PROXY ok.example.net:1";
  return "PROXY wrong.example.net:1";
})");
  ExpectProxy(AskScript(u"https://example.com/oauth2/v4/token?secret=1", pac_.Url("/origin.pac")),
              u"ok.example.net:1");
}

TEST_F(AutoProxy, ScriptAnswersInEveryUsableForm) {
  pac_.WriteScript("forms.pac", R"(
function FindProxyForURL(url, host) {
  if (host == "list.example.com") return " proxy a.example.net:1 ;PROXY b.example.net ; DIRECT";
  if (host == "socks.example.com") return "SOCKS s.example.net:1080; HTTPS t.example.net:443; DIRECT";
  return "direct";
})");
  const std::string script_url = pac_.Url("/forms.pac");
  ExpectProxy(AskScript(u"https://list.example.com/", script_url),
              u"a.example.net:1;b.example.net:80");
  ExpectDirect(AskScript(u"https://socks.example.com/", script_url));
  ExpectDirect(AskScript(u"https://example.com/", script_url));
}

TEST_F(AutoProxy, ScriptFromAFileAndThroughARedirect) {
  std::string path = pac_.folder() + "/local.pac";
  std::ofstream(path) << kOneHostScript;
  ExpectProxy(AskScript(u"https://proxied.example.com/", "file://" + path), u"127.0.0.1:3128");
  pac_.WriteScript("moved.pac", kOneHostScript);
  ExpectProxy(AskScript(u"https://proxied.example.com/", pac_.Url("/redirect?to=/moved.pac")),
              u"127.0.0.1:3128");
}

TEST_F(AutoProxy, DownloadFailuresAreUnableToDownload) {
  // Short enough that the stalled download ends quickly.
  winhttp_internal::ScriptDownloadLimits limits;
  limits.timeout_ms = 700;
  winhttp_internal::ResetAutoProxyForTesting(limits);
  const std::string nobody = "http://127.0.0.1:" + std::to_string(test_support::UnusedPort());
  pac_.WriteScript("proxy.pac", kOneHostScript);
  struct Case {
    std::string script_url;
    const char* why;
  };
  const Case cases[] = {
      {pac_.Url("/missing.pac"), "HTTP status 404"},
      {pac_.Url("/status?code=500"), "HTTP status 500"},
      {nobody + "/proxy.pac", "Couldn't connect"},
      {pac_.Url("/huge?size=1048577"), "larger than 1048576 bytes"},
      {pac_.Url("/huge-chunked?size=1048577"), "larger than 1048576 bytes"},
      {pac_.Url("/stall"), "Timeout"},
      {"ftp://127.0.0.1/proxy.pac", "Unsupported protocol"},
      {"file:///nonexistent/tovrel-proxy.pac", "Couldn't read a file"},
      // A redirect may not lead to a local file.
      {pac_.Url("/redirect?to=file:///etc/hostname"), "Unsupported protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script_url);
    DebugOutputCapture debug;
    auto start = std::chrono::steady_clock::now();
    ExpectFailure(AskScript(u"https://proxied.example.com/", c.script_url),
                  ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_THAT(debug.Text(), HasSubstr("WinHttpGetProxyForUrl: cannot download the proxy script"));
    EXPECT_THAT(debug.Text(), HasSubstr(c.why));
  }
}

TEST_F(AutoProxy, ScriptOfExactlyTheLimitIsDownloaded) {
  // 1 MiB of comment downloads; it only lacks FindProxyForURL.
  DebugOutputCapture debug;
  ExpectFailure(AskScript(u"https://example.com/", pac_.Url("/huge?size=1048576")),
                ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
  EXPECT_THAT(debug.Text(), Not(HasSubstr("cannot download")));
}

TEST_F(AutoProxy, CredentialsInTheScriptUrlNeverReachTheDebuggerOutput) {
  DebugOutputCapture debug;
  ExpectFailure(
      AskScript(u"https://example.com/",
                "http://alice:hunter2@127.0.0.1:" + std::to_string(pac_.port()) + "/missing.pac"),
      ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
  EXPECT_THAT(debug.Text(), HasSubstr("/missing.pac"));
  EXPECT_THAT(debug.Text(), Not(HasSubstr("hunter2")));
}

// A script may answer a proxy with its user name and password: the debugger output that
// quotes the answer shows neither.
TEST_F(AutoProxy, CredentialsInTheScriptsAnswerNeverReachTheDebuggerOutput) {
  struct Case {
    const char* answer;
    DWORD error;
  } const cases[] = {
      {"PROXY alice:hunter2@p.example.net:3128", ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT},
      {"PROXY alice:hunter2@p.example.net:3128; DIRECT", ERROR_SUCCESS},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string name = "credentials" + std::to_string(n++) + ".pac";
    pac_.WriteScript(
        name, "function FindProxyForURL(url, host) { return '" + std::string(c.answer) + "'; }");
    DebugOutputCapture debug;
    Lookup lookup = AskScript(u"https://example.com/", pac_.Url("/" + name));
    EXPECT_EQ(lookup.error, c.error);
    EXPECT_THAT(debug.Text(), HasSubstr("***@p.example.net:3128"));
    EXPECT_THAT(debug.Text(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(debug.Text(), Not(HasSubstr("alice")));
  }
}

TEST_F(AutoProxy, ScriptsThatGiveNothingUsableAreBadScripts) {
  struct Case {
    const char* script;
    const char* line;
  };
  const Case cases[] = {
      {"function FindProxyForURL(url, host) { return ", "failed"},
      {"var x = 1;", "failed"},
      {"function FindProxyForURL(url, host) { return 42; }", "failed"},
      {"function FindProxyForURL(url, host) { return 'SOCKS s.example.net:1080'; }",
       "names nothing this layer can use"},
      {"function FindProxyForURL(url, host) { return ''; }", "names nothing this layer can use"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string name = "bad" + std::to_string(n++) + ".pac";
    pac_.WriteScript(name, c.script);
    DebugOutputCapture debug;
    ExpectFailure(AskScript(u"https://example.com/", pac_.Url("/" + name)),
                  ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
    EXPECT_THAT(debug.Text(), HasSubstr(c.line));
  }
}

TEST_F(AutoProxy, HttpsScriptIsCheckedAgainstTheTrustStore) {
  winhttp_test::TestPki pki;
  ASSERT_TRUE(pki.Make());
  struct Case {
    const char* stem;
    bool ok;
  };
  for (const Case& c : {Case{"good", true}, Case{"unknown", false}, Case{"expired", false},
                        Case{"wronghost", false}}) {
    SCOPED_TRACE(c.stem);
    winhttp_test::ChildServer server(pki.HttpsServerCommand(c.stem));
    ASSERT_GT(server.port(), 0);
    std::string script;
    std::string reason;
    winhttp_internal::ScriptDownloadOptions options;
    DWORD error = winhttp_internal::DownloadProxyScript(
        "https://127.0.0.1:" + std::to_string(server.port()) + "/fixed?size=300", options, &script,
        &reason);
    if (c.ok) {
      EXPECT_EQ(error, ERROR_SUCCESS) << reason;
      EXPECT_EQ(script, winhttp_test::Pattern(300));
    } else {
      EXPECT_EQ(error, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
      EXPECT_EQ(script, "");
      EXPECT_NE(reason, "");
    }
  }
  pki.Drop();
}

TEST_F(AutoProxy, ConcurrentFirstLookupsFetchOnce) {
  pac_.WriteScript("proxy.pac", kOneHostScript);
  const std::string script_url = pac_.Url("/proxy.pac");
  constexpr int kThreads = 8;
  std::vector<Lookup> results(kThreads * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      results[2 * t] = AskScript(u"https://proxied.example.com/", script_url);
      results[2 * t + 1] = AskScript(u"https://other.example.com/", script_url);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ExpectProxy(results[2 * t], u"127.0.0.1:3128");
    ExpectDirect(results[2 * t + 1]);
  }
  EXPECT_THAT(pac_.Requests(), ElementsAre(pac_.address() + " /proxy.pac"));
}

// ---- WPAD ------------------------------------------------------------------------------

TEST(Wpad, CandidatesAreTheDomainsAndTheirParentsButNoPublicSuffix) {
  struct Case {
    std::vector<std::string> domains;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {{"a.b.example.net"}, {"a.b.example.net", "b.example.net", "example.net"}},
      {{"example.net"}, {"example.net"}},
      {{"corp"}, {}},
      {{}, {}},
      {{"x.example.co.uk"}, {"x.example.co.uk", "example.co.uk"}},
      {{"co.uk"}, {}},
      // A private suffix of the list too: every name under it has another owner.
      {{"team.github.io"}, {"team.github.io"}},
      {{"example.net", "b.example.net", "example.org"},
       {"example.net", "b.example.net", "example.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.domains));
    EXPECT_EQ(winhttp_internal::WpadCandidateDomains(c.domains), c.candidates);
  }
  EXPECT_EQ(winhttp_internal::WpadScriptUrl("example.net"), "http://wpad.example.net/wpad.dat");
}

TEST(Wpad, TestDomainListReplacesTheSystems) {
  struct Case {
    const char* list;
    std::vector<std::string> domains;
  };
  const Case cases[] = {
      {"", {}},
      {"Corp.Example.NET.", {"corp.example.net"}},
      {"a.example.net, b.example.org  a.example.net", {"a.example.net", "b.example.org"}},
      {"bad..example.net .example.net ex/ample.net good.example.net", {"good.example.net"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    ScopedVariable domains("TOVREL_WPAD_DOMAINS", c.list);
    EXPECT_EQ(winhttp_internal::WpadSearchDomains(), c.domains);
  }
}

TEST_F(AutoProxy, WpadTriesEachParentInTurnAndRemembersTheScript) {
  ScopedVariable domains("TOVREL_WPAD_DOMAINS", "a.b.example.net");
  ScopedVariable address("TOVREL_WPAD_ADDRESS", pac_.address());
  pac_.WriteWpadScript("example.net", kOneHostScript);
  DebugOutputCapture debug;
  ExpectProxy(Detect(u"https://proxied.example.com/"), u"127.0.0.1:3128");
  EXPECT_THAT(pac_.Requests(),
              ElementsAre("wpad.a.b.example.net /wpad.dat", "wpad.b.example.net /wpad.dat",
                          "wpad.example.net /wpad.dat"));
  EXPECT_THAT(debug.Text(), HasSubstr("WPAD found the proxy script "
                                      "http://wpad.example.net/wpad.dat"));
  // Neither the search nor the download is repeated.
  ExpectDirect(Detect(u"https://other.example.com/"));
  EXPECT_EQ(pac_.Requests().size(), 3u);
}

TEST_F(AutoProxy, WpadFindingNothingFailsAndIsRemembered) {
  ScopedVariable domains("TOVREL_WPAD_DOMAINS", "corp.example.org");
  ScopedVariable address("TOVREL_WPAD_ADDRESS", pac_.address());
  DebugOutputCapture debug;
  ExpectFailure(Detect(u"https://example.com/"), ERROR_WINHTTP_AUTODETECTION_FAILED);
  EXPECT_THAT(pac_.Requests(),
              ElementsAre("wpad.corp.example.org /wpad.dat", "wpad.example.org /wpad.dat"));
  EXPECT_THAT(debug.Text(), HasSubstr("WPAD found no script"));
  // The negative result stands for a while: a script appearing now is not looked for.
  pac_.WriteWpadScript("example.org", kOneHostScript);
  ExpectFailure(Detect(u"https://example.com/"), ERROR_WINHTTP_AUTODETECTION_FAILED);
  EXPECT_EQ(pac_.Requests().size(), 2u);
  // Another search list is another search.
  ScopedVariable other("TOVREL_WPAD_DOMAINS", "example.org");
  ExpectProxy(Detect(u"https://proxied.example.com/"), u"127.0.0.1:3128");
  EXPECT_EQ(pac_.Requests().size(), 3u);
}

TEST_F(AutoProxy, DetectionThenTheNamedScript) {
  ScopedVariable domains("TOVREL_WPAD_DOMAINS", "example.net");
  ScopedVariable address("TOVREL_WPAD_ADDRESS", pac_.address());
  pac_.WriteScript("proxy.pac", kOneHostScript);
  const DWORD both = WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL;
  // Nothing detected: the named script decides.
  ExpectProxy(Ask(u"https://proxied.example.com/", both, pac_.Url("/proxy.pac")),
              u"127.0.0.1:3128");
  EXPECT_THAT(pac_.Requests(),
              ElementsAre("wpad.example.net /wpad.dat", pac_.address() + " /proxy.pac"));
  // A detected script wins over the named one.
  winhttp_internal::ResetAutoProxyForTesting();
  pac_.WriteWpadScript("example.net",
                       "function FindProxyForURL(u, h) { return 'PROXY w.example.net:8'; }");
  ExpectProxy(Ask(u"https://proxied.example.com/", both, pac_.Url("/proxy.pac")),
              u"w.example.net:8");
}

TEST_F(AutoProxy, WpadAsksNothingWithoutTheDnsFlagOrALoopbackOverride) {
  ScopedVariable domains("TOVREL_WPAD_DOMAINS", "example.net");
  pac_.WriteWpadScript("example.net", kOneHostScript);
  {
    ScopedVariable address("TOVREL_WPAD_ADDRESS", pac_.address());
    ExpectFailure(Ask(u"https://example.com/", WINHTTP_AUTOPROXY_AUTO_DETECT, "",
                      WINHTTP_AUTO_DETECT_TYPE_DHCP),
                  ERROR_WINHTTP_AUTODETECTION_FAILED);
  }
  for (const char* elsewhere : {"192.0.2.1:80", "localhost:80", "127.0.0.1", "[::2]:80"}) {
    SCOPED_TRACE(elsewhere);
    winhttp_internal::ResetAutoProxyForTesting();
    ScopedVariable address("TOVREL_WPAD_ADDRESS", elsewhere);
    DebugOutputCapture debug;
    ExpectFailure(Detect(u"https://example.com/"), ERROR_WINHTTP_AUTODETECTION_FAILED);
    EXPECT_THAT(debug.Text(), HasSubstr("not a loopback address"));
  }
  EXPECT_TRUE(pac_.Requests().empty());
}

}  // namespace
