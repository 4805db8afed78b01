// The environment's proxy variables in WinHTTP's syntax, and the store of the proxy
// credentials they carry.
#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "platform/win32.h"
#include "win32/ascii.h"
#include "win32/wide_path.h"
#include "winhttp/proxy_config.h"

namespace winhttp_internal {

namespace {

using tovrel::platform::EqualsIgnoreCaseAscii;
using tovrel::platform::HexValue;
using tovrel::platform::IsAsciiDigit;
using tovrel::platform::IsHostCharacter;
using tovrel::platform::IsPortNumber;
// The environment's text is the system's: UTF-8, in which a no_proxy entry may name an
// internationalised host ("bücher.example.com") that must reach the bypass list as those
// characters. A byte that is not UTF-8 is kept as a unit that no host name holds.
using tovrel::platform::NativeToWidePath;
using tovrel::platform::ToLowerAscii;

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// "%XX" becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void Wipe(std::string& secret) {
  if (!secret.empty()) SecureZeroMemory(secret.data(), secret.size());
  secret.clear();
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsIpv6Character(char c) { return HexValue(c) >= 0 || c == ':' || c == '.'; }

struct ParsedProxyUrl {
  std::string list_entry;  // "host[:port]" for WinHTTP's list, host in lower case
  std::string host_port;   // "host:port", the store's key
  std::string credentials;
};

// Reads "[http://][user[:password]@]host[:port][/...]". Nothing for another proxy scheme
// (WinHTTP speaks only to HTTP proxies) or an address that cannot be read.
std::optional<ParsedProxyUrl> ParseProxyUrl(std::string_view url) {
  url = Trim(url);
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    if (!EqualsIgnoreCaseAscii(url.substr(0, scheme_end), "http")) return std::nullopt;
    url.remove_prefix(scheme_end + 3);
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  std::string_view user_info;
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    user_info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsIpv6Character(c)) return std::nullopt;
    }
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!IsPortNumber(port)) return std::nullopt;
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsHostCharacter(c)) return std::nullopt;
    }
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!IsPortNumber(port)) return std::nullopt;
    }
  }
  ParsedProxyUrl parsed;
  std::string lower_host = LowerAscii(host);
  parsed.list_entry = port.empty() ? lower_host : lower_host + ":" + std::string(port);
  parsed.host_port = lower_host + ":" + (port.empty() ? std::string("80") : std::string(port));
  if (!user_info.empty()) {
    size_t colon = user_info.find(':');
    std::string user = PercentDecode(user_info.substr(0, colon));
    std::string password = colon == std::string_view::npos
                               ? std::string()
                               : PercentDecode(user_info.substr(colon + 1));
    // "user:password" splits at its first ':', so a user name holding one cannot be passed on.
    if (!user.empty() && user.find(':') == std::string::npos) {
      parsed.credentials = user + ":" + password;
    }
    Wipe(user);
    Wipe(password);
  }
  return parsed;
}

// Lower case first, then upper case (when it is read at all); set but empty counts as set.
const char* ReadVariable(EnvironmentLookup lookup, void* context, const char* lower,
                         const char* upper) {
  const char* value = lookup(lower, context);
  if (value == nullptr && upper != nullptr) value = lookup(upper, context);
  return value;
}

bool ParseIpv4(std::string_view text, uint8_t octets[4]) {
  int index = 0;
  while (index < 4) {
    size_t end = 0;
    unsigned value = 0;
    while (end < text.size() && IsAsciiDigit(text[end]) && end < 3) {
      value = value * 10 + static_cast<unsigned>(text[end] - '0');
      ++end;
    }
    if (end == 0 || value > 255) return false;
    octets[index++] = static_cast<uint8_t>(value);
    text.remove_prefix(end);
    if (index < 4) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

// An IPv4 range as patterns over whole octets: "10.0.0.0/8" -> "10.*"; a prefix between two
// octet boundaries becomes one pattern per value of its partial octet (at most 128).
void AppendIpv4Range(const uint8_t octets[4], unsigned prefix, std::vector<std::string>* out) {
  if (prefix == 0) {
    out->push_back("*");
    return;
  }
  unsigned whole = prefix / 8;
  unsigned partial_bits = prefix % 8;
  auto text = [&](unsigned count, int last) {
    std::string pattern;
    for (unsigned i = 0; i < count; ++i) {
      if (i > 0) pattern += ".";
      pattern += std::to_string(i + 1 == count && last >= 0 ? last : octets[i]);
    }
    if (count < 4) pattern += ".*";
    return pattern;
  };
  if (partial_bits == 0) {
    out->push_back(text(whole, -1));
    return;
  }
  unsigned mask = (0xFFu << (8 - partial_bits)) & 0xFFu;
  unsigned first = octets[whole] & mask;
  unsigned count = 1u << (8 - partial_bits);
  for (unsigned value = first; value < first + count; ++value) {
    out->push_back(text(whole + 1, static_cast<int>(value)));
  }
}

bool IsIpLiteral(std::string_view host) {
  uint8_t octets[4];
  return ParseIpv4(host, octets) || host.find(':') != std::string_view::npos;
}

void TranslateNoProxyEntry(std::string_view entry, std::vector<std::string>* out) {
  size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    uint8_t octets[4];
    std::string_view bits = entry.substr(slash + 1);
    if (!ParseIpv4(entry.substr(0, slash), octets) || bits.empty() || bits.size() > 2) return;
    unsigned prefix = 0;
    for (char c : bits) {
      if (!IsAsciiDigit(c)) return;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > 32) return;
    AppendIpv4Range(octets, prefix, out);
    return;
  }
  if (entry.find('*') != std::string_view::npos || entry.front() == '<') {
    out->push_back(std::string(entry));
    return;
  }
  // Drop a port: "[v6]:port", "name:port" (one colon); a bare IPv6 address keeps its colons.
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    out->push_back(std::string(entry.substr(1, close - 1)));
    return;
  }
  size_t colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    entry = entry.substr(0, colon);
  }
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return;
  if (IsIpLiteral(entry)) {
    out->push_back(std::string(entry));
    return;
  }
  out->push_back(std::string(entry));
  out->push_back("*." + std::string(entry));
}

