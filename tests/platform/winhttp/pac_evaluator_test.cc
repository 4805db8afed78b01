// Proxy auto-config scripts in their sandbox: the helper functions against known answers, the
// answer handed back as the script wrote it, and scripts that misbehave failing in bounded
// time without touching this process.
#include "winhttp/pac_evaluator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace winhttp_internal {
namespace {

using Clock = std::chrono::steady_clock;

// Sunday 2026-03-15 22:30:45 UTC, which is Monday 2026-03-16 01:30:45 in the zone "XST-3"
// (three hours east of UTC): "GMT" and local time fall on different days, hours and weekdays.
constexpr int64_t kSundayEveningUtcMs = 1773613845000;
constexpr char kThreeHoursEast[] = "XST-3";

ProxyScriptWorld TestWorld() {
  ProxyScriptWorld world;
  world.now_ms = kSundayEveningUtcMs;
  world.time_zone = kThreeHoursEast;
  world.hosts = std::map<std::string, std::vector<std::string>>{
      {"proxy.example.com", {"192.0.2.10"}},
      {"dual.example.net", {"192.0.2.20", "2001:db8::20"}},
      {"v6only.example.org", {"2001:db8::1"}},
  };
  world.my_addresses = std::vector<std::string>{"192.0.2.5", "2001:db8::5"};
  return world;
}

// A script that evaluates the expression it is handed as the host and answers with its value
// as text: one warm sandbox answers every row of a table.
constexpr char kExpressionScript[] =
    "function FindProxyForURL(url, host) { return String(eval(host)); }";

struct HelperCase {
  const char* expression;
  const char* expected;
};

void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.expression; }

