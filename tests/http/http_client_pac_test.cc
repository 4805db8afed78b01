// The HTTP client with a proxy auto-config script named in the user's settings: the script
// sends one host through a real proxy (tinyproxy) and the others direct, and the requests
// really go the way it says. Everything runs on 127.0.0.1: "localhost" is the host the
// script sends through the proxy, "127.0.0.1" the one it lets through directly; the script's
// server is also the origin server, and its log tells which requests arrived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/holders.h"
#include "http/http_client.h"
#include "http/network_config.h"
#include "http/quarry_config.h"
#include "support/pac_test_server.h"
#include "support/tinyproxy_fixture.h"
#include "support/wide_text.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr WCHAR kInternetSettings[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

using test_support::Wide;

void SetString(const WCHAR* name, const std::string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  std::u16string text = Wide(value);
  EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

HRESULT Get(const std::string& url, DWORD* status) {
  WinHttp client;
  ScopedCoMem<WCHAR> headers;
  ComPtr<IStream> body;
  std::u16string wide = Wide(url);
  return client.ExecuteHttpRequestIStreamResponse(kHttpVerbGet, wide.c_str(), nullptr, nullptr,
                                                  false, status, headers.Receive(), body.Receive(),
                                                  nullptr);
}

class HttpClientPacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    (void)RegDeleteTreeW(HKEY_CURRENT_USER, kInternetSettings);
    QuarryConfig::ResetForTesting();
    ResetNetworkConfig();
  }
  void TearDown() override {
    ResetNetworkConfig();
    (void)RegDeleteTreeW(HKEY_CURRENT_USER, kInternetSettings);
    QuarryConfig::ResetForTesting();
  }
  static void ResetNetworkConfig() {
    std::lock_guard<std::mutex> hold(NetworkConfig::lock());
    NetworkConfig::Clear();
  }
};

TEST_F(HttpClientPacTest, TheScriptChoosesTheProxyPerHost) {
  tovrel::test::PacTestServer pac;
  ASSERT_TRUE(pac.Start());
  tovrel::test::TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  pac.WriteScript("proxy.pac",
                  "function FindProxyForURL(url, host) {\n"
                  "  if (host == \"localhost\") return \"PROXY " +
                      proxy.address() +
                      "\";\n"
                      "  return \"DIRECT\";\n"
                      "}\n");
  SetString(u"AutoConfigURL", pac.Url("/proxy.pac"));

  const std::string port = std::to_string(pac.port());
  const std::string proxied = "http://localhost:" + port + "/status?code=200&via=proxy";
  const std::string direct = "http://127.0.0.1:" + port + "/status?code=200&via=direct";
  DWORD status = 0;
  ASSERT_EQ(Get(proxied, &status), S_OK);
  EXPECT_EQ(status, 200u);
  ASSERT_EQ(Get(direct, &status), S_OK);
  EXPECT_EQ(status, 200u);

  // The proxy carried exactly the request for the host the script sent to it.
  EXPECT_THAT(proxy.Requests(), Contains("GET " + proxied)) << proxy.ReadLog();
  EXPECT_THAT(proxy.Requests(), Not(Contains(HasSubstr("via=direct"))));
  // Both arrived, and the script was fetched once.
  std::vector<std::string> requests = pac.Requests();
  EXPECT_THAT(requests, Contains("localhost:" + port + " /status?code=200&via=proxy"));
  EXPECT_THAT(requests, Contains("127.0.0.1:" + port + " /status?code=200&via=direct"));
  EXPECT_EQ(std::count(requests.begin(), requests.end(), pac.address() + " /proxy.pac"), 1);

  // The user's configuration, with its script, is the one that worked.
  std::lock_guard<std::mutex> hold(NetworkConfig::lock());
  ASSERT_GE(NetworkConfig::last_working_index(), 0);
  Config* working = NetworkConfig::config_at(NetworkConfig::last_working_index());
  ASSERT_NE(working->auto_config_url, nullptr);
  EXPECT_EQ(std::u16string(working->auto_config_url), Wide(pac.Url("/proxy.pac")));
}

TEST_F(HttpClientPacTest, AScriptThatCannotBeFetchedFallsBackToDirect) {
  tovrel::test::PacTestServer pac;
  ASSERT_TRUE(pac.Start());
  SetString(u"AutoConfigURL", pac.Url("/missing.pac"));
  DWORD status = 0;
  ASSERT_EQ(Get(pac.Url("/status?code=200&via=fallback"), &status), S_OK);
  EXPECT_EQ(status, 200u);
  std::vector<std::string> requests = pac.Requests();
  EXPECT_THAT(requests, Contains(pac.address() + " /missing.pac"));
  EXPECT_THAT(requests, Contains(pac.address() + " /status?code=200&via=fallback"));
  // The direct configuration worked, not the user's.
  std::lock_guard<std::mutex> hold(NetworkConfig::lock());
  ASSERT_GE(NetworkConfig::last_working_index(), 0);
  Config* working = NetworkConfig::config_at(NetworkConfig::last_working_index());
  EXPECT_EQ(working->auto_config_url, nullptr);
  EXPECT_FALSE(working->auto_detect);
}

}  // namespace
