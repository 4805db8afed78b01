// The environment's proxy variables translated to WinHTTP's list and bypass syntax, with the
// credentials kept out of both.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "winhttp/proxy_config.h"
#include "winhttp/proxy_route.h"

namespace winhttp_internal {
namespace {

using Environment = std::map<std::string, std::string>;

const char* LookUp(const char* name, void* context) {
  const auto& environment = *static_cast<const Environment*>(context);
  auto found = environment.find(name);
  return found == environment.end() ? nullptr : found->second.c_str();
}

struct EnvironmentCase {
  const char* name;
  Environment environment;
  bool present;
  const char16_t* proxy;
  const char16_t* bypass;
  std::vector<ProxyCredential> credentials;
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class ProxyEnvironmentTable : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(ProxyEnvironmentTable, Translates) {
  const EnvironmentCase& c = GetParam();
  Environment environment = c.environment;
  EnvironmentProxySettings settings = ReadProxyEnvironment(LookUp, &environment);
  EXPECT_EQ(settings.present, c.present);
  EXPECT_EQ(settings.proxy, c.proxy);
  EXPECT_EQ(settings.bypass, c.bypass);
  ASSERT_EQ(settings.credentials.size(), c.credentials.size());
  for (size_t i = 0; i < c.credentials.size(); ++i) {
    EXPECT_EQ(settings.credentials[i].host_port, c.credentials[i].host_port);
    EXPECT_EQ(settings.credentials[i].credentials, c.credentials[i].credentials);
  }
  // Whatever the URLs carried, no password reaches the strings handed out.
  for (const ProxyCredential& credential : settings.credentials) {
    std::string password = credential.credentials.substr(credential.credentials.find(':') + 1);
    if (password.empty()) continue;
    std::u16string wide(password.begin(), password.end());
    EXPECT_EQ(settings.proxy.find(wide), std::u16string::npos);
  }
  EXPECT_EQ(settings.proxy.find(u'@'), std::u16string::npos);
}

const EnvironmentCase kEnvironmentCases[] = {
    {"Nothing", {}, false, u"", u"", {}},
    {"NoProxyAloneIsNotASource",
     {{"no_proxy", "example.com"}},
     false,
     u"",
     u"example.com;*.example.com",
     {}},
    {"HttpsProxy",
     {{"https_proxy", "http://p.example.net:3128"}},
     true,
     u"https=p.example.net:3128",
     u"",
     {}},
    {"HttpProxy",
     {{"http_proxy", "http://p.example.net:3128/"}},
     true,
     u"http=p.example.net:3128",
     u"",
     {}},
    {"AllProxyIsPlain",
     {{"all_proxy", "p.example.net:8080"}},
     true,
     u"p.example.net:8080",
     u"",
     {}},
    {"AllThreeInOrder",
     {{"all_proxy", "c.example.net:3"},
      {"http_proxy", "b.example.net:2"},
      {"https_proxy", "a.example.net:1"}},
     true,
     u"https=a.example.net:1;http=b.example.net:2;c.example.net:3",
     u"",
     {}},
    {"NoSchemeNoPort", {{"https_proxy", "p.example.net"}}, true, u"https=p.example.net", u"", {}},
    {"HostLowered",
     {{"https_proxy", "HTTP://P.Example.NET:1"}},
     true,
     u"https=p.example.net:1",
     u"",
     {}},
    {"Ipv6Proxy", {{"https_proxy", "http://[::1]:3128"}}, true, u"https=[::1]:3128", u"", {}},
    {"LowerCaseWins",
     {{"https_proxy", "lower.example.net:1"}, {"HTTPS_PROXY", "upper.example.net:2"}},
     true,
     u"https=lower.example.net:1",
     u"",
     {}},
    {"UpperCaseWhenLowerUnset",
     {{"HTTPS_PROXY", "upper.example.net:2"}},
     true,
     u"https=upper.example.net:2",
     u"",
     {}},
    {"UpperAllProxy",
     {{"ALL_PROXY", "upper.example.net:2"}},
     true,
     u"upper.example.net:2",
     u"",
     {}},
    {"UpperHttpProxyNeverRead", {{"HTTP_PROXY", "cgi.example.net:2"}}, false, u"", u"", {}},
    {"EmptyLowerHidesUpper",
     {{"https_proxy", ""}, {"HTTPS_PROXY", "upper.example.net:2"}},
     true,
     u"",
     u"",
     {}},
    {"EmptyValueIsStillASource", {{"http_proxy", ""}}, true, u"", u"", {}},
    {"SocksProxyDropped", {{"all_proxy", "socks5://s.example.net:1080"}}, true, u"", u"", {}},
    {"HttpsProxySchemeDropped",
     {{"https_proxy", "https://p.example.net:443"}, {"http_proxy", "p.example.net:80"}},
     true,
     u"http=p.example.net:80",
     u"",
     {}},
    {"BadPortDropped", {{"https_proxy", "p.example.net:http"}}, true, u"", u"", {}},
    {"ListBreakingHostDropped", {{"https_proxy", "a;b=c:1"}}, true, u"", u"", {}},
    {"Credentials",
     {{"https_proxy", "http://alice:s3cret@p.example.net:3128"}},
     true,
     u"https=p.example.net:3128",
     u"",
     {{"p.example.net:3128", "alice:s3cret"}}},
    {"CredentialsPercentDecoded",
     {{"http_proxy", "http://al%69ce:p%40ss%3Aw%3bord%zz@P.example.net"}},
     true,
     u"http=p.example.net",
     u"",
     {{"p.example.net:80", "alice:p@ss:w;ord%zz"}}},
    {"PasswordWithAtSign",
     {{"http_proxy", "http://u:a@b@p.example.net:1"}},
     true,
     u"http=p.example.net:1",
     u"",
     {{"p.example.net:1", "u:a@b"}}},
    {"UserWithoutPassword",
     {{"http_proxy", "http://u@p.example.net:1"}},
     true,
     u"http=p.example.net:1",
     u"",
     {{"p.example.net:1", "u:"}}},
    {"UserWithColonDropped",
     {{"http_proxy", "http://a%3Ab:pw@p.example.net:1"}},
     true,
     u"http=p.example.net:1",
     u"",
     {}},
    {"EmptyUserDropped",
     {{"http_proxy", "http://:pw@p.example.net:1"}},
     true,
     u"http=p.example.net:1",
     u"",
     {}},
    {"SameProxyTwiceMostSpecificWins",
     {{"https_proxy", "http://first:one@p.example.net:1"},
      {"all_proxy", "http://second:two@p.example.net:1"}},
     true,
     u"https=p.example.net:1;p.example.net:1",
     u"",
     {{"p.example.net:1", "first:one"}}},
    {"NoProxyWithProxy",
     {{"https_proxy", "p.example.net:1"}, {"NO_PROXY", "localhost,.example.com"}},
     true,
     u"https=p.example.net:1",
     u"localhost;*.localhost;example.com;*.example.com",
     {}},
    {"NoProxyLowerWins",
     {{"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}},
     false,
     u"",
     u"a.example;*.a.example",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProxyEnvironmentTable, ::testing::ValuesIn(kEnvironmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct NoProxyCase {
  const char* name;
  const char* no_proxy;
  const char16_t* bypass;
};

void PrintTo(const NoProxyCase& c, std::ostream* os) { *os << c.name; }

class NoProxyTable : public ::testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTable, BecomesBypassList) {
  EXPECT_EQ(NoProxyToBypassList(GetParam().no_proxy), GetParam().bypass);
}

const NoProxyCase kNoProxyCases[] = {
    {"Empty", "", u""},
    {"OnlySeparators", " , ,", u""},
    {"Star", "*", u"*"},
    {"StarAmongOthers", "example.com,*", u"*"},
    {"Domain", "example.com", u"example.com;*.example.com"},
    {"LeadingDot", ".example.com", u"example.com;*.example.com"},
    {"BothFormsOnce", "example.com,.EXAMPLE.com", u"example.com;*.example.com"},
    {"BlanksAndSemicolons", "a.example  b.example;c.example",
     u"a.example;*.a.example;b.example;*.b.example;c.example;*.c.example"},
    {"WildcardKept", "*.example.com", u"*.example.com"},
    {"LocalKept", "<local>", u"<local>"},
    {"Ipv4Address", "192.0.2.1", u"192.0.2.1"},
    {"Ipv6Address", "::1", u"::1"},
    {"Ipv6Bracketed", "[::1]", u"::1"},
    {"Ipv6BracketedWithPort", "[::1]:8080", u"::1"},
    {"PortDropped", "example.com:8080", u"example.com;*.example.com"},
    {"RangeWholeOctets", "10.0.0.0/8,192.168.0.0/16", u"10.*;192.168.*"},
    {"RangeSingleAddress", "192.0.2.7/32", u"192.0.2.7"},
    {"RangeZero", "0.0.0.0/0", u"*"},
    {"RangePartialOctet", "192.0.2.0/30", u"192.0.2.0;192.0.2.1;192.0.2.2;192.0.2.3"},
    {"RangePartialOctetMasked", "172.17.0.0/15", u"172.16.*;172.17.*"},
    {"RangeBadPrefixDropped", "10.0.0.0/33,example.com", u"example.com;*.example.com"},
    {"RangeNotAnAddressDropped", "example.com/8", u""},
    {"Ipv6RangeDropped", "fd00::/8", u""},
    // The environment is UTF-8: an internationalised name keeps its characters, and a byte
    // that is not UTF-8 becomes a unit that no host name holds (not U+FFxx).
    {"InternationalName",
     "b\xC3\xBC"
     "cher.example.com,\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.example",
     u"b\u00FCcher.example.com;*.b\u00FCcher.example.com;\u043F\u0440\u0438\u043C\u0435\u0440."
     u"example;"
     u"*.\u043F\u0440\u0438\u043C\u0435\u0440.example"},
    {"NotUtf8",
     "b\xFC"
     "cher.example.com",
     u"b\xDCFC"
     "cher.example.com;*.b\xDCFC"
     "cher.example.com"},
};

INSTANTIATE_TEST_SUITE_P(Cases, NoProxyTable, ::testing::ValuesIn(kNoProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NoProxyTable, WidestPartialRangeIsBounded) {
  std::u16string bypass = NoProxyToBypassList("10.0.0.0/9");
  size_t patterns = 1;
  for (char16_t c : bypass) patterns += c == u';';
  EXPECT_EQ(patterns, 128u);
  EXPECT_EQ(bypass.substr(0, 12), u"10.0.*;10.1.");
}

// The bypass list made from no_proxy sends a request for the internationalised name, and its
// subdomains, past the proxy from the environment; other hosts still use it.
TEST(NoProxyTable, InternationalNameBypassesTheProxy) {
  Environment environment = {{"https_proxy", "http://127.0.0.1:3128"},
                             {"no_proxy",
                              "b\xC3\xBC"
                              "cher.example.com"}};
  EnvironmentProxySettings settings = ReadProxyEnvironment(LookUp, &environment);
  struct Case {
    const char16_t* host;
    bool direct;
  } cases[] = {
      {u"b\u00FCcher.example.com", true},
      {u"www.b\u00FCcher.example.com", true},
      {u"bucher.example.com", false},
      {u"b\uFFC3\uFFBCcher.example.com", false},
  };
  for (const Case& c : cases) {
    ProxyRoute route =
        ChooseProxyRoute(settings.proxy.c_str(), settings.bypass.c_str(), true, c.host);
    EXPECT_EQ(route.direct, c.direct) << testing::PrintToString(std::u16string(c.host));
  }
}

}  // namespace
}  // namespace winhttp_internal
