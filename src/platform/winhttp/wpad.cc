// WPAD's DNS search list. DHCP, WPAD's other source (option 252), has no interface a user
// process on Linux can rely on (the lease belongs to whichever network manager runs, if any),
// so only the DNS half is here.
#include "winhttp/wpad.h"

#include <libpsl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/win32.h"
#include "win32/ascii.h"

namespace winhttp_internal {
namespace {

using tovrel::platform::IsHostCharacter;
using tovrel::platform::ToLowerAscii;

// A DNS name we are willing to put in a URL: letters, digits, '-', '_' and dots, no empty
// label. Lower case, trailing dot removed; empty when it is not one.
std::string DomainName(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253 || text.front() == '.') return {};
  std::string name;
  char previous = 0;
  for (char c : text) {
    if (!IsHostCharacter(c) || (c == '.' && previous == '.')) return {};
    name.push_back(ToLowerAscii(c));
    previous = c;
  }
  return name;
}

void AddDomain(std::vector<std::string>* domains, std::string_view text) {
  std::string name = DomainName(text);
  if (name.empty()) return;
  for (const std::string& known : *domains) {
    if (known == name) return;
  }
  domains->push_back(std::move(name));
}

void AddList(std::vector<std::string>* domains, std::string_view list) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of(" \t,", start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) AddDomain(domains, list.substr(start, end - start));
    start = end + 1;
  }
}

// The public suffix list: the newest of the one libpsl was built with and the system's copy.
const psl_ctx_t* PublicSuffixes() {
  static const psl_ctx_t* const suffixes = [] {
    const psl_ctx_t* loaded = psl_latest(nullptr);
    return loaded != nullptr ? loaded : psl_builtin();
  }();
  return suffixes;
}

size_t Labels(std::string_view name) {
  size_t labels = 1;
  for (char c : name) labels += c == '.' ? 1 : 0;
  return labels;
}

bool IsLoopbackAddress(std::string_view address) {
  if (address == "[::1]") return true;
  if (address.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : address) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

std::vector<std::string> WpadSearchDomains() {
  std::vector<std::string> domains;
  if (const char* override_list = getenv("TOVREL_WPAD_DOMAINS"); override_list != nullptr) {
    AddList(&domains, override_list);
    return domains;
  }
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) == 0) {
    std::string_view name(host);
    size_t dot = name.find('.');
    if (dot != std::string_view::npos) AddDomain(&domains, name.substr(dot + 1));
  }
  std::ifstream resolver("/etc/resolv.conf");
  std::string line;
  while (std::getline(resolver, line)) {
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword != "domain" && keyword != "search") continue;
    std::string name;
    while (words >> name) AddDomain(&domains, name);
  }
  return domains;
}

std::vector<std::string> WpadCandidateDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> candidates;
  const psl_ctx_t* suffixes = PublicSuffixes();
  for (const std::string& domain : domains) {
    std::string_view name = domain;
    while (Labels(name) >= 2) {
      std::string candidate(name);
      if (suffixes == nullptr || psl_is_public_suffix(suffixes, candidate.c_str()) == 0) {
        AddDomain(&candidates, candidate);
      }
      name.remove_prefix(name.find('.') + 1);
    }
  }
  return candidates;
}

std::string WpadScriptUrl(std::string_view domain) {
  std::string url = "http://wpad.";
  url.append(domain).append("/wpad.dat");
  return url;
}

bool WpadConnectTo(std::string_view domain, std::string* entry) {
  entry->clear();
  const char* address = getenv("TOVREL_WPAD_ADDRESS");
  if (address == nullptr || *address == 0) return true;
  std::string_view text(address);
  size_t colon = text.rfind(':');
  std::string_view host = text.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  bool port_ok = !port.empty() && port.size() <= 5;
  for (char c : port) port_ok = port_ok && c >= '0' && c <= '9';
  if (!port_ok || !IsLoopbackAddress(host)) {
    OutputDebugStringA(
        "WinHttpGetProxyForUrl: TOVREL_WPAD_ADDRESS is not a loopback address and port; WPAD "
        "asks nothing\n");
    return false;
  }
  entry->assign("wpad.").append(domain).append(":80:").append(host).append(":").append(port);
  return true;
}

}  // namespace winhttp_internal
