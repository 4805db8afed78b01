// Reading a proxy auto-config script's answer.
#include "winhttp/proxy_answer.h"

#include <vector>

#include "win32/ascii.h"
namespace winhttp_internal {
namespace {

using tovrel::platform::EqualsIgnoreCaseAscii;
using tovrel::platform::HexValue;
using tovrel::platform::IsHostCharacter;
using tovrel::platform::IsPortNumber;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// "host[:port]" or "[v6]:port" as a proxy list entry with its port ("host:80" when none);
// empty when it cannot be one.
std::string ProxyEntry(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return {};
    host = text.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(HexValue(c) >= 0 || c == ':' || c == '.')) return {};
    }
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {};
      port = rest.substr(1);
      if (!IsPortNumber(port)) return {};
    }
  } else {
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (!IsPortNumber(port)) return {};
    }
    if (host.empty()) return {};
    for (char c : host) {
      if (!IsHostCharacter(c)) return {};
    }
  }
  std::string entry(host);
  entry.append(":").append(port.empty() ? std::string_view("80") : port);
  return entry;
}

// A script can answer with anything, of any length: the note quotes at most 64 characters
// of an entry and stops growing at about 512.
void AddNote(std::string* note, std::string_view what, std::string_view entry) {
  constexpr size_t kEntryQuote = 64;
  constexpr size_t kNoteLimit = 512;
  if (note->size() >= kNoteLimit) return;
  if (!note->empty()) note->append("; ");
  note->append(what);
  if (!entry.empty()) {
    // Masked before it is cut, so that a cut cannot leave half a password unmasked.
    std::string quote = HideProxyCredentials(entry);
    note->append(" \"").append(std::string_view(quote).substr(0, kEntryQuote));
    note->append(quote.size() > kEntryQuote ? "...\"" : "\"");
  }
}

bool EndsWord(char c) { return IsBlank(c) || c == ';' || c == ',' || c == '"' || c == '\''; }

}  // namespace

std::string HideProxyCredentials(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && !EndsWord(text[end])) ++end;
    std::string_view word = text.substr(start, end - start);
    size_t at = word.rfind('@');
    if (at != std::string_view::npos) {
      size_t scheme = word.find("://");
      size_t user = scheme != std::string_view::npos && scheme < at ? scheme + 3 : 0;
      shown.append(word.substr(0, user)).append("***").append(word.substr(at));
    } else {
      shown.append(word);
    }
    if (end < text.size()) shown.push_back(text[end]);
    start = end + 1;
  }
  return shown;
}

ProxyAnswer ReadProxyAnswer(std::string_view answer) {
  ProxyAnswer result;
  std::vector<std::string> proxies;
  bool direct = false;
  size_t start = 0;
  while (start <= answer.size() && !direct) {
    size_t end = answer.find(';', start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view entry = Trim(answer.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    size_t blank = 0;
    while (blank < entry.size() && !IsBlank(entry[blank])) ++blank;
    std::string_view keyword = entry.substr(0, blank);
    std::string_view target = Trim(entry.substr(blank));
    if (EqualsIgnoreCaseAscii(keyword, "DIRECT")) {
      if (!target.empty()) {
        AddNote(&result.note, "unreadable entry skipped", entry);
        continue;
      }
      direct = true;
    } else if (EqualsIgnoreCaseAscii(keyword, "PROXY") || EqualsIgnoreCaseAscii(keyword, "HTTP")) {
      std::string proxy = ProxyEntry(target);
      if (proxy.empty()) {
        AddNote(&result.note, "unreadable entry skipped", entry);
      } else {
        proxies.push_back(std::move(proxy));
      }
    } else if (EqualsIgnoreCaseAscii(keyword, "HTTPS") || EqualsIgnoreCaseAscii(keyword, "SOCKS") ||
               EqualsIgnoreCaseAscii(keyword, "SOCKS4") ||
               EqualsIgnoreCaseAscii(keyword, "SOCKS5")) {
      AddNote(&result.note, "only HTTP proxies are used; skipped", entry);
    } else {
      AddNote(&result.note, "unknown entry skipped", entry);
    }
  }
  if (!proxies.empty()) {
    if (direct)
      AddNote(&result.note, "DIRECT after the proxies left to the caller's fall-back", "");
    for (const std::string& proxy : proxies) {
      if (!result.proxy_list.empty()) result.proxy_list.push_back(u';');
      result.proxy_list.append(proxy.begin(), proxy.end());
    }
    result.usable = true;
  } else if (direct) {
    result.direct = true;
    result.usable = true;
  } else {
    AddNote(&result.note, "no usable entry", "");
  }
  return result;
}

}  // namespace winhttp_internal
