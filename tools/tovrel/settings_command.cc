// `tovrel config`, the per-run settings and the skipped-line warning. The command reads the
// settings through the same registry calls the module makes, so what it shows is what the
// module would use.
#include "settings_command.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "core/holders.h"
#include "native.h"
#include "tovrel/tovrel_interface.h"

namespace tovrel_cli {

namespace {

// Apply points these variables at the run's copies; MachineHive and UserHive read them, so after
// Apply both functions name the copies.
constexpr char kMachineHiveVariable[] = "TOVREL_MACHINE_HIVE";
constexpr char kUserHiveVariable[] = "TOVREL_USER_HIVE";
// The registry does not read a hive larger than this; the copy does not either.
constexpr size_t kMaxHiveBytes = 64 * 1024 * 1024;
// Matches the "1 to 86400" that Check reports on a refused --timeout.
constexpr unsigned long kMaxTimeoutSeconds = 86400;

constexpr WCHAR kAuthKey[] = WIDE("Software\\Corvane\\Tessel\\Auth");
constexpr WCHAR kTracingKey[] = WIDE("Software\\Corvane\\Tessel\\Tracing");
constexpr WCHAR kTesselKey[] = WIDE("Software\\Corvane\\Tessel");
constexpr WCHAR kOtherKey[] = WIDE("Software\\Corvane\\Tessel\\Other");
constexpr WCHAR kInternetSettingsKey[] =
    WIDE("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
constexpr WCHAR kWinHttpKey[] = WIDE("Software\\Corvane\\Tessel\\WinHttp");
constexpr char kDefaultEndpoint[] = "https://oauth2.example.net/oauth2/v4/token";

// The time-outs of the user's HTTP settings that --timeout sets.
constexpr const char* kTimeoutValues[] = {"ResolveTimeoutSeconds",        "ConnectTimeoutSeconds",
                                          "SmallSendTimeoutSeconds",      "SendTimeoutSeconds",
                                          "ReceiveHeadersTimeoutSeconds", "ReceiveTimeoutSeconds"};

// The hive files as the registry finds them, and what named them.
struct HiveFile {
  // The path is returned whether or not a file exists there; CopyWithAddition treats a missing
  // file as empty.
  std::string path;
  // Null for the built-in path; RunConfig prints "built-in" for null and the variable's name
  // otherwise.
  const char* source;  // "built-in" or the environment variable
};

HiveFile MachineHive() {
  // An empty variable counts as unset, so TOVREL_MACHINE_HIVE= falls back to the built-in path.
  const char* path = getenv(kMachineHiveVariable);
  if (path != nullptr && path[0] != 0) return {path, kMachineHiveVariable};
  return {"/etc/tovrel/machine.reg", nullptr};
}

HiveFile UserHive() {
  const char* path = getenv(kUserHiveVariable);
  if (path != nullptr && path[0] != 0) return {path, kUserHiveVariable};
  // XDG_CONFIG_HOME is used only when it is absolute; a relative or empty value falls back to
  // HomeFolder()/.config.
  const char* config = getenv("XDG_CONFIG_HOME");
  std::string folder =
      config != nullptr && config[0] == '/' ? config : native::HomeFolder() + "/.config";
  return {folder + "/tovrel/user.reg", nullptr};
}

std::string WideToUtf8(WStringView text) {
  if (text.empty()) return std::string();
  // The first call only measures the UTF-8 length; the second fills a string of exactly that size.
  int count = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                  0, nullptr, nullptr);
  // A failed conversion gives an empty string, which ShowValue treats as an unusable value.
  if (count <= 0) return std::string();
  std::string bytes(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), count,
                      nullptr, nullptr);
  return bytes;
}

WString Utf8ToWide(const std::string& text) {
  WString wide;
  // Each byte becomes one WCHAR; every name passed to Lookup in this file is an ASCII literal, for
  // which this is the exact wide form.
  for (char c : text) wide += static_cast<WCHAR>(static_cast<unsigned char>(c));
  return wide;
}

// One value as the registry holds it.
struct Found {
  bool present = false;
  DWORD type = REG_NONE;
  // Empty for a present value of any other type, and for a DWORD whose size is not four bytes.
  std::string text;  // a string's UTF-8, or a DWORD in decimal
};

Found Lookup(HKEY root, const WCHAR* key_path, const char* name) {
  Found found;
  HKEY key = nullptr;
  // A missing key leaves `found` at its defaults, so the caller sees "not present" and falls back
  // to a built-in value.
  if (RegOpenKeyExW(root, key_path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return found;
  const WString wide_name = Utf8ToWide(name);
  DWORD size = 0;
  if (RegQueryValueExW(key, wide_name.c_str(), nullptr, &found.type, nullptr, &size) ==
      ERROR_SUCCESS) {
    // The extra zeroed WCHAR keeps the buffer ended even when the stored string has no terminator
    // of its own.
    std::vector<BYTE> data(size + sizeof(WCHAR), 0);
    if (RegQueryValueExW(key, wide_name.c_str(), nullptr, &found.type, data.data(), &size) ==
        ERROR_SUCCESS) {
      found.present = true;
      if (found.type == REG_SZ || found.type == REG_EXPAND_SZ) {
        // The second query rewrote `size` to the bytes actually stored, so this counts only the
        // string's own WCHARs.
        WString text(size / sizeof(WCHAR), 0);
        memcpy(text.data(), data.data(), text.size() * sizeof(WCHAR));
        while (!text.empty() && text.back() == 0) text.pop_back();
        found.text = WideToUtf8(text);
      } else if (found.type == REG_DWORD && size == sizeof(DWORD)) {
        DWORD number = 0;
        memcpy(&number, data.data(), sizeof(number));
        found.text = std::to_string(number);
      }
    }
  }
  (void)RegCloseKey(key);
  return found;
}

// Prints one setting: its name, its value and where the value came from.
void Show(const std::string& name, const std::string& value, const std::string& source) {
  // Only the value goes through TerminalText; names and sources are literals or paths built in
  // this file.
  printf("%-40s %s  (%s)\n", name.c_str(), TerminalText(value).c_str(), source.c_str());
}

// A setting of `type` (REG_SZ or REG_DWORD) with a built-in default (empty: none).
void ShowValue(HKEY root, const WCHAR* key, const char* key_name, const char* name, DWORD type,
               const std::string& default_value, bool hide_credentials = false) {
  // Any root other than HKEY_LOCAL_MACHINE is labelled "user hive".
  const char* hive = root == HKEY_LOCAL_MACHINE ? "machine hive" : "user hive";
  const std::string shown = std::string(key_name) + "\\" + name;
  Found found = Lookup(root, key, name);
  if (!found.present) {
    Show(shown, default_value.empty() ? "(not set)" : default_value, "built-in");
  } else if ((type == REG_DWORD) != (found.type == REG_DWORD) || found.text.empty()) {
    Show(shown, default_value.empty() ? "(not set)" : default_value,
         std::string("built-in; the ") + hive + "'s value is not a " +
             (type == REG_DWORD ? "REG_DWORD" : "REG_SZ"));
  } else {
    Show(shown, hide_credentials ? WithoutCredentials(found.text) : found.text, hive);
  }
}

// Where a user's settings run out, the module's own default log folder.
std::string DefaultLogFolder() {
  WCHAR folder[MAX_PATH] = {};
  // A failed lookup prints "(unknown)" instead of a half-built path.
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return "(unknown)";
  }
  return WideToUtf8(folder) + "/Corvane/Tessel/Tracing";
}

// The text for a value of a .reg file, in the file's own encoding.
std::string Encoded(const std::string& text, bool utf16) {
  // With utf16 each byte is followed by a zero byte, which is the little-endian UTF-16 form of
  // ASCII text.
  if (!utf16) return text;
  std::string wide;
  for (char c : text) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

// Copies the hive at `original` to `copy` with `addition` (lines of the .reg format) at its
// end. Returns false after a line on stderr.
bool CopyWithAddition(const std::string& original, const std::string& copy,
                      const std::string& addition) {
  std::string text;
  FILE* in = fopen(original.c_str(), "rb");
  // A hive that is there but cannot be read would leave the run without its settings.
  if (in == nullptr && errno != ENOENT) {
    fprintf(stderr, "tovrel: cannot read %s for the settings of this run: %s\n", original.c_str(),
            strerror(errno));
    return false;
  }
  if (in != nullptr) {
    char chunk[65536];
    size_t count;
    // Reading stops once more than kMaxHiveBytes are held, so at most one chunk past the bound is
    // kept.
    while ((count = fread(chunk, 1, sizeof(chunk), in)) > 0 && text.size() <= kMaxHiveBytes) {
      text.append(chunk, count);
    }
    fclose(in);
  }
  // A file that starts with FF FE is taken as UTF-16LE, and the addition is widened to match.
  const bool utf16 = text.size() >= 2 && text[0] == '\xff' && text[1] == '\xfe';
  // The addition uses the file's own line end: CRLF if the file has any CRLF, else LF.
  const char* line_end = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string lines;
  // An empty or missing original gets the format's header line, so the copy is still a .reg file.
  if (text.empty()) lines = std::string("Windows Registry Editor Version 5.00") + line_end;
  // The leading blank line keeps the new section apart from whatever the original ends with.
  lines += line_end;
  for (size_t start = 0; start < addition.size();) {
    // The addition is split on '\n' and rejoined with line_end; for example "[K]\n\"A\"=dword:1"
    // becomes two lines of the file.
    size_t end = std::min(addition.find('\n', start), addition.size());
    lines += addition.substr(start, end - start) + line_end;
    start = end + 1;
  }
  text += Encoded(lines, utf16);
  int fd = native::CreatePrivateFile(copy);
  bool written =
      fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // A failed close also counts as a failed write, because buffered data may not have reached the
  // file.
  if (fd >= 0 && close(fd) != 0) written = false;
  if (!written) {
    fprintf(stderr, "tovrel: cannot write the settings for this run to %s: %s\n", copy.c_str(),
            strerror(errno));
  }
  return written;
}

// Whether `url` may receive an assertion, by the rules of the TokenEndpoint setting: an
// absolute https URL with a host, or an http URL to a loopback address ("localhost", "[::1]"
// or 127.x.y.z in plain decimal).
bool IsAcceptableEndpoint(const std::string& url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\\' || c == 0x7F) return false;
  }
  std::string_view rest(url);
  bool https = rest.rfind("https://", 0) == 0;
  if (!https && rest.rfind("http://", 0) != 0) return false;
  rest.remove_prefix(https ? 8 : 7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Any userinfo (user@host) is refused outright.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    // A bracketed IPv6 host keeps its brackets. Without a ']', find gives npos, plus one is 0, and
    // the empty host is refused below.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return false;
  // Any host passes for https; only plain http is held to loopback.
  if (https) return true;
  if (host == "[::1]") return true;
  std::string lower;
  for (char c : host) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  // 127.x.y.z: four parts in plain decimal, no leading zeros, each at most 255.
  int parts = 0;
  for (size_t start = 0; start <= host.size(); ++parts) {
    size_t dot = host.find('.', start);
    // With no dot left, substr with npos takes the rest of the host as the last part.
    std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int number = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
    }
    if (number > 255 || (parts == 0 && number != 127)) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

}  // namespace

RunSettings::~RunSettings() {
  // Empty when Apply made no folder or failed before naming one, so there is nothing to remove.
  if (folder_.empty()) return;
  std::error_code error;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(folder_, error);
}

bool RunSettings::Check(std::string* problem) const {
  if (!native::kHiveFiles && (endpoint != nullptr || timeout != nullptr)) {
    *problem =
        "--endpoint and --timeout are not supported on Windows: set TokenEndpoint in "
        "HKLM\\Software\\Corvane\\Tessel\\Auth, and the time-outs in "
        "HKCU\\Software\\Corvane\\Tessel\\Other (see tovrel config)";
    return false;
  }
  if (endpoint != nullptr && !IsAcceptableEndpoint(endpoint)) {
    *problem =
        "--endpoint needs an https URL, or an http URL to a loopback address (127.0.0.1, "
        "localhost, [::1])";
    return false;
  }
  if (timeout != nullptr) {
    char* end = nullptr;
    errno = 0;
    unsigned long seconds = strtoul(timeout, &end, 10);
    // The first-character test refuses what strtoul would still accept, such as a leading space,
    // "+" or "-" ("-1" would wrap around). errno catches ERANGE, and "0" fails the range.
    if (timeout[0] < '0' || timeout[0] > '9' || *end != 0 || errno != 0 || seconds < 1 ||
        seconds > kMaxTimeoutSeconds) {
      *problem = "--timeout needs a whole number of seconds from 1 to 86400";
      return false;
    }
  }
  return true;
}

int RunSettings::Apply() {
  // Nothing to add: no folder, no copies and no change to the environment, so the module reads the
  // real hives.
  if (endpoint == nullptr && timeout == nullptr) return 0;
  const char* temp = getenv("TMPDIR");
  std::string pattern =
      std::string(temp != nullptr && temp[0] == '/' ? temp : "/tmp") + "/tovrel-run-XXXXXX";
  std::string folder = pattern;
  if (!native::MakePrivateFolder(&folder)) {
    fprintf(stderr, "tovrel: cannot make a folder for the settings of this run (%s): %s\n",
            pattern.c_str(), strerror(errno));
    return 1;
  }
  // Set before any copy is written, so the destructor removes the folder even when a copy below
  // fails.
  folder_ = folder;
  if (endpoint != nullptr) {
    machine_original_ = MachineHive().path;
    machine_copy_ = folder_ + "/machine.reg";
    // The endpoint goes into a quoted .reg string without escaping; Check's endpoint rule refuses
    // quotes, backslashes, spaces and control characters.
    if (!CopyWithAddition(
            machine_original_, machine_copy_,
            "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessel\\Auth]\n\"TokenEndpoint\"=\"" +
                std::string(endpoint) + "\"")) {
      return 1;
    }
    // The variable changes only after the copy is complete, so a failed copy leaves the real hive
    // in force.
    native::SetVariable(kMachineHiveVariable, machine_copy_);
  }
  if (timeout != nullptr) {
    char number[16];
    // .reg dwords are hexadecimal: 90 becomes "0000005a". The largest accepted value, 86400, is
    // "00015180", well within the buffer.
    snprintf(number, sizeof(number), "%08lx", strtoul(timeout, nullptr, 10));
    std::string addition = "[HKEY_CURRENT_USER\\Software\\Corvane\\Tessel\\Other]";
    for (const char* value : kTimeoutValues) {
      addition += std::string("\n\"") + value + "\"=dword:" + number;
    }
    user_original_ = UserHive().path;
    user_copy_ = folder_ + "/user.reg";
    if (!CopyWithAddition(user_original_, user_copy_, addition)) return 1;
    native::SetVariable(kUserHiveVariable, user_copy_);
  }
  return 0;
}

std::string RunSettings::OriginalPaths(std::string text) const {
  for (const auto& [copy, original] :
       {std::pair{&machine_copy_, &machine_original_}, std::pair{&user_copy_, &user_original_}}) {
    if (copy->empty()) continue;
    for (size_t at = text.find(*copy); at != std::string::npos;
         at = text.find(*copy, at + original->size())) {
      text.replace(at, copy->size(), *original);
    }
  }
  return text;
}

std::string ConfiguredTokenEndpoint(std::string* problem) {
  Found found = Lookup(HKEY_LOCAL_MACHINE, kAuthKey, "TokenEndpoint");
  // A missing value means the built-in endpoint; a present but unusable one gives an empty result
  // rather than falling back.
  if (!found.present) return kDefaultEndpoint;
  if ((found.type == REG_SZ || found.type == REG_EXPAND_SZ) && IsAcceptableEndpoint(found.text)) {
    return found.text;
  }
  *problem =
      "the machine's TokenEndpoint setting is refused: only an https URL, or an http URL "
      "to a loopback address, is accepted (see tovrel config)";
  return std::string();
}

int RunConfig(const RunSettings& settings) {
  // The files first: every other line depends on them (Windows's registry has none to show).
  for (const auto& [name, file] :
       {std::pair{"machine hive", MachineHive()}, std::pair{"user hive", UserHive()}}) {
    // Without hive files there is nothing to list, so the loop stops before printing either line.
    if (!native::kHiveFiles) break;
    Show(name, file.path,
         file.source == nullptr ? "built-in" : std::string("environment ") + file.source);
  }

  if (settings.endpoint != nullptr) {
    // The command-line value is shown directly, so config reports it even when Apply has not run.
    Show("Auth\\TokenEndpoint", settings.endpoint, "command line --endpoint");
  } else {
    Found found = Lookup(HKEY_LOCAL_MACHINE, kAuthKey, "TokenEndpoint");
    if (!found.present) {
      Show("Auth\\TokenEndpoint", kDefaultEndpoint, "built-in");
    } else if (found.type != REG_SZ && found.type != REG_EXPAND_SZ) {
      Show("Auth\\TokenEndpoint", "(not a REG_SZ: token requests fail)", "machine hive");
    } else if (!IsAcceptableEndpoint(found.text)) {
      Show("Auth\\TokenEndpoint", found.text,
           "machine hive; refused: only https, or http to a loopback address");
    } else {
      Show("Auth\\TokenEndpoint", found.text, "machine hive");
    }
  }

  ShowValue(HKEY_LOCAL_MACHINE, kTracingKey, "Tracing", "Enabled", REG_DWORD, "1");
  ShowValue(HKEY_LOCAL_MACHINE, kTracingKey, "Tracing", "Level", REG_DWORD, "7");
  for (const char* category : {"Generic", "Auth", "Network", "Sync", "Json", "Parser", "Migration",
                               "UsageStats", "NoAssert"}) {
    // A category without its own value writes at Level: only those that have one are shown.
    if (Lookup(HKEY_LOCAL_MACHINE, kTracingKey, category).present) {
      ShowValue(HKEY_LOCAL_MACHINE, kTracingKey, "Tracing", category, REG_DWORD, "");
    }
  }
  ShowValue(HKEY_LOCAL_MACHINE, kTracingKey, "Tracing", "Categories", REG_DWORD, "2147483647");
  ShowValue(HKEY_LOCAL_MACHINE, kTracingKey, "Tracing", "LogFilesToKeepDays", REG_DWORD, "31");
  ShowValue(HKEY_LOCAL_MACHINE, kTracingKey, "Tracing", "MaxLogFileSize", REG_DWORD, "33554432");
  ShowValue(HKEY_CURRENT_USER, kTesselKey, "Tessel", "LogFolder", REG_SZ, DefaultLogFolder());

  const std::pair<const char*, const char*> http[] = {
      {"ResolveTimeoutSeconds", "60"},   {"ConnectTimeoutSeconds", "90"},
      {"SmallSendTimeoutSeconds", "70"}, {"SendTimeoutSeconds", "900"},
      {"SmallSendSizeBytes", "16384"},   {"ReceiveHeadersTimeoutSeconds", "70"},
      {"ReceiveTimeoutSeconds", "900"},  {"MaxResponseBodyBytes", "1048576"},
      {"HttpThrottlingEnabled", "1"}};
  for (const auto& [name, default_value] : http) {
    bool per_run = false;
    // Only the six time-outs that --timeout sets are replaced; sizes and HttpThrottlingEnabled
    // always come from the hive or the built-in value.
    for (const char* timeout : kTimeoutValues) per_run = per_run || strcmp(timeout, name) == 0;
    if (per_run && settings.timeout != nullptr) {
      Show(std::string("Other\\") + name, settings.timeout, "command line --timeout");
    } else {
      ShowValue(HKEY_CURRENT_USER, kOtherKey, "Other", name, REG_DWORD, default_value);
    }
  }

  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    const char* value = getenv(name);
    // Only variables that are set are listed, with any user name and password in a proxy URL
    // removed.
    if (value != nullptr) Show(name, WithoutCredentials(value), "environment");
  }
  ShowValue(HKEY_CURRENT_USER, kInternetSettingsKey, "Internet Settings", "ProxyEnable", REG_DWORD,
            "0");
  for (const char* name : {"ProxyServer", "ProxyOverride", "AutoConfigURL"}) {
    // The last argument hides credentials that a proxy setting may carry in its URL.
    ShowValue(HKEY_CURRENT_USER, kInternetSettingsKey, "Internet Settings", name, REG_SZ, "", true);
  }
  for (const char* name : {"ProxyServer", "ProxyBypass"}) {
    ShowValue(HKEY_LOCAL_MACHINE, kWinHttpKey, "WinHttp", name, REG_SZ, "", true);
  }
  if (getenv("TOVREL_P12_PASSWORD") != nullptr) {
    // Only the fact that the password is set is reported, never its text.
    Show("TOVREL_P12_PASSWORD", "(set; never shown)", "environment");
  }
  // A failed flush of stdout, for example a closed pipe, turns into exit status 1.
  return fflush(stdout) == 0 ? 0 : 1;
}

void WarnAboutSkippedLines(const RunSettings& settings) {
  const std::string faults = native::RegistryReadFaults();
  if (faults.empty()) return;
  constexpr std::string_view kPrefix = "Registry: ";
  // Each newline-separated report is printed on its own; empty lines, such as the one after a
  // trailing newline, are skipped.
  for (size_t start = 0; start < faults.size();) {
    size_t end = faults.find('\n', start);
    if (end == std::string::npos) end = faults.size();
    std::string_view line(faults.data() + start, end - start);
    // The "Registry: " prefix is dropped so that the line reads after "tovrel: warning: ".
    if (line.rfind(kPrefix, 0) == 0) line.remove_prefix(kPrefix.size());
    if (!line.empty()) {
      // OriginalPaths swaps the copies' temporary paths for the administrator's files, so the
      // warning names the file a person would edit.
      fprintf(stderr, "tovrel: warning: %s\n",
              TerminalText(settings.OriginalPaths(std::string(line))).c_str());
    }
    start = end + 1;
  }
}

}  // namespace tovrel_cli
