// The sources of proxy configuration: the user's settings (the environment, else the user
// hive's Internet Settings), the machine-wide default, and automatic configuration (a proxy
// auto-config script, named or found by WPAD: auto_proxy.h).
#include "winhttp/proxy_config.h"

#include <stdlib.h>

#include <cstring>
#include <string>

#include "platform/registry.h"
#include "platform/winhttp.h"
#include "win32/no_throw.h"
#include "winhttp/auto_proxy.h"
#include "winhttp/observer.h"

namespace {

// Where a user keeps proxy settings the Windows way.
constexpr WCHAR kInternetSettingsKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The machine-wide proxy that WinHttpGetDefaultProxyConfiguration reports (on Windows the
// "netsh winhttp" setting). REG_SZ values "ProxyServer" (a proxy list) and "ProxyBypass".
constexpr WCHAR kDefaultProxyKey[] = u"Software\\Corvane\\Tessel\\WinHttp";

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A copy of `text` for the caller to free with GlobalFree; null for empty text, as the
// platform reports a setting that is not there.
bool CopyToGlobal(const std::u16string& text, LPWSTR* out) {
  *out = nullptr;
  if (text.empty()) return true;
  auto* copy = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return false;
  memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *out = copy;
  return true;
}

class RegistryKey {
 public:
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY* Receive() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A string value (REG_SZ or REG_EXPAND_SZ, without expansion), cut at its first zero. A value
// that is missing or of another type reads as empty: it is not a setting.
LSTATUS ReadString(HKEY key, const WCHAR* name, std::u16string* value) {
  value->clear();
  DWORD type = REG_NONE;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_SUCCESS;
  std::u16string buffer(size / sizeof(WCHAR) + 1, u'\0');
  size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  status =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  if (status != ERROR_SUCCESS) return status;
  buffer.resize(size / sizeof(WCHAR));
  *value = buffer.substr(0, buffer.find(u'\0'));
  return ERROR_SUCCESS;
}

// A REG_DWORD value; 0 when missing or of another type.
LSTATUS ReadDword(HKEY key, const WCHAR* name, DWORD* value) {
  *value = 0;
  DWORD type = REG_NONE;
  DWORD data = 0;
  DWORD size = sizeof(data);
  LSTATUS status =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_MORE_DATA) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  if (type == REG_DWORD && size == sizeof(data)) *value = data;
  return ERROR_SUCCESS;
}

struct UserProxySettings {
  bool auto_detect = false;
  std::u16string auto_config_url;
  std::u16string proxy;
  std::u16string bypass;
};

LSTATUS ReadInternetSettings(UserProxySettings* settings) {
  RegistryKey key;
  LSTATUS status =
      RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettingsKey, 0, KEY_QUERY_VALUE, key.Receive());
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  DWORD proxy_enable = 0;
  DWORD auto_detect = 0;
  if ((status = ReadDword(key.get(), u"ProxyEnable", &proxy_enable)) != ERROR_SUCCESS ||
      (status = ReadDword(key.get(), u"AutoDetect", &auto_detect)) != ERROR_SUCCESS ||
      (status = ReadString(key.get(), u"AutoConfigURL", &settings->auto_config_url)) !=
          ERROR_SUCCESS) {
    return status;
  }
  settings->auto_detect = auto_detect != 0;
  // The proxy and its bypass list count only while the proxy is switched on.
  if (proxy_enable != 0) {
    if ((status = ReadString(key.get(), u"ProxyServer", &settings->proxy)) != ERROR_SUCCESS ||
        (status = ReadString(key.get(), u"ProxyOverride", &settings->bypass)) != ERROR_SUCCESS) {
      return status;
    }
  }
  return ERROR_SUCCESS;
}

const char* ProcessEnvironment(const char* name, void* /*context*/) { return getenv(name); }

// Tells the observer that the proxy script at `script_url` gave no proxy, with the script's
// URL cut before its query and without user information.
void ReportScriptFailure(const WCHAR* script_url, DWORD error) {
  std::string url;
  for (const WCHAR* c = script_url; *c != 0 && *c != u'?' && *c != u'#'; ++c) {
    url += *c < 0x80 ? static_cast<char>(*c) : '?';
  }
  size_t host = url.find("://");
  host = host == std::string::npos ? 0 : host + 3;
  size_t at = url.rfind('@', url.find('/', host));
  if (at != std::string::npos && at >= host) url.erase(host, at + 1 - host);
  PlatformWinHttpReport report = {};
  report.proxy_script = true;
  report.verb = "";
  report.url = url.c_str();
  report.proxy = "";
  report.tls_version = "";
  report.error = error;
  winhttp_internal::ReportToObserver(report);
}

}  // namespace