std::mutex g_store_mutex;
bool g_store_filled = false;

std::vector<ProxyCredential>& Store() {
  static auto* store = new std::vector<ProxyCredential>();
  return *store;
}

const char* ProcessEnvironment(const char* name, void* /*context*/) { return getenv(name); }

}  // namespace

std::u16string NoProxyToBypassList(std::string_view no_proxy) {
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start < no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", \t;", start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view entry = no_proxy.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return u"*";
    TranslateNoProxyEntry(entry, &patterns);
  }
  std::u16string bypass;
  std::vector<std::string> seen;
  for (const std::string& pattern : patterns) {
    bool duplicate = false;
    for (const std::string& earlier : seen)
      duplicate = duplicate || EqualsIgnoreCaseAscii(earlier, pattern);
    if (duplicate) continue;
    seen.push_back(pattern);
    if (!bypass.empty()) bypass += u';';
    bypass += NativeToWidePath(pattern);
  }
  return bypass;
}

EnvironmentProxySettings ReadProxyEnvironment(EnvironmentLookup lookup, void* context) {
  struct Variable {
    const char* lower;
    const char* upper;   // null: the upper-case form is not read
    const char* scheme;  // the list entry's "scheme=", or null for the plain entry
  };
  static constexpr Variable kVariables[] = {
      {"https_proxy", "HTTPS_PROXY", "https"},
      // HTTP_PROXY is what a CGI server makes of a request's "Proxy:" header, so a request
      // could choose this process's proxy; curl does not read it either.
      {"http_proxy", nullptr, "http"},
      {"all_proxy", "ALL_PROXY", nullptr},
  };
  EnvironmentProxySettings settings;
  for (const Variable& variable : kVariables) {
    const char* value = ReadVariable(lookup, context, variable.lower, variable.upper);
    if (value == nullptr) continue;
    settings.present = true;
    std::optional<ParsedProxyUrl> parsed = ParseProxyUrl(value);
    if (!parsed) continue;
    if (!settings.proxy.empty()) settings.proxy += u';';
    if (variable.scheme != nullptr) settings.proxy += NativeToWidePath(variable.scheme) + u'=';
    settings.proxy += NativeToWidePath(parsed->list_entry);
    if (!parsed->credentials.empty()) {
      bool known = false;
      for (const ProxyCredential& earlier : settings.credentials) {
        known = known || earlier.host_port == parsed->host_port;
      }
      // The most specific variable's credentials win, as its entry does.
      if (!known) {
        settings.credentials.push_back({parsed->host_port, std::move(parsed->credentials)});
      }
    }
    Wipe(parsed->credentials);
  }
  const char* no_proxy = ReadVariable(lookup, context, "no_proxy", "NO_PROXY");
  if (no_proxy != nullptr) settings.bypass = NoProxyToBypassList(no_proxy);
  return settings;
}

std::string ProxyCredentialsFor(std::string_view host_port) {
  bool filled = false;
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    filled = g_store_filled;
  }
  if (!filled) {
    // Read outside the lock; a settings read that lands meanwhile is as new as this one.
    EnvironmentProxySettings settings = ReadProxyEnvironment(ProcessEnvironment, nullptr);
    std::lock_guard<std::mutex> lock(g_store_mutex);
    if (!g_store_filled) {
      Store() = std::move(settings.credentials);
      g_store_filled = true;
    } else {
      for (ProxyCredential& unused : settings.credentials) Wipe(unused.credentials);
    }
  }
  std::lock_guard<std::mutex> lock(g_store_mutex);
  for (const ProxyCredential& credential : Store()) {
    if (credential.host_port == host_port) return credential.credentials;
  }
  return std::string();
}

void StoreProxyCredentials(std::vector<ProxyCredential> credentials) {
  std::vector<ProxyCredential> old;
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    old.swap(Store());
    Store() = std::move(credentials);
    g_store_filled = true;
  }
  for (ProxyCredential& credential : old) Wipe(credential.credentials);
}

}  // namespace winhttp_internal
