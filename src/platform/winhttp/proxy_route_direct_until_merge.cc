// Stand-in until the proxy-list parser lands: every request goes direct.
#include "winhttp/proxy_route.h"

namespace winhttp_internal {

ProxyRoute ChooseProxyRoute(const WCHAR*, const WCHAR*, bool, std::u16string_view) {
  return ProxyRoute{};
}

}  // namespace winhttp_internal