extern "C" {

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxy_config) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (proxy_config == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *proxy_config = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{};
    UserProxySettings settings;
    {
      winhttp_internal::EnvironmentProxySettings environment =
          winhttp_internal::ReadProxyEnvironment(ProcessEnvironment, nullptr);
      // Each read of the user's settings renews the credentials the routes use, so both always
      // come from the same reading.
      winhttp_internal::StoreProxyCredentials(std::move(environment.credentials));
      if (environment.present) {
        settings.proxy = std::move(environment.proxy);
        settings.bypass = std::move(environment.bypass);
      } else {
        LSTATUS status = ReadInternetSettings(&settings);
        if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
      }
    }
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG result{};
    result.fAutoDetect = settings.auto_detect ? TRUE : FALSE;
    if (!CopyToGlobal(settings.auto_config_url, &result.lpszAutoConfigUrl) ||
        !CopyToGlobal(settings.proxy, &result.lpszProxy) ||
        !CopyToGlobal(settings.bypass, &result.lpszProxyBypass)) {
      GlobalFree(result.lpszAutoConfigUrl);
      GlobalFree(result.lpszProxy);
      GlobalFree(result.lpszProxyBypass);
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    *proxy_config = result;
    return TRUE;
  });
}

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* proxy_info) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (proxy_info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *proxy_info = WINHTTP_PROXY_INFO{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    std::u16string proxy;
    std::u16string bypass;
    {
      RegistryKey key;
      LSTATUS status =
          RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDefaultProxyKey, 0, KEY_QUERY_VALUE, key.Receive());
      if (status == ERROR_FILE_NOT_FOUND) return TRUE;
      if (status == ERROR_SUCCESS) status = ReadString(key.get(), u"ProxyServer", &proxy);
      if (status == ERROR_SUCCESS) status = ReadString(key.get(), u"ProxyBypass", &bypass);
      if (status != ERROR_SUCCESS) return Fail(static_cast<DWORD>(status));
    }
    if (proxy.empty()) return TRUE;
    WINHTTP_PROXY_INFO result{WINHTTP_ACCESS_TYPE_NAMED_PROXY, nullptr, nullptr};
    if (!CopyToGlobal(proxy, &result.lpszProxy) || !CopyToGlobal(bypass, &result.lpszProxyBypass)) {
      GlobalFree(result.lpszProxy);
      GlobalFree(result.lpszProxyBypass);
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    *proxy_info = result;
    return TRUE;
  });
}

BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url,
                           WINHTTP_AUTOPROXY_OPTIONS* autoproxy_options,
                           WINHTTP_PROXY_INFO* proxy_info) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (proxy_info != nullptr) *proxy_info = WINHTTP_PROXY_INFO{};
    if (session == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (url == nullptr || *url == u'\0' || autoproxy_options == nullptr || proxy_info == nullptr) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    const DWORD flags = autoproxy_options->dwFlags;
    if ((flags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL)) == 0 ||
        ((flags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0 &&
         autoproxy_options->lpszAutoConfigUrl == nullptr)) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    winhttp_internal::ProxyAnswer answer;
    DWORD error = winhttp_internal::FindProxyAutomatically(url, *autoproxy_options, &answer);
    if (error != ERROR_SUCCESS) {
      if ((flags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0) {
        ReportScriptFailure(autoproxy_options->lpszAutoConfigUrl, error);
      }
      return Fail(error);
    }
    WINHTTP_PROXY_INFO result{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    if (!answer.direct) {
      result.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      if (!CopyToGlobal(answer.proxy_list, &result.lpszProxy)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    *proxy_info = result;
    return TRUE;
  });
}

}  // extern "C"
