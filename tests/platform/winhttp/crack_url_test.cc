// WinHttpCrackUrl: the parts of http and https URLs, the scheme's default port, and the two
// failures the HTTP client tells apart.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"
#include "platform/winhttp.h"

namespace {

struct Cracked {
  std::u16string scheme, host, user, password, path, extra;
  INTERNET_SCHEME n_scheme{};
  INTERNET_PORT port = 0;
};

// Asks for every part as a pointer into the URL, as the client does.
bool Crack(const std::u16string& url, Cracked& out) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      parts.dwUserNameLength = parts.dwPasswordLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return false;
  auto take = [](LPWSTR p, DWORD n) { return p ? std::u16string(p, n) : std::u16string(); };
  out.scheme = take(parts.lpszScheme, parts.dwSchemeLength);
  out.host = take(parts.lpszHostName, parts.dwHostNameLength);
  out.user = take(parts.lpszUserName, parts.dwUserNameLength);
  out.password = take(parts.lpszPassword, parts.dwPasswordLength);
  out.path = take(parts.lpszUrlPath, parts.dwUrlPathLength);
  out.extra = take(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  out.n_scheme = parts.nScheme;
  out.port = parts.nPort;
  // Parts point into the URL itself.
  EXPECT_GE(parts.lpszHostName, url.c_str());
  EXPECT_LE(parts.lpszHostName, url.c_str() + url.size());
  return true;
}

TEST(WinHttpCrackUrl, SplitsHttpAndHttpsUrls) {
  struct Case {
    const char16_t* url;
    INTERNET_SCHEME scheme;
    const char16_t* host;
    INTERNET_PORT port;
    const char16_t* path;
    const char16_t* extra;
  } cases[] = {
      {u"https://oauth2.example.com/oauth2/v4/token", INTERNET_SCHEME_HTTPS, u"oauth2.example.com",
       443, u"/oauth2/v4/token", u""},
      {u"http://example.com", INTERNET_SCHEME_HTTP, u"example.com", 80, u"", u""},
      {u"HTTP://example.org:8080/a/b?x=1&y=2", INTERNET_SCHEME_HTTP, u"example.org", 8080, u"/a/b",
       u"?x=1&y=2"},
      {u"https://127.0.0.1:4443/?q#frag", INTERNET_SCHEME_HTTPS, u"127.0.0.1", 4443, u"/",
       u"?q#frag"},
      {u"https://[::1]:9/p", INTERNET_SCHEME_HTTPS, u"[::1]", 9, u"/p", u""},
      {u"https://example.net:/p", INTERNET_SCHEME_HTTPS, u"example.net", 443, u"/p", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url, c.url + std::u16string_view(c.url).size()));
    Cracked out;
    ASSERT_TRUE(Crack(c.url, out));
    EXPECT_EQ(out.n_scheme, c.scheme);
    EXPECT_EQ(out.host, c.host);
    EXPECT_EQ(out.port, c.port);
    EXPECT_EQ(out.path, c.path);
    EXPECT_EQ(out.extra, c.extra);
  }
}

TEST(WinHttpCrackUrl, UserAndPasswordAreTheirOwnParts) {
  Cracked out;
  ASSERT_TRUE(Crack(u"http://user:secret@example.com:81/x", out));
  EXPECT_EQ(out.user, u"user");
  EXPECT_EQ(out.password, u"secret");
  EXPECT_EQ(out.host, u"example.com");
  EXPECT_EQ(out.port, 81);
}

TEST(WinHttpCrackUrl, RejectsWhatIsNotAnHttpUrl) {
  struct Case {
    const char16_t* url;
    DWORD error;
  } cases[] = {
      {u"ftp://example.com/file", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {u"example.com/path", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {u"", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
      {u"https:example.com", ERROR_WINHTTP_INVALID_URL},
      {u"https:///path", ERROR_WINHTTP_INVALID_URL},
      {u"https://example.com:99999/", ERROR_WINHTTP_INVALID_URL},
      {u"https://example.com:8x/", ERROR_WINHTTP_INVALID_URL},
      {u"https://[::1/", ERROR_WINHTTP_INVALID_URL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url, c.url + std::u16string_view(c.url).size()));
    Cracked out;
    SetLastError(0);
    EXPECT_FALSE(Crack(c.url, out));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST(WinHttpCrackUrl, CopiesIntoCallerBuffersAndSaysWhenOneIsTooSmall) {
  char16_t host[16];
  char16_t path[4];
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.lpszHostName = host;
  parts.dwHostNameLength = 16;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 4;
  EXPECT_FALSE(WinHttpCrackUrl(u"https://example.com/long/path", 0, 0, &parts));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(parts.dwUrlPathLength, 11u);  // the path and its terminating zero
  EXPECT_EQ(std::u16string(host), u"example.com");
  EXPECT_EQ(parts.dwHostNameLength, 11u);

  URL_COMPONENTS wrong_size{};
  wrong_size.dwStructSize = sizeof(wrong_size) - 1;
  EXPECT_FALSE(WinHttpCrackUrl(u"https://example.com/", 0, 0, &wrong_size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
