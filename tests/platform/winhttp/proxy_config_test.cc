// The user's and the machine's proxy settings as WinHTTP reports them: the environment first,
// the user hive's Internet Settings when no proxy variable is set, the machine default key,
// and automatic configuration failing cleanly when there is no script (the scripts
// themselves: auto_proxy_test.cc). The tests run on the process's private hives.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/winhttp.h"
#include "winhttp/proxy_route.h"

namespace {

const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                       "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
constexpr WCHAR kInternetSettings[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr WCHAR kDefaultProxyKey[] = u"Software\\Corvane\\Tessel\\WinHttp";

std::u16string Text(const WCHAR* text) { return text == nullptr ? u"(null)" : text; }

struct IeConfig : WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  IeConfig() : WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{} {}
  ~IeConfig() {
    EXPECT_EQ(GlobalFree(lpszAutoConfigUrl), nullptr);
    EXPECT_EQ(GlobalFree(lpszProxy), nullptr);
    EXPECT_EQ(GlobalFree(lpszProxyBypass), nullptr);
  }
};

struct ProxyInfo : WINHTTP_PROXY_INFO {
  ProxyInfo() : WINHTTP_PROXY_INFO{} {}
  ~ProxyInfo() {
    EXPECT_EQ(GlobalFree(lpszProxy), nullptr);
    EXPECT_EQ(GlobalFree(lpszProxyBypass), nullptr);
  }
};

class ProxyConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      const char* value = getenv(name);
      if (value != nullptr) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, kInternetSettings);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDefaultProxyKey);
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    RegDeleteTreeW(HKEY_CURRENT_USER, kInternetSettings);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDefaultProxyKey);
  }

  static void SetString(HKEY root, const WCHAR* path, const WCHAR* name, const WCHAR* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::u16string text(value);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void SetDword(HKEY root, const WCHAR* path, const WCHAR* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ProxyConfig, EnvironmentTranslatedWithCredentialsOnlyInTheStore) {
  setenv("https_proxy", "http://alice:s3cret@P.example.net:3128", 1);
  setenv("http_proxy", "http://plain.example.net:8080", 1);
  setenv("NO_PROXY", "localhost,.example.org", 1);
  // The registry says otherwise; the environment wins.
  SetDword(HKEY_CURRENT_USER, kInternetSettings, u"ProxyEnable", 1);
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"ProxyServer", u"registry.example.net:1");
  SetDword(HKEY_CURRENT_USER, kInternetSettings, u"AutoDetect", 1);

  IeConfig config;
  config.fAutoDetect = 7;  // cleared on entry
  ASSERT_EQ(WinHttpGetIEProxyConfigForCurrentUser(&config), TRUE);
  EXPECT_EQ(config.fAutoDetect, FALSE);
  EXPECT_EQ(config.lpszAutoConfigUrl, nullptr);
  EXPECT_EQ(Text(config.lpszProxy), u"https=p.example.net:3128;http=plain.example.net:8080");
  EXPECT_EQ(Text(config.lpszProxyBypass), u"localhost;*.localhost;example.org;*.example.org");
  EXPECT_EQ(Text(config.lpszProxy).find(u"s3cret"), std::u16string::npos);
  EXPECT_EQ(Text(config.lpszProxy).find(u"alice"), std::u16string::npos);

  // The route built from those strings carries the credentials of the proxy it names.
  winhttp_internal::ProxyRoute route = winhttp_internal::ChooseProxyRoute(
      config.lpszProxy, config.lpszProxyBypass, true, u"example.com");
  EXPECT_EQ(route.proxy_url, "http://p.example.net:3128");
  EXPECT_EQ(route.credentials, "alice:s3cret");
  route = winhttp_internal::ChooseProxyRoute(config.lpszProxy, config.lpszProxyBypass, false,
                                             u"example.com");
  EXPECT_EQ(route.proxy_url, "http://plain.example.net:8080");
  EXPECT_EQ(route.credentials, "");
  EXPECT_TRUE(winhttp_internal::ChooseProxyRoute(config.lpszProxy, config.lpszProxyBypass, true,
                                                 u"www.example.org")
                  .direct);
}

TEST_F(ProxyConfig, CredentialsRenewedWithEachRead) {
  setenv("https_proxy", "http://alice:one@p.example.net:1", 1);
  {
    IeConfig config;
    ASSERT_EQ(WinHttpGetIEProxyConfigForCurrentUser(&config), TRUE);
  }
  setenv("https_proxy", "http://p.example.net:1", 1);
  {
    IeConfig config;
    ASSERT_EQ(WinHttpGetIEProxyConfigForCurrentUser(&config), TRUE);
  }
  EXPECT_EQ(winhttp_internal::ChooseProxyRoute(u"p.example.net:1", nullptr, true, u"example.com")
                .credentials,
            "");
}

