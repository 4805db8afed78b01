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

std::string Mark(size_t bytes) { return "<redacted, " + std::to_string(bytes) + " bytes>"; }

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Masks the string value of every JSON member named `name` ("name" : "value").
void MaskJsonMembers(std::string& text, std::string_view name) {
  std::string quoted = "\"" + std::string(name) + "\"";
  size_t from = 0;
  for (;;) {
    size_t at = text.find(quoted, from);
    if (at == std::string::npos) return;
    size_t position = at + quoted.size();
    from = position;
    while (position < text.size() && IsJsonSpace(text[position])) ++position;
    if (position >= text.size() || text[position] != ':') continue;  // a value, not a name
    ++position;
    while (position < text.size() && IsJsonSpace(text[position])) ++position;
    if (position >= text.size() || text[position] != '"') continue;
    size_t start = position + 1;
    size_t end = start;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end > text.size()) end = text.size();  // cut off inside an escape: mask to the end
    std::string mark = Mark(end - start);
    text.replace(start, end - start, mark);
    from = start + mark.size();
  }
}

// Masks the value of every form field named `name` (at the start or after "&").
void MaskFormFields(std::string& text, std::string_view name) {
  std::string field = std::string(name) + "=";
  size_t from = 0;
  for (;;) {
    size_t at = text.find(field, from);
    if (at == std::string::npos) return;
    from = at + field.size();
    if (at != 0 && text[at - 1] != '&') continue;
    size_t start = from;
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string mark = Mark(end - start);
    text.replace(start, end - start, mark);
    from = start + mark.size();
  }
}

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
    text.assign(reinterpret_cast<const char*>(bytes.Get()), size);
    for (std::string_view name : kSecretNames) {
      MaskJsonMembers(text, name);
      MaskFormFields(text, name);
    }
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
