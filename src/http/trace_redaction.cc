#include "http/trace_redaction.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/holders.h"
#include "core/stream_helpers.h"

namespace {

constexpr std::string_view kSecretNames[] = {"access_token", "id_token", "refresh_token",
                                             "assertion"};
// The longest secret name, and the most bytes one character of a name can be written with
// ("\u005f" in JSON): a longer name text cannot spell a secret name.
constexpr size_t kLongestSecretName = 13;
constexpr size_t kLongestCharacter = 6;

std::string Mark(size_t bytes) { return "<redacted, " + std::to_string(bytes) + " bytes>"; }

bool IsSecretName(std::string_view name) {
  for (std::string_view secret : kSecretNames) {
    if (name == secret) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- JSON -----------------------------------------------------------------------------------
//
// A secret is whatever the component's JSON parser (JsonCpp) hands out under a secret name, so
// the text is read the way that parser reads it: member names with their escapes decoded
// ("access\u005ftoken" is access_token), strings ended by the first quote that no backslash
// takes, and comments (which the parser lets through between members, even in strict mode)
// skipped, so that a quote inside one cannot shift what counts as a string.

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipJsonSpaces(std::string_view text, size_t at) {
  while (at < text.size() && IsJsonSpace(text[at])) ++at;
  return at;
}

// The position of the quote that closes the string whose text starts at `start` (just after
// its opening quote), or npos when the text ends first. A backslash takes the next byte with
// it, whatever that is.
size_t JsonStringEnd(std::string_view text, size_t start) {
  for (size_t at = start; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at;
    }
  }
  return std::string_view::npos;
}

// Where scanning goes on after the '/' at `at`: past the comment it starts ("/* */", or "//"
// to the end of its line), or past the '/' alone when it starts none.
size_t JsonCommentEnd(std::string_view text, size_t at) {
  if (at + 1 >= text.size()) return at + 1;
  size_t end = std::string_view::npos;
  if (text[at + 1] == '*') {
    end = text.find("*/", at + 2);
    if (end != std::string_view::npos) end += 2;
  } else if (text[at + 1] == '/') {
    end = text.find_first_of("\r\n", at + 2);
    if (end != std::string_view::npos) end += 1;
  } else {
    return at + 1;
  }
  return end == std::string_view::npos ? text.size() : end;
}

// Whether the text between a member name's quotes, decoded as the parser decodes it, is a
// secret name. A character outside ASCII is never part of one, and text the parser refuses
// (a bad escape) names nothing.
bool IsSecretJsonName(std::string_view raw) {
  if (raw.size() > kLongestSecretName * kLongestCharacter) return false;
  std::string name;
  for (size_t at = 0; at < raw.size() && name.size() <= kLongestSecretName; ++at) {
    if (raw[at] != '\\') {
      name += raw[at];
      continue;
    }
    if (++at == raw.size()) return false;
    switch (raw[at]) {
      case '"':
      case '\\':
      case '/':
        name += raw[at];
        break;
      case 'b':
        name += '\b';
        break;
      case 'f':
        name += '\f';
        break;
      case 'n':
        name += '\n';
        break;
      case 'r':
        name += '\r';
        break;
      case 't':
        name += '\t';
        break;
      case 'u': {
        if (raw.size() - at <= 4) return false;
        int code = 0;
        for (size_t digit = 1; digit <= 4; ++digit) {
          int value = HexValue(raw[at + digit]);
          if (value < 0) return false;
          code = code * 16 + value;
        }
        if (code >= 0x80) return false;
        name += static_cast<char>(code);
        at += 4;
        break;
      }
      default:
        return false;
    }
  }
  return IsSecretName(name);
}

// `text` with the string value of every member under a secret name replaced by its mark, all
// of its bytes between the quotes, escapes included. A value that the text cuts off is masked
// to the end.
std::string MaskJsonMembers(std::string_view text) {
  std::string masked;
  size_t copied = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == '/') {
      at = JsonCommentEnd(text, at);
      continue;
    }
    if (text[at] != '"') {
      ++at;
      continue;
    }
    size_t name_end = JsonStringEnd(text, at + 1);
    if (name_end == std::string_view::npos) break;
    std::string_view name = text.substr(at + 1, name_end - at - 1);
    at = name_end + 1;
    // A string followed by a colon is a member name; any other string is a value, and the
    // scan goes on past it.
    size_t colon = SkipJsonSpaces(text, at);
    if (colon == text.size() || text[colon] != ':' || !IsSecretJsonName(name)) continue;
    size_t value = SkipJsonSpaces(text, colon + 1);
    if (value == text.size() || text[value] != '"') continue;  // not a string: not a secret
    size_t start = value + 1;
    size_t end = JsonStringEnd(text, start);
    if (end == std::string_view::npos) end = text.size();
    masked.append(text.substr(copied, start - copied));
    masked.append(Mark(end - start));
    copied = end;
    at = end + 1;
  }
  masked.append(text.substr(copied));
  return masked;
}