TEST_F(ProxyConfig, EmptyProxyVariableStillHidesTheRegistry) {
  setenv("http_proxy", "", 1);
  SetDword(HKEY_CURRENT_USER, kInternetSettings, u"ProxyEnable", 1);
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"ProxyServer", u"registry.example.net:1");
  IeConfig config;
  ASSERT_EQ(WinHttpGetIEProxyConfigForCurrentUser(&config), TRUE);
  EXPECT_EQ(config.lpszProxy, nullptr);
}

TEST_F(ProxyConfig, RegistryWhenNoProxyVariableIsSet) {
  setenv("no_proxy", "ignored.example.org", 1);  // not a proxy source by itself
  SetDword(HKEY_CURRENT_USER, kInternetSettings, u"ProxyEnable", 1);
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"ProxyServer",
            u"http=h.example.net:80;https=s.example.net:443");
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"ProxyOverride", u"*.example.org;<local>");
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"AutoConfigURL",
            u"http://wpad.example.net/proxy.pac");
  SetDword(HKEY_CURRENT_USER, kInternetSettings, u"AutoDetect", 1);
  IeConfig config;
  ASSERT_EQ(WinHttpGetIEProxyConfigForCurrentUser(&config), TRUE);
  EXPECT_EQ(config.fAutoDetect, TRUE);
  EXPECT_EQ(Text(config.lpszAutoConfigUrl), u"http://wpad.example.net/proxy.pac");
  EXPECT_EQ(Text(config.lpszProxy), u"http=h.example.net:80;https=s.example.net:443");
  EXPECT_EQ(Text(config.lpszProxyBypass), u"*.example.org;<local>");
}

TEST_F(ProxyConfig, RegistryProxySwitchedOffKeepsAutomaticSettings) {
  SetDword(HKEY_CURRENT_USER, kInternetSettings, u"ProxyEnable", 0);
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"ProxyServer", u"h.example.net:80");
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"ProxyOverride", u"<local>");
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"AutoConfigURL",
            u"http://wpad.example.net/proxy.pac");
  IeConfig config;
  ASSERT_EQ(WinHttpGetIEProxyConfigForCurrentUser(&config), TRUE);
  EXPECT_EQ(config.fAutoDetect, FALSE);
  EXPECT_EQ(Text(config.lpszAutoConfigUrl), u"http://wpad.example.net/proxy.pac");
  EXPECT_EQ(config.lpszProxy, nullptr);
  EXPECT_EQ(config.lpszProxyBypass, nullptr);
}

TEST_F(ProxyConfig, RegistryValuesOfTheWrongTypeAreNotSettings) {
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"ProxyEnable", u"1");
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"AutoDetect", u"1");
  SetDword(HKEY_CURRENT_USER, kInternetSettings, u"AutoConfigURL", 1);
  SetString(HKEY_CURRENT_USER, kInternetSettings, u"ProxyServer", u"h.example.net:80");
  IeConfig config;
  ASSERT_EQ(WinHttpGetIEProxyConfigForCurrentUser(&config), TRUE);
  EXPECT_EQ(config.fAutoDetect, FALSE);
  EXPECT_EQ(config.lpszAutoConfigUrl, nullptr);
  EXPECT_EQ(config.lpszProxy, nullptr);
}

TEST_F(ProxyConfig, NothingAnywhereIsDirect) {
  IeConfig config;
  ASSERT_EQ(WinHttpGetIEProxyConfigForCurrentUser(&config), TRUE);
  EXPECT_EQ(config.fAutoDetect, FALSE);
  EXPECT_EQ(config.lpszAutoConfigUrl, nullptr);
  EXPECT_EQ(config.lpszProxy, nullptr);
  EXPECT_EQ(config.lpszProxyBypass, nullptr);
}

TEST_F(ProxyConfig, UnreadableUserHiveFails) {
  const char* hive = getenv("TOVREL_USER_HIVE");
  ASSERT_NE(hive, nullptr);
  // A hive too large to read is unreadable as a whole (a bad line is only skipped).
  FILE* file = fopen(hive, "w");
  ASSERT_NE(file, nullptr);
  fclose(file);
  ASSERT_EQ(truncate(hive, (64 << 20) + 1), 0);
  IeConfig config;
  config.fAutoDetect = TRUE;
  EXPECT_EQ(WinHttpGetIEProxyConfigForCurrentUser(&config), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_BADDB);
  EXPECT_EQ(config.fAutoDetect, FALSE);
  EXPECT_EQ(config.lpszProxy, nullptr);
  remove(hive);
}

