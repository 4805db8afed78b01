// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label); the URL
// check is a plain predicate.
#include "tovrel/token_endpoint.h"

#include <string_view>

#include "platform/winhttp.h"
#include "utilities/core/function_tracer.h"
#include "utilities/core/holders.h"
#include "utilities/core/string_utils.h"

TRACE_SOURCE_FILE("tovrel\\token_endpoint.cc")

namespace {

// "127.a.b.c" with four plain decimal parts of at most 255 and no leading zeros: the one
// spelling of an IPv4 loopback address that every resolver reads the same way.
bool IsIpv4Loopback(std::u16string_view host) {
  int parts = 0;
  size_t at = 0;
  while (at <= host.size()) {
    size_t end = host.find(u'.', at);
    if (end == std::u16string_view::npos) end = host.size();
    std::u16string_view part = host.substr(at, end - at);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == u'0')) return false;
    unsigned value = 0;
    for (char16_t c : part) {
      if (c < u'0' || c > u'9') return false;
      value = value * 10 + (c - u'0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

bool IsLoopbackHost(std::u16string_view host) {
  return EqualsAsciiNoCase(host, u"localhost") || host == u"[::1]" || IsIpv4Loopback(host);
}

}  // namespace

bool IsAcceptableTokenEndpointUrl(const WCHAR* url) {
  if (url == nullptr) return false;
  // The same reading of the URL as the HTTP client's, so the host checked here is the host
  // it connects to.
  URL_COMPONENTS components = {};
  components.dwStructSize = sizeof(components);
  components.dwHostNameLength = static_cast<DWORD>(-1);
  components.dwUrlPathLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url, 0, 0, &components) || components.lpszHostName == nullptr ||
      components.dwHostNameLength == 0 || components.lpszUrlPath == nullptr) {
    return false;
  }
  if (components.nScheme == INTERNET_SCHEME_HTTPS) return true;
  return components.nScheme == INTERNET_SCHEME_HTTP &&
         IsLoopbackHost(std::u16string_view(components.lpszHostName, components.dwHostNameLength));
}

HRESULT GetTokenEndpointUrl(WCHAR** url) {
  FUNCTION_TRACER("GetTokenEndpointUrl", Auth);
  ScopedCoMem<WCHAR> setting;
  const WCHAR* default_url = kDefaultTokenEndpointUrl;
  DWORD size = 0;
  LSTATUS error = ERROR_SUCCESS;

  if (url != nullptr) *url = nullptr;
  CHECK_ARG(url != nullptr);

  error = SHRegGetValueW(HKEY_LOCAL_MACHINE, kAuthSettingsKey, kTokenEndpointValue, SRRF_RT_REG_SZ,
                         nullptr, nullptr, &size);
  if (error == ERROR_FILE_NOT_FOUND) {
    CHECK_HR(ConcatStringsW(setting.Receive(), false, 1, &default_url));
  } else {
    CHECK_WIN32_ERROR(error);
    setting.Reset(static_cast<WCHAR*>(CoTaskMemAlloc(size + sizeof(WCHAR))));
    CHECK_ALLOC(setting.Get());
    CHECK_WIN32_ERROR(SHRegGetValueW(HKEY_LOCAL_MACHINE, kAuthSettingsKey, kTokenEndpointValue,
                                     SRRF_RT_REG_SZ, nullptr, setting.Get(), &size));
  }
  if (!IsAcceptableTokenEndpointUrl(setting.Get())) {
    TRACE(LEVEL_ERROR, Auth,
          u"Refusing token endpoint \"%s\": only https, or http to a loopback address, is "
          u"accepted",
          setting.Get());
    FAIL_HR(E_INVALIDARG);
  }
  *url = setting.Detach();
exit:
  return function_tracer.result;
}
