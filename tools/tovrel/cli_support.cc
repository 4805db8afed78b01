#include "cli_support.h"

#include <errno.h>
#include <json/json.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "native.h"

namespace tovrel_cli {

namespace {

// What the HTTP library's message table does not say in words a person can act on: 12000 is
// the client's own "no network configuration got an answer", and the library's text for a
// refused proxy login leaves out that a 407 is meant.
struct HttpMessage {
  DWORD code;
  const char* text;
};
constexpr HttpMessage kHttpMessages[] = {
    {12000, "No answer through a direct connection or any configured proxy"},
    {ERROR_WINHTTP_LOGIN_FAILURE,
     "The proxy refused the request: proxy authentication is required or the credentials were "
     "wrong (407)"},
    {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, "The proxy auto-configuration script could not be run"},
    {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT,
     "The proxy auto-configuration script could not be downloaded"},
};

constexpr DWORD kFileErrors[] = {
    ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,    ERROR_TOO_MANY_OPEN_FILES,
    ERROR_ACCESS_DENIED,  ERROR_SHARING_VIOLATION, ERROR_HANDLE_EOF,
    ERROR_INVALID_NAME,   ERROR_BAD_PATHNAME,      ERROR_FILENAME_EXCED_RANGE};

bool IsWin32(HRESULT hr) { return (static_cast<DWORD>(hr) & 0xFFFF0000u) == 0x80070000u; }

// A string that held key material: wiped before its memory is freed.
struct WipedText {
  std::string bytes;
  ~WipedText() {
    if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
  }
};

// Reads the file at `path` into `text`; false when it cannot be read or is larger than
// kMaxKeyFileBytes.
bool ReadSmallFile(const char* path, std::string* text) {
  int fd = native::OpenForReading(path, true);
  if (fd < 0) return false;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      ok = count == 0;
      break;
    }
    if (text->size() + static_cast<size_t>(count) > kMaxKeyFileBytes) {
      ok = false;
      break;
    }
    text->append(chunk, static_cast<size_t>(count));
  }
  SecureZeroMemory(chunk, sizeof(chunk));
  close(fd);
  return ok;
}

int NoPassword(char*, int, int, void*) { return 0; }  // never asks: an encrypted key is no answer

// The words for a private key that is not RSA ("an EC key"); empty for an RSA key.
std::string OtherKeyType(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return std::string();
    case EVP_PKEY_EC:
      return "an EC key";
    case EVP_PKEY_ED25519:
      return "an Ed25519 key";
    case EVP_PKEY_ED448:
      return "an Ed448 key";
    case EVP_PKEY_DSA:
      return "a DSA key";
    default: {
      const char* name = OBJ_nid2sn(EVP_PKEY_get_base_id(key));
      return std::string("a key of type ") + (name != nullptr ? name : "unknown");
    }
  }
}

bool IsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string KeyFileProblem(const char* path) {
  if (IsFolder(path)) return "is a folder, not a key file";
  WipedText file;
  WipedText pem;
  if (!ReadSmallFile(path, &file.bytes)) return std::string();
  Json::Value key;
  try {
    Json::CharReaderBuilder builder;
    // As the module reads it: strict JSON, nothing after the value.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(file.bytes.data(), file.bytes.data() + file.bytes.size(), &key, &errors)) {
      return "is not JSON, so not a service account key file";
    }
    if (!key.isObject()) return "is not a JSON object, so not a service account key file";
    for (const char* member :
         {"type", "private_key_id", "private_key", "client_email", "client_id"}) {
      if (!key[member].isString()) {
        return std::string("has no text member \"") + member +
               "\" (a service account key file has type, private_key_id, private_key, "
               "client_email and client_id)";
      }
    }
    pem.bytes = key["private_key"].asString();
  } catch (const std::exception&) {
    return "is not JSON, so not a service account key file";
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.bytes.data(), static_cast<int>(pem.bytes.size())), &BIO_free);
  if (!bio) return std::string();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> read(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr), &EVP_PKEY_free);
  if (!read) {
    return "its \"private_key\" is not a PEM private key without a pass phrase (\"-----BEGIN "
           "PRIVATE KEY-----\" or \"-----BEGIN RSA PRIVATE KEY-----\")";
  }
  std::string type = OtherKeyType(read.get());
  if (type.empty()) return std::string();
  return "the key is not an RSA private key (it is " + type + "); RS256 signs with RSA";
}

