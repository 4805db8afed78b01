// Reading WinHTTP's proxy and bypass lists, and choosing one request's route from them.
#include "winhttp/proxy_route.h"

#include <optional>
#include <vector>

#include "platform/win32.h"
#include "win32/ascii.h"
#include "winhttp/proxy_config.h"

namespace winhttp_internal {

namespace {

using tovrel::platform::EqualsIgnoreCaseAscii;
using tovrel::platform::ToLowerAscii;

// Port given to a proxy entry that names none; it also ends up in the store key, so "proxy" and
// "proxy:80" look up the same credentials.
constexpr uint16_t kDefaultProxyPort = 80;

bool IsListSeparator(char16_t c) {
  return c == u';' || c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Returns views into `list`, so the list must outlive them; a null list gives no entries, and runs
// of separators never yield empty entries.
std::vector<std::u16string_view> SplitList(const WCHAR* list) {
  std::vector<std::u16string_view> entries;
  if (list == nullptr) return entries;
  std::u16string_view rest(list);
  while (!rest.empty()) {
    size_t start = 0;
    while (start < rest.size() && IsListSeparator(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !IsListSeparator(rest[end])) ++end;
    if (end > start) entries.push_back(rest.substr(start, end - start));
    // Drops the entry just read; the next pass skips the separators after it, so u";a; b" gives
    // "a" and "b".
    rest.remove_prefix(end);
  }
  return entries;
}

// Glob match with '*' only, without regard to case. Iterative, remembering the last star, so
// a hostile pattern costs at most pattern length times host length.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view text) {
  // `star` is the pattern index of the last '*' seen and `star_text` the text index it was tried
  // from; npos means no star yet, so a mismatch fails outright.
  size_t p = 0;
  size_t t = 0;
  size_t star = std::u16string_view::npos;
  size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && ToLowerAscii(pattern[p]) == ToLowerAscii(text[t])) {
      ++p;
      ++t;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

std::u16string_view StripBrackets(std::u16string_view host) {
  if (host.size() >= 2 && host.front() == u'[' && host.back() == u']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<uint16_t> ParsePort(std::u16string_view digits) {
  // The length check keeps the sum within uint32_t; five digits with a leading zero ("08080")
  // still read as 8080. Port 0 is refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    port = port * 10 + (c - u'0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// A host name, IPv4 address or bracketed IPv6 address as it may stand in a URL: nothing that
// would change the meaning of the URL libcurl is given.
bool IsUsableHost(std::u16string_view host) {
  if (host.empty()) return false;
  if (host.front() == u'[') {
    // A bracketed host needs at least one character between the brackets.
    if (host.size() < 3 || host.back() != u']') return false;
    for (char16_t c : host.substr(1, host.size() - 2)) {
      bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
      if (!hex && c != u':' && c != u'.') return false;
    }
    return true;
  }
  // Anything other than letters, digits, '-', '.' and '_' (such as '@', '/', '%' or a blank) makes
  // the entry unusable.
  for (char16_t c : host) {
    bool letter_or_digit =
        (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (!letter_or_digit && c != u'-' && c != u'.' && c != u'_') return false;
  }
  return true;
}

struct ProxyEntry {
  std::u16string_view scheme;  // "https", "http", ... or empty for every scheme
  std::u16string_view host;    // as written, an IPv6 address in brackets
  uint16_t port = kDefaultProxyPort;
};

// Reads "[scheme=][scheme://]host[:port]"; nullopt for an entry that cannot be used.
std::optional<ProxyEntry> ParseProxyEntry(std::u16string_view entry) {
  ProxyEntry parsed;
  size_t equals = entry.find(u'=');
  if (equals != std::u16string_view::npos) {
    parsed.scheme = entry.substr(0, equals);
    if (parsed.scheme.empty()) return std::nullopt;
    entry.remove_prefix(equals + 1);
  }
  size_t scheme_end = entry.find(u"://");
  if (scheme_end != std::u16string_view::npos) {
    if (!EqualsIgnoreCaseAscii(entry.substr(0, scheme_end), u"http")) return std::nullopt;
    entry.remove_prefix(scheme_end + 3);
  }
  size_t path = entry.find(u'/');
  if (path != std::u16string_view::npos) entry = entry.substr(0, path);
  size_t at = entry.rfind(u'@');
  // User information is discarded here; credentials come only from the store in ChooseProxyRoute.
  if (at != std::u16string_view::npos) entry.remove_prefix(at + 1);

  std::u16string_view port_text;
  bool has_port = false;
  if (!entry.empty() && entry.front() == u'[') {
    size_t close = entry.find(u']');
    if (close == std::u16string_view::npos) return std::nullopt;
    parsed.host = entry.substr(0, close + 1);
    std::u16string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != u':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else {
    // The first colon ends an unbracketed host, so a bare IPv6 address is left with a port text
    // that ParsePort refuses.
    size_t colon = entry.find(u':');
    parsed.host = entry.substr(0, colon);
    if (colon != std::u16string_view::npos) {
      port_text = entry.substr(colon + 1);
      has_port = true;
    }
  }
  if (!IsUsableHost(parsed.host)) return std::nullopt;
  if (has_port) {
    std::optional<uint16_t> port = ParsePort(port_text);
    if (!port) return std::nullopt;
    parsed.port = *port;
  }
  return parsed;
}

// The entry for the request's scheme if there is one, else the first plain entry.
std::optional<ProxyEntry> ChooseProxyEntry(const WCHAR* proxy_list, bool secure) {
  // Example: "http=a:1;b:2;https=c:3" gives c:3 for https and a:1 for http. With no match for the
  // scheme, the first plain entry found is used.
  const std::u16string_view wanted = secure ? u"https" : u"http";
  std::optional<ProxyEntry> plain;
  for (std::u16string_view text : SplitList(proxy_list)) {
    std::optional<ProxyEntry> entry = ParseProxyEntry(text);
    if (!entry) continue;
    if (entry->scheme.empty()) {
      if (!plain) plain = entry;
    } else if (EqualsIgnoreCaseAscii(entry->scheme, wanted)) {
      return entry;
    }
  }
  return plain;
}

bool BypassEntryMatches(std::u16string_view entry, bool secure, std::u16string_view host) {
  // Matches only a non-empty host with no '.' and no ':', so neither IPv4 nor IPv6 literals count
  // as local.
  if (EqualsIgnoreCaseAscii(entry, u"<local>")) {
    return !host.empty() && host.find(u'.') == std::u16string_view::npos &&
           host.find(u':') == std::u16string_view::npos;
  }
  size_t scheme_end = entry.find(u"://");
  if (scheme_end != std::u16string_view::npos) {
    if (!EqualsIgnoreCaseAscii(entry.substr(0, scheme_end), secure ? u"https" : u"http")) {
      return false;
    }
    entry.remove_prefix(scheme_end + 3);
  }
  // A port: "name:digits" or "[v6]:digits". An IPv6 pattern without brackets has several
  // colons and no port.
  size_t colon = entry.rfind(u':');
  if (colon != std::u16string_view::npos) {
    bool bracketed_port =
        !entry.empty() && entry.front() == u'[' && colon > 0 && entry[colon - 1] == u']';
    // "name:8080" has one colon and "[::1]:80" has ']' before its last colon; both name a port and
    // never match. "::1" and "[::1]" fall through.
    bool single_colon = entry.find(u':') == colon && entry.front() != u'[';
    if (bracketed_port || single_colon) return false;
  }
  // Brackets are stripped from both pattern and host (see ChooseProxyRoute), so "[::1]" and "::1"
  // compare equal.
  return WildcardMatch(StripBrackets(entry), host);
}

bool IsBypassed(const WCHAR* bypass_list, bool secure, std::u16string_view host) {
  for (std::u16string_view entry : SplitList(bypass_list)) {
    if (BypassEntryMatches(entry, secure, host)) return true;
  }
  return false;
}

// Host names are ASCII here (IsUsableHost), so lowering and narrowing is exact.
std::string LowerAscii(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(static_cast<char>(ToLowerAscii(c)));
  return out;
}

}  // namespace

ProxyRoute ChooseProxyRoute(const WCHAR* proxy_list, const WCHAR* bypass_list, bool secure,
                            std::u16string_view host) {
  ProxyRoute route;
  std::optional<ProxyEntry> entry = ChooseProxyEntry(proxy_list, secure);
  if (!entry) return route;
  // Checked only after a usable entry is found. A bypassed host or an empty or unusable proxy list
  // both leave `route.direct` true with empty strings.
  if (IsBypassed(bypass_list, secure, StripBrackets(host))) return route;
  // Built in the store's key form ("host:port", host in lower case, brackets kept for IPv6), so a
  // proxy written without a port matches a key stored with port 80.
  std::string host_port = LowerAscii(entry->host) + ":" + std::to_string(entry->port);
  route.direct = false;
  route.proxy_url = "http://" + host_port;
  // The first lookup in the process may read the environment to fill the store; the result is
  // empty when nothing is stored for this proxy.
  route.credentials = ProxyCredentialsFor(host_port);
  return route;
}

}  // namespace winhttp_internal
