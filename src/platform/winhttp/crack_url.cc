// WinHttpCrackUrl: an absolute http or https URL split into its parts, as pointers into the
// URL or as copies into the caller's buffers, per part, as the caller's URL_COMPONENTS asks.
#include <string_view>

#include "platform/win32.h"
#include "platform/winhttp.h"
#include "win32/ascii.h"
#include "win32/no_throw.h"

namespace {

using tovrel::platform::EqualsIgnoreCaseAscii;

// Sets the thread's last error and returns FALSE, so each failure path below is a single return.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The first character must be a letter; later ones may also be digits, '+', '-' or '.'. For
// example, "1http:" stops the scan at 0, so it is an unrecognized scheme.
bool IsSchemeChar(char16_t c, bool first) {
  bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
  return letter || (!first && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'));
}

struct Part {
  const WCHAR* start = nullptr;  // null when the URL has no such part
  size_t length = 0;
};

// One part out: not asked for (null pointer, length 0); a pointer into the URL (null pointer,
// nonzero length); or a copy into the caller's buffer of `*length` characters.
bool Hand(const Part& part, LPWSTR* pointer, DWORD* length) {
  if (*pointer == nullptr) {
    // A part the URL lacks comes back as a null pointer with length 0.
    if (*length != 0) {
      *pointer = const_cast<LPWSTR>(part.start);
      *length = static_cast<DWORD>(part.length);
    }
    return true;
  }
  // The buffer needs room for the terminator. For example, path "/a" in a 2-character buffer sets
  // *length to 3 and fails, while a fit leaves *length at 2.
  if (*length < part.length + 1) {
    *length = static_cast<DWORD>(part.length + 1);
    return false;
  }
  std::copy(part.start, part.start + part.length, *pointer);
  (*pointer)[part.length] = u'\0';
  *length = static_cast<DWORD>(part.length);
  return true;
}

}  // namespace

// The third parameter (flags) is ignored. An exception inside NoThrow ends the call with FALSE.
extern "C" BOOL WinHttpCrackUrl(LPCWSTR url, DWORD url_length, DWORD, URL_COMPONENTS* components) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (url == nullptr || components == nullptr ||
        components->dwStructSize != sizeof(URL_COMPONENTS)) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    // A url_length of 0 means the URL is null-terminated.
    std::u16string_view text =
        url_length == 0 ? std::u16string_view(url) : std::u16string_view(url, url_length);
    size_t colon = 0;
    while (colon < text.size() && IsSchemeChar(text[colon], colon == 0)) ++colon;
    if (colon == 0 || colon >= text.size() || text[colon] != u':') {
      return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    std::u16string_view scheme_text = text.substr(0, colon);
    INTERNET_SCHEME scheme;
    INTERNET_PORT port;
    if (EqualsIgnoreCaseAscii(scheme_text, u"http")) {
      scheme = INTERNET_SCHEME_HTTP;
      port = INTERNET_DEFAULT_HTTP_PORT;
    } else if (EqualsIgnoreCaseAscii(scheme_text, u"https")) {
      scheme = INTERNET_SCHEME_HTTPS;
      port = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
      return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    if (text.substr(colon + 1, 2) != u"//") return Fail(ERROR_WINHTTP_INVALID_URL);
    size_t authority_start = colon + 3;
    size_t authority_end = text.find_first_of(u"/?#", authority_start);
    if (authority_end == std::u16string_view::npos) authority_end = text.size();
    std::u16string_view authority = text.substr(authority_start, authority_end - authority_start);

    Part scheme_part{text.data(), colon};
    Part user_part;
    Part password_part;
    // The last '@' splits the user info from the host, so "a@b@h" gives user "a@b". A missing ':'
    // leaves the password part absent (null), not empty.
    size_t at = authority.rfind(u'@');
    size_t host_offset = authority_start;
    if (at != std::u16string_view::npos) {
      std::u16string_view user_info = authority.substr(0, at);
      size_t split = user_info.find(u':');
      user_part = Part{text.data() + authority_start, std::min(split, user_info.size())};
      if (split != std::u16string_view::npos) {
        password_part =
            Part{text.data() + authority_start + split + 1, user_info.size() - split - 1};
      }
      authority = authority.substr(at + 1);
      host_offset += at + 1;
    }
    size_t host_length;
    // A bracketed host keeps its brackets. For example, "[::1]:8080" gives host "[::1]" (length 5)
    // and port text ":8080".
    if (!authority.empty() && authority[0] == u'[') {
      size_t close = authority.find(u']');
      if (close == std::u16string_view::npos) return Fail(ERROR_WINHTTP_INVALID_URL);
      host_length = close + 1;
    } else {
      host_length = std::min(authority.find(u':'), authority.size());
    }
    if (host_length == 0) return Fail(ERROR_WINHTTP_INVALID_URL);
    Part host_part{text.data() + host_offset, host_length};
    // Whatever follows the host must start with ':'. A bare ':' keeps the scheme's default port.
    std::u16string_view port_text = authority.substr(host_length);
    if (!port_text.empty()) {
      if (port_text[0] != u':') return Fail(ERROR_WINHTTP_INVALID_URL);
      port_text.remove_prefix(1);
      if (!port_text.empty()) {
        unsigned value = 0;
        for (char16_t c : port_text) {
          // Checking the value before each multiply keeps it from overflowing. The final check
          // rejects 0 and anything above 65535.
          if (c < u'0' || c > u'9' || value > 65535) return Fail(ERROR_WINHTTP_INVALID_URL);
          value = value * 10 + (c - u'0');
        }
        if (value == 0 || value > 65535) return Fail(ERROR_WINHTTP_INVALID_URL);
        port = static_cast<INTERNET_PORT>(value);
      }
    }
    size_t extra_start = text.find_first_of(u"?#", authority_end);
    if (extra_start == std::u16string_view::npos) extra_start = text.size();
    Part path_part{text.data() + authority_end, extra_start - authority_end};
    Part extra_part{text.data() + extra_start, text.size() - extra_start};

    URL_COMPONENTS& out = *components;
    // Each Hand runs even after an earlier one failed, because `fits` comes last in each &&. That
    // way every too-small buffer gets its needed length written back.
    bool fits = Hand(scheme_part, &out.lpszScheme, &out.dwSchemeLength);
    fits = Hand(host_part, &out.lpszHostName, &out.dwHostNameLength) && fits;
    fits = Hand(user_part, &out.lpszUserName, &out.dwUserNameLength) && fits;
    fits = Hand(password_part, &out.lpszPassword, &out.dwPasswordLength) && fits;
    fits = Hand(path_part, &out.lpszUrlPath, &out.dwUrlPathLength) && fits;
    fits = Hand(extra_part, &out.lpszExtraInfo, &out.dwExtraInfoLength) && fits;
    // Scheme and port are filled in even when the call then fails for a short buffer.
    out.nScheme = scheme;
    out.nPort = port;
    if (!fits) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return TRUE;
  });
}