std::string P12FileProblem(const char* path, const char* password) {
  if (IsFolder(path)) return "is a folder, not a PKCS#12 file";
  WipedText file;
  if (!ReadSmallFile(path, &file.bytes)) return std::string();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(file.bytes.data(), static_cast<int>(file.bytes.size())), &BIO_free);
  if (!bio) return std::string();
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr),
                                                      &PKCS12_free);
  if (!p12) return "is not a PKCS#12 file, or is damaged";
  // The integrity check is what tells a wrong password from a damaged file.
  if (PKCS12_mac_present(p12.get()) && !PKCS12_verify_mac(p12.get(), password, -1)) {
    return "the password is wrong (the file's integrity check fails with it)";
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  if (!PKCS12_parse(p12.get(), password, &key, &certificate, nullptr)) {
    return "cannot be read with this password: it is damaged, or protected with an algorithm "
           "this system's OpenSSL does not offer";
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned_key(key, &EVP_PKEY_free);
  X509_free(certificate);
  if (!owned_key) return "holds no private key";
  std::string type = OtherKeyType(owned_key.get());
  if (type.empty()) return std::string();
  return "the key is not an RSA private key (it is " + type + "); RS256 signs with RSA";
}

std::string WithoutCredentials(std::string_view url) {
  size_t scheme_end = url.find("://");
  std::string_view scheme =
      scheme_end == std::string_view::npos ? std::string_view() : url.substr(0, scheme_end + 3);
  std::string_view rest = url.substr(scheme.size());
  // Everything up to the last '@' goes, even past a '/': a password may hold one.
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A query or fragment may carry a token of its own.
  return std::string(scheme) + std::string(rest.substr(0, rest.find_first_of("?#")));
}

bool Base64UrlDecode(std::string_view text, std::string* bytes) {
  bytes->clear();
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    unsigned value;
    if (c >= 'A' && c <= 'Z') {
      value = static_cast<unsigned>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      value = static_cast<unsigned>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      value = static_cast<unsigned>(c - '0' + 52);
    } else if (c == '-' || c == '_') {
      value = c == '-' ? 62 : 63;
    } else {
      return false;
    }
    bits = (bits << 6) | value;
    count += 6;
    if (count >= 8) {
      count -= 8;
      *bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Leftover bits are padding only: fewer than a byte, all zero.
  return count < 6 && (bits & ((1u << count) - 1)) == 0;
}

std::string OptionName(const char* argument) {
  const char* equals = strchr(argument, '=');
  return equals == nullptr ? std::string(argument) : std::string(argument, equals);
}

bool ParseOptions(const char* command, int argc, char** argv, int index,
                  std::initializer_list<Option> options, bool* help, std::string* problem) {
  *help = false;
  for (; index < argc; ++index) {
    const char* argument = argv[index];
    if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) {
      *help = true;
      return true;
    }
    const std::string name = OptionName(argument);
    const Option* option = nullptr;
    for (const Option& known : options) {
      if (name == known.name) option = &known;
    }
    if (option == nullptr) {
      // A stray word is not repeated: it may be a password put in the wrong place.
      *problem = argument[0] == '-'
                     ? std::string("unknown option for ") + command + ": " + name
                     : std::string(command) + " takes no arguments besides its options";
      return false;
    }
    const bool inline_value = name.size() < strlen(argument);
    if (option->flag != nullptr) {
      if (inline_value) {
        *problem = name + " takes no value";
        return false;
      }
      *option->flag = true;
      continue;
    }
    if (inline_value) {
      *option->value = argument + name.size() + 1;
      continue;
    }
    if (index + 1 >= argc) {
      *problem = name + " needs a value";
      return false;
    }
    const char* value = argv[index + 1];
    if (value[0] == '-' && value[1] != 0) {
      *problem = name + " needs a value, not the option " + OptionName(value) + " (write " + name +
                 "=VALUE for a value that starts with '-')";
      return false;
    }
    *option->value = value;
    ++index;
  }
  return true;
}

int UsageError(const std::string& problem) {
  fprintf(stderr, "tovrel: %s\ntry `tovrel --help`\n", problem.c_str());
  return 2;
}

std::string TerminalText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned control = 0x100;  // none
    size_t width = 1;
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: a terminal may take U+009B for the start of an escape sequence.
      control = static_cast<unsigned char>(text[i + 1]);
      width = 2;
    }
    if (control == '\r') {
      shown += "\\r";
    } else if (control == '\n') {
      shown += "\\n";
    } else if (control < 0x100) {
      shown += "\\x";
      shown += kHex[control >> 4];
      shown += kHex[control & 0xF];
    } else {
      shown += text[i];
    }
    i += width - 1;
  }
  return shown;
}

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

