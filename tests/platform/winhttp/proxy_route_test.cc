// Choosing a request's route from WinHTTP's proxy and bypass lists, and the credentials the
// route carries.
#include "winhttp/proxy_route.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "winhttp/proxy_config.h"

namespace winhttp_internal {
namespace {

struct RouteCase {
  const char* name;
  const char16_t* proxy;
  const char16_t* bypass;
  bool secure;
  const char16_t* host;
  const char* expected_url;  // empty: direct
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class ProxyRouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ProxyRouteTable, ChoosesTheRoute) {
  const RouteCase& c = GetParam();
  ProxyRoute route = ChooseProxyRoute(c.proxy, c.bypass, c.secure, c.host);
  EXPECT_EQ(route.proxy_url, c.expected_url);
  EXPECT_EQ(route.direct, std::string(c.expected_url).empty());
}

const RouteCase kRouteCases[] = {
    // The list.
    {"NullList", nullptr, nullptr, true, u"example.com", ""},
    {"EmptyList", u"", u"", true, u"example.com", ""},
    {"OnlySeparators", u" ; ;\t", nullptr, true, u"example.com", ""},
    {"PlainEntry", u"proxy.example.net:3128", nullptr, true, u"example.com",
     "http://proxy.example.net:3128"},
    {"DefaultPortIs80", u"proxy.example.net", nullptr, true, u"example.com",
     "http://proxy.example.net:80"},
    {"HostLowered", u"PROXY.Example.NET:8080", nullptr, false, u"example.com",
     "http://proxy.example.net:8080"},
    {"HttpSchemePrefix", u"http://proxy.example.net:8080", nullptr, true, u"example.com",
     "http://proxy.example.net:8080"},
    {"SchemeEqualsAndPrefix", u"https=http://p.example.net:1", nullptr, true, u"example.com",
     "http://p.example.net:1"},
    {"TrailingSlashIgnored", u"http://proxy.example.net:8080/", nullptr, true, u"example.com",
     "http://proxy.example.net:8080"},
    {"HttpsEntryForSecure", u"http=a.example.net:1;https=b.example.net:2", nullptr, true,
     u"example.com", "http://b.example.net:2"},
    {"HttpEntryForPlain", u"http=a.example.net:1;https=b.example.net:2", nullptr, false,
     u"example.com", "http://a.example.net:1"},
    {"SchemeEntryWinsOverEarlierPlain", u"plain.example.net:1 https=b.example.net:2", nullptr, true,
     u"example.com", "http://b.example.net:2"},
    {"PlainWhenNoSchemeEntry", u"http=a.example.net:1;plain.example.net:3", nullptr, true,
     u"example.com", "http://plain.example.net:3"},
    {"FirstPlainEntryWins", u"one.example.net:1;two.example.net:2", nullptr, true, u"example.com",
     "http://one.example.net:1"},
    {"SchemeNameIgnoresCase", u"HTTPS=b.example.net:2", nullptr, true, u"example.com",
     "http://b.example.net:2"},
    {"OnlyOtherSchemes", u"ftp=f.example.net:21;socks=s.example.net:1080", nullptr, true,
     u"example.com", ""},
    {"OnlyOtherSchemeEntryForThisScheme", u"http=a.example.net:1", nullptr, true, u"example.com",
     ""},
    {"SocksProxySchemeSkipped", u"socks5://s.example.net:1080;p.example.net:2", nullptr, true,
     u"example.com", "http://p.example.net:2"},
    {"BadPortSkipped", u"p.example.net:99999;q.example.net:7", nullptr, true, u"example.com",
     "http://q.example.net:7"},
    {"ZeroPortSkipped", u"p.example.net:0", nullptr, true, u"example.com", ""},
    {"EmptyPortSkipped", u"p.example.net:", nullptr, true, u"example.com", ""},
    {"EmptySchemeSkipped", u"=p.example.net:1", nullptr, true, u"example.com", ""},
    {"UrlBreakingHostSkipped", u"p.example.net?x:1;p#q:1", nullptr, true, u"example.com", ""},
    {"UserInfoNeverUsed", u"http://user:secret@p.example.net:8", nullptr, true, u"example.com",
     "http://p.example.net:8"},
    {"Ipv4Proxy", u"127.0.0.1:3128", nullptr, true, u"example.com", "http://127.0.0.1:3128"},
    {"Ipv6Proxy", u"[::1]:3128", nullptr, true, u"example.com", "http://[::1]:3128"},
    {"Ipv6ProxyDefaultPort", u"[::1]", nullptr, true, u"example.com", "http://[::1]:80"},
    {"Ipv6WithoutBracketsSkipped", u"::1:3128", nullptr, true, u"example.com", ""},
    // The bypass list.
    {"ExactBypass", u"p.example.net:1", u"example.com", true, u"example.com", ""},
    {"ExactBypassOtherHost", u"p.example.net:1", u"example.com", true, u"www.example.com",
     "http://p.example.net:1"},
    {"BypassIgnoresCase", u"p.example.net:1", u"EXAMPLE.com", true, u"Example.COM", ""},
    {"WildcardSubdomain", u"p.example.net:1", u"*.example.com", true, u"a.b.example.com", ""},
    {"WildcardNotTheDomainItself", u"p.example.net:1", u"*.example.com", true, u"example.com",
     "http://p.example.net:1"},
    {"WildcardMiddle", u"p.example.net:1", u"www.*.example.com", true, u"www.eu.example.com", ""},
    {"WildcardPrefixOfAddress", u"p.example.net:1", u"10.*", true, u"10.1.2.3", ""},
    {"WildcardNoFalseSuffix", u"p.example.net:1", u"*.example.com", true, u"example.com.evil",
     "http://p.example.net:1"},
    {"StarBypassesAll", u"p.example.net:1", u"*", true, u"anything.example.org", ""},
    {"BypassSemicolonsAndBlanks", u"p.example.net:1", u"a.example.org; b.example.org\tc", true,
     u"b.example.org", ""},
    {"LocalMatchesDotlessName", u"p.example.net:1", u"<local>", true, u"intranet", ""},
    {"LocalIgnoresCase", u"p.example.net:1", u"<LOCAL>", true, u"localhost", ""},
    {"LocalNotDottedName", u"p.example.net:1", u"<local>", true, u"www.example.com",
     "http://p.example.net:1"},
    {"LocalNotIpv6Address", u"p.example.net:1", u"<local>", true, u"::1", "http://p.example.net:1"},
    {"BypassSchemeMatches", u"p.example.net:1", u"https://example.com", true, u"example.com", ""},
    {"BypassSchemeOther", u"p.example.net:1", u"http://example.com", true, u"example.com",
     "http://p.example.net:1"},
    {"BypassWithPortNeverMatches", u"p.example.net:1", u"example.com:443", true, u"example.com",
     "http://p.example.net:1"},
    {"BypassIpv6Bracketed", u"p.example.net:1", u"[::1]", true, u"::1", ""},
    {"BypassIpv6BareAgainstBracketedHost", u"p.example.net:1", u"::1", true, u"[::1]", ""},
    {"BypassIpv6WithPortNeverMatches", u"p.example.net:1", u"[::1]:80", true, u"::1",
     "http://p.example.net:1"},
    {"BypassWithoutProxyIsDirect", nullptr, u"example.com", true, u"example.com", ""},
    {"ManyStarsStayCheap", u"p.example.net:1", u"*a*a*a*a*a*a*a*a*a*a*b", true,
     u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "http://p.example.net:1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProxyRouteTable, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ProxyRouteCredentials : public ::testing::Test {
 protected:
  void TearDown() override { StoreProxyCredentials({}); }
};

TEST_F(ProxyRouteCredentials, TakenFromTheStoreByHostAndPort) {
  StoreProxyCredentials(
      {{"p.example.net:3128", "alice:s3cret"}, {"p.example.net:80", "bob:other"}});
  EXPECT_EQ(ChooseProxyRoute(u"P.EXAMPLE.NET:3128", nullptr, true, u"example.com").credentials,
            "alice:s3cret");
  EXPECT_EQ(ChooseProxyRoute(u"p.example.net", nullptr, true, u"example.com").credentials,
            "bob:other");
  EXPECT_EQ(ChooseProxyRoute(u"q.example.net:3128", nullptr, true, u"example.com").credentials, "");
  // Going direct carries nothing.
  ProxyRoute bypassed =
      ChooseProxyRoute(u"p.example.net:3128", u"example.com", true, u"example.com");
  EXPECT_TRUE(bypassed.direct);
  EXPECT_EQ(bypassed.credentials, "");
}

TEST_F(ProxyRouteCredentials, UserInfoInTheListIsNotACredential) {
  StoreProxyCredentials({});
  ProxyRoute route =
      ChooseProxyRoute(u"http://mallory:guess@p.example.net:1", nullptr, true, u"example.com");
  EXPECT_EQ(route.proxy_url, "http://p.example.net:1");
  EXPECT_EQ(route.credentials, "");
}

}  // namespace
}  // namespace winhttp_internal
