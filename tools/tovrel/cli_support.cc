#include "cli_support.h"

#include <vector>

namespace tovrel_cli {

namespace {

// The HTTP layer's codes, which the system's own table does not hold (on Windows they live in
// the HTTP library's message table). 12000 is the client's "no network configuration got an
// answer", which has no text of its own anywhere: say what it means for the person.
struct HttpMessage {
  DWORD code;
  const char* text;
};
constexpr HttpMessage kHttpMessages[] = {
    {12000, "No answer through a direct connection or any configured proxy"},
    {12002, "The operation timed out"},
    {12005, "The URL is invalid"},
    {12006, "The URL does not use a recognized protocol"},
    {12007, "The server name or address could not be resolved"},
    {12029, "A connection with the server could not be established"},
    {12030, "The connection with the server was terminated abnormally"},
    {12152, "The server returned an invalid or unrecognized response"},
    {12175, "A security error occurred"},
};

constexpr DWORD kFileErrors[] = {
    ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,    ERROR_TOO_MANY_OPEN_FILES,
    ERROR_ACCESS_DENIED,  ERROR_SHARING_VIOLATION, ERROR_HANDLE_EOF,
    ERROR_INVALID_NAME,   ERROR_BAD_PATHNAME,      ERROR_FILENAME_EXCED_RANGE};

bool IsWin32(HRESULT hr) { return (static_cast<DWORD>(hr) & 0xFFFF0000u) == 0x80070000u; }

}  // namespace

BSTR ToBstr(const char* text) {
  int count = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (count <= 0) return nullptr;
  std::vector<WCHAR> wide(static_cast<size_t>(count));
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), count) != count) return nullptr;
  BSTR result = SysAllocStringLen(wide.data(), static_cast<UINT>(count - 1));
  // The text may be a password: leave no copy of it behind in freed memory.
  SecureZeroMemory(wide.data(), wide.size() * sizeof(WCHAR));
  return result;
}

std::string ToUtf8(BSTR text) {
  UINT length = SysStringLen(text);
  if (length == 0) return std::string();
  int count =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (count <= 0) return std::string();
  std::string bytes(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes.data(), count, nullptr,
                      nullptr);
  return bytes;
}

bool WriteAll(FILE* stream, const std::string& bytes) {
  return fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() && fflush(stream) == 0;
}

std::string ErrorMessage(HRESULT hr) {
  char message[512] = {};
  DWORD written =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(hr), 0, message, sizeof(message), nullptr);
  while (written > 0 && (message[written - 1] == '\n' || message[written - 1] == '\r')) {
    message[--written] = 0;
  }
  if (written > 0) return message;
  if (IsWin32(hr)) {
    for (const HttpMessage& known : kHttpMessages) {
      if (known.code == HRESULT_CODE(hr)) return known.text;
    }
  }
  return "Unknown error";
}

bool IsFileError(HRESULT hr) {
  if (!IsWin32(hr)) return false;
  for (DWORD code : kFileErrors) {
    if (code == HRESULT_CODE(hr)) return true;
  }
  return false;
}

int ReportFailure(HRESULT hr) {
  fprintf(stderr, "error 0x%08x: %s\n", static_cast<unsigned>(hr), ErrorMessage(hr).c_str());
  return 1;
}

int ReportFailureFor(const char* path, HRESULT hr) {
  if (path == nullptr || !IsFileError(hr)) return ReportFailure(hr);
  fprintf(stderr, "tovrel: %s: %s (0x%08x)\n", path, ErrorMessage(hr).c_str(),
          static_cast<unsigned>(hr));
  return 1;
}

}  // namespace tovrel_cli