int WriteResult(const std::string& bytes) {
  errno = 0;
  if (WriteAll(stdout, bytes)) return 0;
  int error = errno;
  fprintf(stderr, "tovrel: cannot write the result to standard output: %s\n",
          error != 0 ? strerror(error) : "short write");
  return 1;
}

int CloseStandardOutput(int status) {
  errno = 0;
  if (fclose(stdout) == 0 || status != 0) return status;
  int error = errno;
  fprintf(stderr, "tovrel: cannot write the result to standard output: %s\n",
          error != 0 ? strerror(error) : "close failed");
  return 1;
}

// The text FormatMessageA gives for `code` from the source `flags` name, without its line end;
// empty when there is none.
std::string MessageText(DWORD flags, const void* source, DWORD code) {
  char message[512] = {};
  DWORD written = FormatMessageA(flags | FORMAT_MESSAGE_IGNORE_INSERTS, source, code, 0, message,
                                 sizeof(message), nullptr);
  while (written > 0 && (message[written - 1] == '\n' || message[written - 1] == '\r')) {
    --written;
  }
  return std::string(message, written);
}

std::string ErrorMessage(HRESULT hr) {
  std::string text = MessageText(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(hr));
  if (!text.empty()) return text;
  if (IsWin32(hr)) {
    for (const HttpMessage& known : kHttpMessages) {
      if (known.code == HRESULT_CODE(hr)) return known.text;
    }
    // The HTTP library's numbers have their texts in its own message table, by the plain code.
    text = MessageText(FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(WIDE("winhttp.dll")),
                       HRESULT_CODE(hr));
    if (!text.empty()) return text;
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

std::string FailureLine(HRESULT hr) {
  char number[32];
  snprintf(number, sizeof(number), "error 0x%08x: ", static_cast<unsigned>(hr));
  return number + ErrorMessage(hr);
}

EnvironmentProxySetting EnvironmentProxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = getenv(name);
    if (value == nullptr || *value == 0) continue;
    std::string shown = WithoutCredentials(value);
    size_t host = shown.find("://");
    host = host == std::string::npos ? 0 : host + 3;
    return {name, shown.substr(0, shown.find('/', host))};
  }
  return {};
}

int ReportFailure(HRESULT hr) {
  fprintf(stderr, "%s\n", FailureLine(hr).c_str());
  return 1;
}

int ReportFailureFor(const char* path, HRESULT hr) {
  if (path == nullptr || !IsFileError(hr)) return ReportFailure(hr);
  if (hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) && IsFolder(path)) {
    fprintf(stderr, "tovrel: %s: is a folder, not a file\n", path);
    return 1;
  }
  fprintf(stderr, "tovrel: %s: %s (0x%08x)\n", path, ErrorMessage(hr).c_str(),
          static_cast<unsigned>(hr));
  return 1;
}

int ReportKeyFailure(const char* path, HRESULT hr) {
  std::string problem = path != nullptr && (!IsFileError(hr) || IsFolder(path))
                            ? KeyFileProblem(path)
                            : std::string();
  if (problem.empty()) return ReportFailureFor(path, hr);
  fprintf(stderr, "tovrel: %s: %s\n", path, problem.c_str());
  return 1;
}

}  // namespace tovrel_cli