TEST_F(ProxyConfig, NullOutputIsInvalidParameter) {
  EXPECT_EQ(WinHttpGetIEProxyConfigForCurrentUser(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WinHttpGetDefaultProxyConfiguration(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProxyConfig, DefaultProxyAbsentIsNoProxy) {
  setenv("https_proxy", "p.example.net:1", 1);  // the user's settings are not the machine's
  ProxyInfo info;
  info.dwAccessType = 99;
  ASSERT_EQ(WinHttpGetDefaultProxyConfiguration(&info), TRUE);
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_EQ(info.lpszProxy, nullptr);
  EXPECT_EQ(info.lpszProxyBypass, nullptr);
}

TEST_F(ProxyConfig, DefaultProxyKeyWithoutServerIsNoProxy) {
  SetString(HKEY_LOCAL_MACHINE, kDefaultProxyKey, u"ProxyBypass", u"<local>");
  ProxyInfo info;
  ASSERT_EQ(WinHttpGetDefaultProxyConfiguration(&info), TRUE);
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NO_PROXY);
  EXPECT_EQ(info.lpszProxy, nullptr);
  EXPECT_EQ(info.lpszProxyBypass, nullptr);
}

TEST_F(ProxyConfig, DefaultProxyFromTheMachineHive) {
  SetString(HKEY_LOCAL_MACHINE, kDefaultProxyKey, u"ProxyServer", u"m.example.net:3128");
  SetString(HKEY_LOCAL_MACHINE, kDefaultProxyKey, u"ProxyBypass", u"<local>;*.example.org");
  ProxyInfo info;
  ASSERT_EQ(WinHttpGetDefaultProxyConfiguration(&info), TRUE);
  EXPECT_EQ(info.dwAccessType, WINHTTP_ACCESS_TYPE_NAMED_PROXY);
  EXPECT_EQ(Text(info.lpszProxy), u"m.example.net:3128");
  EXPECT_EQ(Text(info.lpszProxyBypass), u"<local>;*.example.org");
}

struct AutoProxyCase {
  const char* name;
  HINTERNET session;
  const WCHAR* url;
  DWORD flags;
  const WCHAR* script_url;
  bool with_options;
  DWORD error;
};

void PrintTo(const AutoProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyForUrl : public ::testing::TestWithParam<AutoProxyCase> {};

HINTERNET const kSomeSession = reinterpret_cast<HINTERNET>(0x1000);

TEST_P(ProxyForUrl, FailsCleanly) {
  const AutoProxyCase& c = GetParam();
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = c.flags;
  options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  options.lpszAutoConfigUrl = c.script_url;
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, reinterpret_cast<LPWSTR>(1),
                          reinterpret_cast<LPWSTR>(1)};
  SetLastError(0);
  EXPECT_EQ(WinHttpGetProxyForUrl(c.session, c.url, c.with_options ? &options : nullptr, &info),
            FALSE);
  EXPECT_EQ(GetLastError(), c.error);
  EXPECT_EQ(info.lpszProxy, nullptr);
  EXPECT_EQ(info.lpszProxyBypass, nullptr);
}

const AutoProxyCase kAutoProxyCases[] = {
    {"AutoDetect", kSomeSession, u"https://example.com/", WINHTTP_AUTOPROXY_AUTO_DETECT, nullptr,
     true, ERROR_WINHTTP_AUTODETECTION_FAILED},
    // Detection finds nothing (the tests search no domain), so the script is asked for, from a
    // port nobody listens on.
    {"AutoDetectThenScript", kSomeSession, u"https://example.com/",
     WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL, u"http://127.0.0.1:1/proxy.pac",
     true, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
    {"ScriptUrl", kSomeSession, u"https://example.com/", WINHTTP_AUTOPROXY_CONFIG_URL,
     u"http://127.0.0.1:1/proxy.pac", true, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
    {"UnreadableUrl", kSomeSession, u"no url at all", WINHTTP_AUTOPROXY_AUTO_DETECT, nullptr, true,
     ERROR_WINHTTP_INVALID_URL},
    {"ScriptFlagWithoutUrl", kSomeSession, u"https://example.com/", WINHTTP_AUTOPROXY_CONFIG_URL,
     nullptr, true, ERROR_INVALID_PARAMETER},
    {"NoFlags", kSomeSession, u"https://example.com/", 0, nullptr, true, ERROR_INVALID_PARAMETER},
    {"NoOptions", kSomeSession, u"https://example.com/", 0, nullptr, false,
     ERROR_INVALID_PARAMETER},
    {"NoUrl", kSomeSession, nullptr, WINHTTP_AUTOPROXY_AUTO_DETECT, nullptr, true,
     ERROR_INVALID_PARAMETER},
    {"NoSession", nullptr, u"https://example.com/", WINHTTP_AUTOPROXY_AUTO_DETECT, nullptr, true,
     ERROR_INVALID_HANDLE},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProxyForUrl, ::testing::ValuesIn(kAutoProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