// Whether the text is laid out as a JSON document, which starts with an object or an array.
bool IsJsonDocument(std::string_view text) {
  size_t first = SkipJsonSpaces(text, 0);
  return first < text.size() && (text[first] == '{' || text[first] == '[');
}

// ---- Forms ----------------------------------------------------------------------------------

// Whether a form field's name, with "+" and "%XX" decoded as a form reader decodes them, is a
// secret name.
bool IsSecretFormName(std::string_view raw) {
  if (raw.size() > kLongestSecretName * 3) return false;
  std::string name;
  for (size_t at = 0; at < raw.size(); ++at) {
    if (raw[at] == '+') {
      name += ' ';
    } else if (raw[at] == '%' && at + 2 < raw.size() && HexValue(raw[at + 1]) >= 0 &&
               HexValue(raw[at + 2]) >= 0) {
      name += static_cast<char>(HexValue(raw[at + 1]) * 16 + HexValue(raw[at + 2]));
      at += 2;
    } else {
      name += raw[at];
    }
  }
  return IsSecretName(name);
}

// `text` with the value of every "name=value" field under a secret name replaced by its mark.
std::string MaskFormFields(std::string_view text) {
  std::string masked;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(start, end - start);
    size_t equals = field.find('=');
    if (equals != std::string_view::npos && IsSecretFormName(field.substr(0, equals))) {
      masked.append(field.substr(0, equals + 1));
      masked.append(Mark(field.size() - equals - 1));
    } else {
      masked.append(field);
    }
    if (end == text.size()) break;
    masked += '&';
    start = end + 1;
  }
  return masked;
}

// ---- Header lines ---------------------------------------------------------------------------

bool StartsWithIgnoringCase(WStringView text, WStringView prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    WCHAR a =
        text[i] >= WIDE('A') && text[i] <= WIDE('Z') ? text[i] + (WIDE('a') - WIDE('A')) : text[i];
    WCHAR b = prefix[i] >= WIDE('A') && prefix[i] <= WIDE('Z') ? prefix[i] + (WIDE('a') - WIDE('A'))
                                                               : prefix[i];
    if (a != b) return false;
  }
  return true;
}

// Bytes of a UTF-16 text in UTF-8.
size_t Utf8Length(WStringView text) {
  size_t bytes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    WCHAR c = text[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }
  }
  return bytes;
}

}  // namespace

HRESULT CreateRedactedBodyStream(IStream* body, IStream** redacted) {
  if (redacted != nullptr) *redacted = nullptr;
  if (body == nullptr || redacted == nullptr) return E_INVALIDARG;

  ScopedArray<BYTE> bytes;
  uint32_t size = 0;
  HRESULT hr = ReadStreamToBuffer(body, false, bytes.Receive(), &size);
  if (FAILED(hr)) return hr;

  std::string text;
  try {
    text = MaskJsonMembers(std::string_view(reinterpret_cast<const char*>(bytes.Get()), size));
    // A request body is a form. The form rule is kept off JSON documents, whose strings may
    // hold anything, so that it cannot cut through a document's structure.
    if (!IsJsonDocument(text)) text = MaskFormFields(text);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return CreateStreamOnBuffer(text.data(), text.size(), redacted);
}

HRESULT RedactAuthorizationHeaders(const WCHAR* headers, WCHAR** redacted) {
  if (redacted != nullptr) *redacted = nullptr;
  if (headers == nullptr || redacted == nullptr) return E_INVALIDARG;

  static constexpr WStringView kSecretHeaders[] = {WIDE("Authorization:"),
                                                   WIDE("Proxy-Authorization:")};
  WString text;
  try {
    WStringView rest(headers);
    while (!rest.empty()) {
      size_t end = rest.find(WIDE('\n'));
      size_t next = end == WStringView::npos ? rest.size() : end + 1;
      WStringView line = rest.substr(0, next);
      WStringView content = line;
      if (!content.empty() && content.back() == WIDE('\n')) content.remove_suffix(1);
      if (!content.empty() && content.back() == WIDE('\r')) content.remove_suffix(1);
      bool masked = false;
      for (WStringView name : kSecretHeaders) {
        if (!StartsWithIgnoringCase(content, name)) continue;
        size_t value = name.size();
        while (value < content.size() &&
               (content[value] == WIDE(' ') || content[value] == WIDE('\t'))) {
          ++value;
        }
        std::string mark = Mark(Utf8Length(content.substr(value)));
        text.append(content.substr(0, value));
        text.append(mark.begin(), mark.end());
        text.append(line.substr(content.size()));  // the line's own end
        masked = true;
        break;
      }
      if (!masked) text.append(line);
      rest.remove_prefix(next);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }

  auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
  copy[text.size()] = 0;
  *redacted = copy;
  return S_OK;
}