class ProxyHelpers : public ::testing::TestWithParam<HelperCase> {
 protected:
  static void SetUpTestSuite() { engine_ = new ProxyScriptEngine(kExpressionScript, TestWorld()); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  static ProxyScriptEngine* engine_;
};

ProxyScriptEngine* ProxyHelpers::engine_ = nullptr;

TEST_P(ProxyHelpers, AnswerAsPublished) {
  const HelperCase& c = GetParam();
  std::string answer;
  std::string reason;
  ASSERT_EQ(engine_->Evaluate("http://www.example.com/", c.expression, &answer, &reason),
            static_cast<DWORD>(ERROR_SUCCESS))
      << reason;
  EXPECT_EQ(answer, c.expected);
}

const HelperCase kHostNameCases[] = {
    {"isPlainHostName('www')", "true"},
    {"isPlainHostName('www.example.com')", "false"},
    {"dnsDomainIs('www.example.com', '.example.com')", "true"},
    {"dnsDomainIs('www', '.example.com')", "false"},
    {"dnsDomainIs('WWW.Example.COM', '.example.com')", "true"},
    {"dnsDomainIs('www.example.com.example.net', '.example.com')", "false"},
    {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
    {"localHostOrDomainIs('www', 'www.example.com')", "true"},
    {"localHostOrDomainIs('www.example.org', 'www.example.com')", "false"},
    {"localHostOrDomainIs('home.example.com', 'www.example.com')", "false"},
    {"localHostOrDomainIs('home', 'www.example.com')", "false"},
    {"localHostOrDomainIs('', 'www.example.com')", "false"},
    {"dnsDomainLevels('www')", "0"},
    {"dnsDomainLevels('www.example.com')", "2"},
};
INSTANTIATE_TEST_SUITE_P(HostNames, ProxyHelpers, ::testing::ValuesIn(kHostNameCases));

const HelperCase kShellExpressionCases[] = {
    {"shExpMatch('http://home.example.com/people/index.html', '*/people/*')", "true"},
    {"shExpMatch('http://home.example.com/others/index.html', '*/people/*')", "false"},
    {"shExpMatch('www.example.com', '*.example.com')", "true"},
    {"shExpMatch('example.com', '*.example.com')", "false"},
    {"shExpMatch('abc', 'a?c')", "true"},
    {"shExpMatch('ac', 'a?c')", "false"},
    {"shExpMatch('a1', 'a[0-9]')", "true"},
    {"shExpMatch('ab', 'a[0-9]')", "false"},
    {"shExpMatch('ab', 'a[!0-9]')", "true"},
    {"shExpMatch('a5', 'a[^0-9]')", "false"},
    {"shExpMatch('a]', 'a[]x]')", "true"},
    {"shExpMatch('a[', 'a[')", "true"},  // no closing bracket: a plain '['
    {"shExpMatch('a.b', 'a.b')", "true"},
    {"shExpMatch('axb', 'a.b')", "false"},  // '.' is no wildcard
    {"shExpMatch('ABC', 'abc')", "false"},
    {"shExpMatch('', '*')", "true"},
    {"shExpMatch('x', '')", "false"},
    {"shExpMatch('abcabd', '*ab?')", "true"},
    {"shExpMatch('abcab', '*ab?')", "false"},
    // Many stars against a long non-match: answered at once, not after exponential search.
    {"shExpMatch(new Array(200).join('a'), '*a*a*a*a*a*a*a*a*a*b')", "false"},
};
INSTANTIATE_TEST_SUITE_P(ShellExpressions, ProxyHelpers,
                         ::testing::ValuesIn(kShellExpressionCases));

const HelperCase kAddressCases[] = {
    {"dnsResolve('proxy.example.com')", "192.0.2.10"},
    {"dnsResolve('PROXY.Example.com')", "192.0.2.10"},
    {"dnsResolve('dual.example.net')", "192.0.2.20"},
    {"dnsResolve('v6only.example.org')", "null"},
    {"dnsResolve('missing.example.com')", "null"},
    {"dnsResolve('198.51.100.7')", "198.51.100.7"},
    {"isResolvable('proxy.example.com')", "true"},
    {"isResolvable('missing.example.com')", "false"},
    {"isResolvable('v6only.example.org')", "false"},
    {"isInNet('proxy.example.com', '192.0.2.0', '255.255.255.0')", "true"},
    {"isInNet('192.0.2.10', '192.0.2.0', '255.255.255.0')", "true"},
    {"isInNet('192.0.3.10', '192.0.2.0', '255.255.255.0')", "false"},
    {"isInNet('192.0.3.10', '192.0.2.0', '255.255.0.0')", "true"},
    {"isInNet('255.255.255.255', '255.255.255.255', '255.255.255.255')", "true"},
    {"isInNet('missing.example.com', '0.0.0.0', '0.0.0.0')", "false"},
    {"isInNet('192.0.2.10', '192.0.2.0', '255.255.255.999')", "false"},
    {"isInNet('192.0.2.10', '192.0.2', '255.255.255.0')", "false"},
    {"myIpAddress()", "192.0.2.5"},
    {"dnsResolveEx('dual.example.net')", "192.0.2.20;2001:db8::20"},
    {"dnsResolveEx('missing.example.com')", ""},
    {"isResolvableEx('v6only.example.org')", "true"},
    {"isResolvableEx('missing.example.com')", "false"},
    {"myIpAddressEx()", "192.0.2.5;2001:db8::5"},
    {"isInNetEx('dual.example.net', '2001:db8::/32')", "true"},
    {"isInNetEx('2001:db8::1', '2001:db9::/32')", "false"},
    {"isInNetEx('192.0.2.10', '192.0.2.0/24')", "true"},
    {"isInNetEx('192.0.3.10', '192.0.2.0/24')", "false"},
    {"isInNetEx('192.0.2.10', '192.0.2.0/33')", "false"},
    {"isInNetEx('192.0.2.10', '2001:db8::/32')", "false"},
    {"isInNetEx('proxy.example.com', '192.0.2.0/25')", "true"},
};
INSTANTIATE_TEST_SUITE_P(Addresses, ProxyHelpers, ::testing::ValuesIn(kAddressCases));

// Local time is Monday 2026-03-16 01:30:45; GMT is Sunday 2026-03-15 22:30:45.
const HelperCase kWeekdayCases[] = {
    {"weekdayRange('MON')", "true"},
    {"weekdayRange('SUN')", "false"},
    {"weekdayRange('SUN', 'GMT')", "true"},
    {"weekdayRange('MON', 'FRI')", "true"},
    {"weekdayRange('MON', 'FRI', 'GMT')", "false"},
    {"weekdayRange('TUE', 'SAT')", "false"},
    {"weekdayRange('FRI', 'MON')", "true"},  // wraps over the weekend
    {"weekdayRange('SAT', 'SUN')", "false"},
    {"weekdayRange('SAT', 'SUN', 'GMT')", "true"},
    {"weekdayRange('MON', 'MON')", "true"},
    {"weekdayRange('mon')", "false"},
    {"weekdayRange('XYZ')", "false"},
    {"weekdayRange()", "false"},
};
INSTANTIATE_TEST_SUITE_P(Weekdays, ProxyHelpers, ::testing::ValuesIn(kWeekdayCases));

const HelperCase kDateCases[] = {
    {"dateRange(16)", "true"},
    {"dateRange(15)", "false"},
    {"dateRange(15, 'GMT')", "true"},
    {"dateRange('16')", "true"},
    {"dateRange(10, 20)", "true"},
    {"dateRange(20, 10)", "false"},  // wraps: the 20th to the 10th of the next month
    {"dateRange(25, 16)", "true"},
    {"dateRange('MAR')", "true"},
    {"dateRange('FEB')", "false"},
    {"dateRange('NOV', 'MAR')", "true"},  // wraps over the new year
    {"dateRange('APR', 'FEB')", "false"},
    {"dateRange(2026)", "true"},
    {"dateRange(2025)", "false"},
    {"dateRange(2025, 2027)", "true"},
    {"dateRange(2027, 2025)", "false"},  // years never wrap
    {"dateRange(16, 'MAR')", "true"},
    {"dateRange(15, 'MAR')", "false"},
    {"dateRange(15, 'MAR', 'GMT')", "true"},
    {"dateRange(1, 'MAR', 16, 'MAR')", "true"},
    {"dateRange(1, 'MAR', 15, 'MAR')", "false"},
    {"dateRange(1, 'MAR', 15, 'MAR', 'GMT')", "true"},
    {"dateRange(1, 'DEC', 31, 'MAR')", "true"},
    {"dateRange(17, 'MAR', 15, 'MAR')", "false"},  // all year but the 16th of March
    {"dateRange('MAR', 2026)", "true"},
    {"dateRange('MAR', 2025)", "false"},
    {"dateRange('OCT', 2025, 'MAR', 2026)", "true"},
    {"dateRange('APR', 2026, 'DEC', 2026)", "false"},
    {"dateRange('APR', 2026, 'FEB', 2026)", "false"},
    {"dateRange(16, 'MAR', 2026)", "true"},
    {"dateRange(1, 'JAN', 2026, 16, 'MAR', 2026)", "true"},
    {"dateRange(1, 'JAN', 2026, 15, 'MAR', 2026)", "false"},
    {"dateRange(1, 'JAN', 2026, 15, 'MAR', 2026, 'GMT')", "true"},
    {"dateRange(0)", "false"},
    {"dateRange(32)", "false"},
    {"dateRange('MAR', 16, 'APR')", "false"},
    {"dateRange('mar')", "false"},
    {"dateRange()", "false"},
};
INSTANTIATE_TEST_SUITE_P(Dates, ProxyHelpers, ::testing::ValuesIn(kDateCases));

// Local time is 01:30:45; GMT is 22:30:45.
const HelperCase kTimeCases[] = {
    {"timeRange(1)", "true"},
    {"timeRange(22)", "false"},
    {"timeRange(22, 'GMT')", "true"},
    {"timeRange(0, 2)", "true"},
    {"timeRange(1, 2)", "true"},
    {"timeRange(0, 1)", "false"},  // up to 01:00:00, not through it
    {"timeRange(22, 2)", "true"},  // wraps over midnight
    {"timeRange(2, 22)", "false"},
    {"timeRange(22, 23, 'GMT')", "true"},
    {"timeRange(1, 1)", "true"},
    {"timeRange(1, 30, 1, 31)", "true"},
    {"timeRange(1, 31, 2, 0)", "false"},
    {"timeRange(1, 30, 1, 30)", "true"},
    {"timeRange(22, 0, 23, 0, 'GMT')", "true"},
    {"timeRange(1, 30, 45, 1, 30, 46)", "true"},
    {"timeRange(1, 30, 46, 1, 31, 0)", "false"},
    {"timeRange(1, 30, 45, 1, 30, 45)", "true"},
    {"timeRange(23, 59, 59, 1, 30, 45)", "false"},
    {"timeRange(23, 59, 59, 1, 30, 46)", "true"},
    {"timeRange('1', '2')", "true"},
    {"timeRange(24)", "false"},
    {"timeRange(1, 60, 2, 0)", "false"},
    {"timeRange(1, 2, 3)", "false"},
    {"timeRange()", "false"},
};
INSTANTIATE_TEST_SUITE_P(Times, ProxyHelpers, ::testing::ValuesIn(kTimeCases));

// The script sees the helpers and the language, and nothing that reaches beyond its sandbox.
const HelperCase kSurfaceCases[] = {
    {"alert('shown nowhere')", "undefined"}, {"typeof require", "undefined"},
    {"typeof print", "undefined"},           {"typeof XMLHttpRequest", "undefined"},
    {"typeof natives", "undefined"},         {"typeof process", "undefined"},
};
INSTANTIATE_TEST_SUITE_P(Surface, ProxyHelpers, ::testing::ValuesIn(kSurfaceCases));

// The real resolver and interfaces, for what this machine answers the same everywhere.
TEST(ProxyScriptEngine, RealWorldNamesAndAddresses) {
  ProxyScriptEngine engine(kExpressionScript);
  const HelperCase cases[] = {
      {"dnsResolve('localhost')", "127.0.0.1"},
      {"isResolvable('127.0.0.1')", "true"},
      {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", "true"},
      {"dnsResolveEx('[::1]')", "::1"},
  };
  for (const HelperCase& c : cases) {
    std::string answer;
    std::string reason;
    ASSERT_EQ(engine.Evaluate("http://localhost/", c.expression, &answer, &reason),
              static_cast<DWORD>(ERROR_SUCCESS))
        << c.expression << ": " << reason;
    EXPECT_EQ(answer, c.expected) << c.expression;
  }
  std::string mine;
  std::string reason;
  ASSERT_EQ(engine.Evaluate("http://localhost/", "myIpAddress()", &mine, &reason),
            static_cast<DWORD>(ERROR_SUCCESS))
      << reason;
  unsigned char bytes[4];
  EXPECT_EQ(inet_pton(AF_INET, mine.c_str(), bytes), 1) << mine;
}

// The answer comes back exactly as the script wrote it, for the caller to read.
TEST(ProxyScriptEngine, AnswersAreHandedBackVerbatim) {
  const char script[] = R"JS(
    function FindProxyForURL(url, host) {
      if (isPlainHostName(host) || dnsDomainIs(host, ".example.org")) return "DIRECT";
      if (shExpMatch(url, "https://*")) return "HTTPS secure.example.net:443; DIRECT";
      if (host == "socks.example.com") return "SOCKS socks.example.net:1080";
      return "PROXY proxy.example.net:8080; PROXY backup.example.net:3128; DIRECT";
    })JS";
  struct {
    const char* url;
    const char* host;
    const char* expected;
  } const cases[] = {
      {"http://intranet/", "intranet", "DIRECT"},
      {"http://www.example.org/", "www.example.org", "DIRECT"},
      {"https://www.example.com/token", "www.example.com", "HTTPS secure.example.net:443; DIRECT"},
      {"http://socks.example.com/", "socks.example.com", "SOCKS socks.example.net:1080"},
      {"http://www.example.com/", "www.example.com",
       "PROXY proxy.example.net:8080; PROXY backup.example.net:3128; DIRECT"},
  };
  ProxyScriptEngine engine(script, TestWorld());
  for (const auto& c : cases) {
    std::string answer;
    std::string reason;
    EXPECT_EQ(engine.Evaluate(c.url, c.host, &answer, &reason), static_cast<DWORD>(ERROR_SUCCESS))
        << c.url << ": " << reason;
    EXPECT_EQ(answer, c.expected) << c.url;
  }
}

// A process started with a standard stream closed: the engine's end of the sandbox's socket
// must not take that number, or what the process prints would go to the sandbox. Descriptor
// 0 is freed while the sandbox starts (the kernel hands out the lowest free number).
TEST(ProxyScriptEngine, SandboxSocketNeverTakesAStandardStreamsNumber) {
  ProxyScriptEngine engine("function FindProxyForURL(url, host) { return 'DIRECT'; }", TestWorld());
  int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved, 0);
  close(STDIN_FILENO);
  std::string answer;
  std::string reason;
  DWORD error = engine.Evaluate("http://www.example.com/", "www.example.com", &answer, &reason);
  bool took_zero = fcntl(STDIN_FILENO, F_GETFD) >= 0;
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << reason;
  EXPECT_EQ(answer, "DIRECT");
  EXPECT_NE(engine.SandboxProcessId(), 0);
  EXPECT_FALSE(took_zero);
}

// The free function keeps the sandbox of a script it saw and answers for each new host.
TEST(EvaluateProxyScript, AnswersPerHostAndReportsFailures) {
  const std::string script =
      "function FindProxyForURL(url, host) {"
      "  return host == 'www.example.com' ? 'PROXY proxy.example.net:8080' : 'DIRECT'; }";
  std::string answer;
  std::string reason;
  ASSERT_EQ(
      EvaluateProxyScript(script, "http://www.example.com/", "www.example.com", &answer, &reason),
      static_cast<DWORD>(ERROR_SUCCESS))
      << reason;
  EXPECT_EQ(answer, "PROXY proxy.example.net:8080");
  ASSERT_EQ(EvaluateProxyScript(script, "http://other.example.com/", "other.example.com", &answer,
                                &reason),
            static_cast<DWORD>(ERROR_SUCCESS))
      << reason;
  EXPECT_EQ(answer, "DIRECT");

  answer = "stale";
  EXPECT_EQ(EvaluateProxyScript("function FindProxyForURL(url, host) { return 1; }",
                                "http://www.example.com/", "www.example.com", &answer, &reason),
            ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
  EXPECT_EQ(answer, "");
  EXPECT_NE(reason.find("not a string"), std::string::npos) << reason;
}

struct HostileCase {
  const char* name;
  std::string script;
  // A part of the reason that says what went wrong; "a|b" takes either, where a busy machine
  // may reach the time limit before the memory limit.
  const char* reason_part;
};

bool ReasonSays(const std::string& reason, const std::string& parts) {
  size_t start = 0;
  for (;;) {
    size_t bar = parts.find('|', start);
    if (reason.find(parts.substr(start, bar - start)) != std::string::npos) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostileCase> HostileCases() {
  const std::string direct = "function FindProxyForURL(url, host) { return 'DIRECT'; }";
  auto in_call = [](const std::string& body) {
    return "function FindProxyForURL(url, host) { " + body + " }";
  };
  return {
      {"EndlessLoop", in_call("for (;;) {}"), "stopped"},
      {"EndlessLoopAtTopLevel", "for (;;) {}\n" + direct, "stopped"},
      {"EndlessRecursion", in_call("return 1 + FindProxyForURL(url, host);"), "RangeError"},
      // A call in tail position reuses its frame: an endless loop rather than a deep stack.
      {"EndlessTailCalls", in_call("return FindProxyForURL(url, host);"), "stopped"},
      {"RecursionThroughNativeCalls",
       "function f() { return [0].map(f); }\n" + in_call("return String(f());"), "RangeError"},
      {"StringDoubling", in_call("var s = 'x'; for (;;) s += s;"), "memory|stopped"},
      {"GrowingArray",
       in_call("var a = [], s = new Array(1 << 16).join('y'); for (;;) a.push(s + a.length);"),
       "memory|stopped"},
      {"HugeBuffer", in_call("return String(new Uint8Array(1 << 30).length);"), "memory"},
      {"SyntaxError", "function FindProxyForURL(url, host) { return 'DIRECT';", "compile"},
      {"NoFindProxyForURL", "function FindProxy(url, host) { return 'DIRECT'; }",
       "FindProxyForURL"},
      {"FindProxyForURLNotAFunction", "var FindProxyForURL = 'DIRECT';", "FindProxyForURL"},
      {"Throws", in_call("throw new Error('refused');"), "refused"},
      {"TopLevelThrows", "throw new Error('refused');\n" + direct, "refused"},
      {"AnswersUndefined", in_call("return;"), "undefined, not a string"},
      {"AnswersNumber", in_call("return 42;"), "a number, not a string"},
      {"AnswersNull", in_call("return null;"), "null, not a string"},
      {"AnswersObject", in_call("return {toString: function () { return 'DIRECT'; }};"),
       "an object, not a string"},
      {"AnswersSymbol", in_call("return Symbol('DIRECT');"), "not a string"},
      {"AnswerTooLong", in_call("return new Array(70000).join('x');"), "more than"},
      {"Oversized", "/*" + std::string(kMaxProxyScriptSize, ' ') + "*/\n" + direct, "bytes"},
  };
}

class HostileScripts : public ::testing::TestWithParam<HostileCase> {};

// This process's peak resident memory, in KiB.
long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each fails as a bad script, within a few seconds, and leaves this process as it was: what
// the script allocated was never this process's memory.
TEST_P(HostileScripts, FailAsBadScriptInBoundedTime) {
  const HostileCase& c = GetParam();
  ProxyScriptEngine engine(c.script);
  std::string answer = "stale";
  std::string reason;
  const long peak_before = PeakResidentKiB();
  const auto start = Clock::now();
  DWORD error = engine.Evaluate("http://www.example.com/", "www.example.com", &answer, &reason);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(error, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT) << reason;
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(ReasonSays(reason, c.reason_part)) << reason;
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_LT(PeakResidentKiB() - peak_before, 16 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Scripts, HostileScripts, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

// A script just under the size limit (a long list of blocked sites, as some are) fits in the
// sandbox's memory and time.
TEST(ProxyScriptEngine, ScriptAtTheSizeLimitRuns) {
  std::string script = "var blocked = {";
  for (int i = 0; script.size() < kMaxProxyScriptSize - 200; ++i) {
    script += "'site" + std::to_string(i) + ".example.com': 1,\n";
  }
  script +=
      "'last.example.com': 1};\n"
      "function FindProxyForURL(url, host) {"
      "  return blocked.hasOwnProperty(host) ? 'PROXY 127.0.0.1:9' : 'DIRECT'; }";
  ASSERT_LE(script.size(), kMaxProxyScriptSize);
  ProxyScriptEngine engine(script);
  std::string answer;
  std::string reason;
  ASSERT_EQ(engine.Evaluate("http://site7.example.com/", "site7.example.com", &answer, &reason),
            static_cast<DWORD>(ERROR_SUCCESS))
      << reason;
  EXPECT_EQ(answer, "PROXY 127.0.0.1:9");
  ASSERT_EQ(engine.Evaluate("http://www.example.com/", "www.example.com", &answer, &reason),
            static_cast<DWORD>(ERROR_SUCCESS))
      << reason;
  EXPECT_EQ(answer, "DIRECT");
}

// A sandbox stopped for breaking a limit is replaced: the next lookup answers.
TEST(ProxyScriptEngine, RecoversAfterAStoppedLookup) {
  const char script[] = R"JS(
    function FindProxyForURL(url, host) {
      if (host == "loop.example.com") for (;;) {}
      if (host == "grow.example.com") return String(new Uint8Array(1 << 30).length);
      return "PROXY " + host + ":8080";
    })JS";
  ProxyScriptEngine engine(script);
  std::string answer;
  std::string reason;
  ASSERT_EQ(engine.Evaluate("http://a.example.com/", "a.example.com", &answer, &reason),
            static_cast<DWORD>(ERROR_SUCCESS))
      << reason;
  const pid_t first = engine.SandboxProcessId();
  EXPECT_NE(first, 0);
  EXPECT_EQ(engine.Evaluate("http://loop.example.com/", "loop.example.com", &answer, &reason),
            ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
  // The stopped sandbox is gone, not left running.
  EXPECT_EQ(kill(first, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ASSERT_EQ(engine.Evaluate("http://b.example.com/", "b.example.com", &answer, &reason),
            static_cast<DWORD>(ERROR_SUCCESS))
      << reason;
  EXPECT_EQ(answer, "PROXY b.example.com:8080");
  // Running out of memory is the script's error; its sandbox goes on serving.
  const pid_t second = engine.SandboxProcessId();
  EXPECT_EQ(engine.Evaluate("http://grow.example.com/", "grow.example.com", &answer, &reason),
            ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
  EXPECT_NE(reason.find("memory"), std::string::npos) << reason;
  ASSERT_EQ(engine.Evaluate("http://c.example.com/", "c.example.com", &answer, &reason),
            static_cast<DWORD>(ERROR_SUCCESS))
      << reason;
  EXPECT_EQ(answer, "PROXY c.example.com:8080");
  EXPECT_EQ(engine.SandboxProcessId(), second);
}

// A sandbox that stops answering (here: stopped by a signal) is killed by the clock.
TEST(ProxyScriptEngine, SandboxThatDoesNotAnswerIsKilled) {
  ProxyScriptEngine engine("function FindProxyForURL(url, host) { return 'DIRECT'; }");
  std::string answer;
  std::string reason;
  ASSERT_EQ(engine.Evaluate("http://a.example.com/", "a.example.com", &answer, &reason),
            static_cast<DWORD>(ERROR_SUCCESS))
      << reason;
  const pid_t pid = engine.SandboxProcessId();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const auto start = Clock::now();
  EXPECT_EQ(engine.Evaluate("http://a.example.com/", "a.example.com", &answer, &reason),
            ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(reason.find("longer than"), std::string::npos) << reason;
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(engine.SandboxProcessId(), 0);
}

// Lookups from several threads on one engine each get their own host's answer.
TEST(ProxyScriptEngine, ConcurrentLookupsGetTheirOwnAnswers) {
  ProxyScriptEngine engine("function FindProxyForURL(url, host) { return 'PROXY ' + host; }");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&engine, &wrong, t] {
      for (int i = 0; i < 25; ++i) {
        std::string host = "h" + std::to_string(t) + "-" + std::to_string(i) + ".example.com";
        std::string answer;
        if (engine.Evaluate("http://" + host + "/", host, &answer, nullptr) != ERROR_SUCCESS ||
            answer != "PROXY " + host) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The sandbox is looked for beside the module that holds the engine: here, this executable.
TEST(ProxyScriptEngine, SandboxIsBesideThisModule) {
  const std::string path = ProxyScriptSandboxPath();
  EXPECT_EQ(path, std::string(TOVREL_BINARY_DIR) + "/tovrel_pac_sandbox");
  EXPECT_EQ(access(path.c_str(), X_OK), 0) << path;
}

}  // namespace
}  // namespace winhttp_internal
