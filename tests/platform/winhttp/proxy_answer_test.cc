// A proxy auto-config script's answer read as WinHTTP proxy settings: keywords in any case,
// blanks anywhere, entries this layer cannot use skipped, the first DIRECT ending the list.
#include "winhttp/proxy_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using winhttp_internal::ProxyAnswer;
using winhttp_internal::ReadProxyAnswer;

struct AnswerCase {
  const char* answer;
  bool usable;
  bool direct;
  const char16_t* proxy_list;
  const char* note_part;  // a piece of the note, or "" for no note at all
};

TEST(ProxyAnswer, ReadsEveryFormAScriptGives) {
  const AnswerCase cases[] = {
      {"DIRECT", true, true, u"", ""},
      {"direct", true, true, u"", ""},
      {"  DIRECT ;  ", true, true, u"", ""},
      {"PROXY p.example.net:3128", true, false, u"p.example.net:3128", ""},
      {"proxy p.example.net:3128", true, false, u"p.example.net:3128", ""},
      {"HTTP p.example.net:3128", true, false, u"p.example.net:3128", ""},
      {"\tPROXY\t p.example.net:3128 \n", true, false, u"p.example.net:3128", ""},
      {"PROXY p.example.net", true, false, u"p.example.net:80", ""},
      {"PROXY [::1]:8080", true, false, u"[::1]:8080", ""},
      {"PROXY 127.0.0.1:3128", true, false, u"127.0.0.1:3128", ""},
      {"PROXY a.example.net:1; PROXY b.example.net:2", true, false,
       u"a.example.net:1;b.example.net:2", ""},
      {"PROXY a.example.net:1;PROXY b.example.net:2;", true, false,
       u"a.example.net:1;b.example.net:2", ""},
      {";;PROXY a.example.net:1;;", true, false, u"a.example.net:1", ""},
      // A trailing DIRECT is left to the caller's own fall-back; one first wins outright.
      {"PROXY a.example.net:1; DIRECT", true, false, u"a.example.net:1", "DIRECT after"},
      {"DIRECT; PROXY a.example.net:1", true, true, u"", ""},
      {"PROXY a.example.net:1; DIRECT; PROXY b.example.net:2", true, false, u"a.example.net:1",
       "DIRECT after"},
      // Only plain HTTP proxies are spoken to.
      {"HTTPS s.example.net:443; PROXY a.example.net:1", true, false, u"a.example.net:1",
       "only HTTP proxies"},
      {"SOCKS s.example.net:1080; DIRECT", true, true, u"", "only HTTP proxies"},
      {"SOCKS5 s.example.net:1080; socks4 t.example.net:1080; PROXY a.example.net:1", true, false,
       u"a.example.net:1", "skipped \"SOCKS5 s.example.net:1080\""},
      // Unreadable entries are skipped, the rest is used.
      {"PROXY a.example.net:99999; PROXY b.example.net:2", true, false, u"b.example.net:2",
       "unreadable entry skipped"},
      {"PROXY :8080; DIRECT", true, true, u"", "unreadable"},
      {"PROXY a.example.net:80x; DIRECT", true, true, u"", "unreadable"},
      {"PROXY a b:1; DIRECT", true, true, u"", "unreadable"},
      {"PROXY a=b:1; DIRECT", true, true, u"", "unreadable"},
      {"PROXY [::1; DIRECT", true, true, u"", "unreadable"},
      {"DIRECT x.example.net:1; PROXY a.example.net:1", true, false, u"a.example.net:1",
       "unreadable"},
      {"FTP f.example.net:21; DIRECT", true, true, u"", "unknown entry skipped"},
      // Nothing this layer can use.
      {"", false, false, u"", "no usable entry"},
      {"  ;  ", false, false, u"", "no usable entry"},
      {"SOCKS s.example.net:1080", false, false, u"", "no usable entry"},
      {"HTTPS s.example.net:443", false, false, u"", "only HTTP proxies"},
      {"PROXY", false, false, u"", "unreadable"},
      {"nonsense", false, false, u"", "unknown entry"},
      // Credentials in an entry are not a proxy this layer can use, and the note that quotes
      // the entry shows the host only.
      {"PROXY alice:hunter2@p.example.net:3128; DIRECT", true, true, u"",
       "unreadable entry skipped \"PROXY ***@p.example.net:3128\""},
      {"PROXY alice@p.example.net:3128", false, false, u"", "\"PROXY ***@p.example.net:3128\""},
      {"SOCKS5 bob:hunter2@s.example.net:1080; PROXY a.example.net:1", true, false,
       u"a.example.net:1", "skipped \"SOCKS5 ***@s.example.net:1080\""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.answer);
    ProxyAnswer answer = ReadProxyAnswer(c.answer);
    EXPECT_EQ(answer.usable, c.usable);
    EXPECT_EQ(answer.direct, c.direct);
    EXPECT_EQ(answer.proxy_list, c.proxy_list);
    if (*c.note_part == 0) {
      EXPECT_EQ(answer.note, "");
    } else {
      EXPECT_THAT(answer.note, HasSubstr(c.note_part));
    }
  }
}

// Whatever quotes a proxy for the debugger output shows no user name or password: a PAC
// answer's entry, a proxy URL from a setting, a line that holds either.
TEST(ProxyAnswer, CredentialsAreHiddenFromWhatIsShown) {
  struct Case {
    const char* text;
    const char* shown;
  } const cases[] = {
      {"PROXY alice:hunter2@p.example.net:3128", "PROXY ***@p.example.net:3128"},
      {"http://alice:hunter2@p.example.net:3128/", "http://***@p.example.net:3128/"},
      {"PROXY a:b@c@p.example.net:1; PROXY u:v@q.example.net:2",
       "PROXY ***@p.example.net:1; PROXY ***@q.example.net:2"},
      {"skipped \"PROXY alice:hunter2@p.example.net:3128\", then",
       "skipped \"PROXY ***@p.example.net:3128\", then"},
      {"PROXY\talice:hunter2@p.example.net:3128\n", "PROXY\t***@p.example.net:3128\n"},
      // Nothing to hide: the text as it is.
      {"PROXY p.example.net:3128; DIRECT", "PROXY p.example.net:3128; DIRECT"},
      {"", ""},
      {"@", "***@"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winhttp_internal::HideProxyCredentials(c.text), c.shown) << c.text;
  }
  // However long the entry, the note's quote is cut after the mask, never through it.
  const std::string password(100, 'p');
  ProxyAnswer long_one = ReadProxyAnswer("PROXY alice:" + password + "@p.example.net:3128");
  EXPECT_EQ(long_one.note.find("ppp"), std::string::npos) << long_one.note;
  EXPECT_THAT(long_one.note, HasSubstr("***@p.example.net:3128"));
}

TEST(ProxyAnswer, AHugeAnswerGivesABoundedNote) {
  std::string answer(100000, 'x');
  answer += "; " + std::string(100000, 'y') + "; PROXY a.example.net:1";
  for (int i = 0; i < 1000; ++i) answer += "; BOGUS entry";
  ProxyAnswer read = ReadProxyAnswer(answer);
  EXPECT_TRUE(read.usable);
  EXPECT_EQ(read.proxy_list, u"a.example.net:1");
  EXPECT_LT(read.note.size(), 1024u);
}

}  // namespace
