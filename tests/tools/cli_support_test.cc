// The command line's shared helpers: what reaches a terminal from outside, the failure line a
// person reads, and what the command tells about a key the module cannot use.
#include "tools/tovrel/cli_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <utility>

#include "support/rsa_test_keys.h"
#include "support/temp_files.h"

namespace {

using tovrel_cli::TerminalText;

TEST(TovrelCliSupport, TerminalTextEscapesEveryControlCharacter) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"invalid_grant", "invalid_grant"},
      {"", ""},
      // The trace log's notation for line breaks.
      {"one\r\ntwo\n", "one\\r\\ntwo\\n"},
      // ESC, BEL, TAB, NUL, DEL: none reaches the terminal as itself.
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\x1b[2J", "\\x1b[2J"},
      {"a\tb", "a\\x09b"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      // C1 controls in UTF-8 (U+009B is a one-character CSI for some terminals).
      {"\xc2\x9b"
       "31m",
       "\\x9b31m"},
      {"\xc2\x80\xc2\x9f", "\\x80\\x9f"},
      // Printable text beyond ASCII is kept, U+00A0 (C2 A0) and U+FFFD among it.
      {"caf\xc3\xa9 \xc2\xa0 \xef\xbf\xbd", "caf\xc3\xa9 \xc2\xa0 \xef\xbf\xbd"},
      // A lone C2 at the end is not a control character.
      {"x\xc2", "x\xc2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalText(c.text), c.shown) << c.shown;
  }
}

// Every proxy variable the command names is unset for a case and restored afterwards.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                           "HTTP_PROXY",  "all_proxy",   "ALL_PROXY"};

 private:
  std::map<std::string, std::string> saved_;
};

// The proxy a failure or warning is said to come from: the variable the platform reads, and
// its URL without user name and password.
TEST(TovrelCliSupport, EnvironmentProxyIsTheOneThePlatformReadsWithoutCredentials) {
  struct Case {
    std::map<std::string, std::string> variables;
    const char* variable;
    const char* url;
  } cases[] = {
      {{}, "", ""},
      {{{"https_proxy", "http://alice:s3cret@proxy.example.net:3128"}},
       "https_proxy",
       "http://proxy.example.net:3128"},
      // Lower case before upper case, https before http before all.
      {{{"HTTPS_PROXY", "http://upper.example.net:1"}, {"https_proxy", "lower.example.net:2"}},
       "https_proxy",
       "lower.example.net:2"},
      {{{"all_proxy", "http://all.example.net:3"},
        {"http_proxy", "http://bob@plain.example.net:4/"}},
       "http_proxy",
       "http://plain.example.net:4"},
      {{{"ALL_PROXY", "http://u:p@all.example.net:5"}}, "ALL_PROXY", "http://all.example.net:5"},
      // A CGI server makes HTTP_PROXY from a request's header: never taken.
      {{{"HTTP_PROXY", "http://cgi.example.net:6"}}, "", ""},
      // An '@' in the password, and one in a password that holds a '/' and a '?'.
      {{{"https_proxy", "http://a:b@c@proxy.example.net:7"}},
       "https_proxy",
       "http://proxy.example.net:7"},
      {{{"https_proxy", "http://a:pa/ss?@proxy.example.net:9/"}},
       "https_proxy",
       "http://proxy.example.net:9"},
  };
  for (const Case& c : cases) {
    ProxyEnvironment clean;
    for (const auto& [name, value] : c.variables) setenv(name.c_str(), value.c_str(), 1);
    const tovrel_cli::EnvironmentProxySetting proxy = tovrel_cli::EnvironmentProxy();
    EXPECT_EQ(proxy.variable, c.variable) << c.url;
    EXPECT_EQ(proxy.url, c.url) << c.variable;
    EXPECT_EQ(proxy.url.find("s3cret"), std::string::npos);
  }
}

// What config shows of a proxy's or a PAC script's URL: never a user name or password, nor a
// query that may carry a token.
TEST(TovrelCliSupport, WithoutCredentialsKeepsSchemeHostPortAndPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://proxy.example.net:3128", "http://proxy.example.net:3128"},
      {"http://ops:hunter2@proxy.example.net:3128", "http://proxy.example.net:3128"},
      {"http://a:pa/ss?@proxy.example.net:9/", "http://proxy.example.net:9/"},
      {"http://config.example.net/proxy.pac?token=hunter2", "http://config.example.net/proxy.pac"},
      {"ops:hunter2@proxy.example.net:3128", "proxy.example.net:3128"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(tovrel_cli::WithoutCredentials(url), shown) << url;
  }
}

// The segments of an assertion, as --dry-run decodes them: base64url without padding, and
// nothing else.
TEST(TovrelCliSupport, Base64UrlDecodeTakesOnlyUnpaddedBase64Url) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"eyJhbGciOiJSUzI1NiJ9", true, "{\"alg\":\"RS256\"}"},
      {"_-8", true, "\xff\xef"},
      {"YQ", true, "a"},
      {"YQ==", false, ""},   // padding is not base64url's
      {"Y", false, ""},      // six bits are no byte
      {"YR", false, ""},     // the leftover bits of "a" must be zero
      {"a+/b", false, ""},   // base64's own alphabet
      {"YW Jj", false, ""},  // a space
  };
  for (const Case& c : cases) {
    std::string bytes = "left over";
    EXPECT_EQ(tovrel_cli::Base64UrlDecode(c.text, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

}  // namespace
