// The command on Windows: the module by LoadLibraryW, the console's echo, and the system's
// registry, which has no files for the command to copy.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <cerrno>
#include <string>
#include <vector>

#include "native.h"
#include "tovrel/tovrel_interface.h"

namespace tovrel_cli::native {

namespace {

std::wstring Wide(const std::string& text) {
  int count = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (count <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), count);
  wide.resize(static_cast<size_t>(count - 1));
  return wide;
}

std::string Utf8(const std::wstring& text) {
  int count = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (count <= 0) return std::string();
  std::string bytes(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), count, nullptr, nullptr);
  bytes.resize(static_cast<size_t>(count - 1));
  return bytes;
}

std::string SystemMessage(DWORD code) {
  WCHAR message[512] = {};
  DWORD written = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, message, ARRAYSIZE(message), nullptr);
  while (written > 0 && (message[written - 1] == L'\n' || message[written - 1] == L'\r')) {
    message[--written] = 0;
  }
  if (written > 0) return Utf8(message);
  char number[32];
  snprintf(number, sizeof(number), "error %lu", code);
  return number;
}

// The file named by the registered class's InprocServer32, as COM would load it; empty when
// the class is not registered.
std::string RegisteredModulePath() {
  WCHAR clsid[40] = {};
  StringFromGUID2(CLSID_ServiceAccount, clsid, ARRAYSIZE(clsid));
  const std::wstring key = std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32";
  WCHAR path[MAX_PATH] = {};
  DWORD size = sizeof(path) - sizeof(WCHAR);
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size) !=
      ERROR_SUCCESS) {
    return std::string();
  }
  return Utf8(path);
}

// The console's input mode while typing is hidden, for the Ctrl-C handler to put back.
HANDLE g_console = nullptr;
DWORD g_mode_before_prompt = 0;

BOOL WINAPI RestoreConsole(DWORD) {
  if (g_console != nullptr) SetConsoleMode(g_console, g_mode_before_prompt);
  return FALSE;  // the default handler then ends the command
}

}  // namespace

void* LoadModule(const std::string& path, std::string* error) {
  // The module's own folder is searched for what it loads, not the command's.
  HMODULE module = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) *error = SystemMessage(GetLastError());
  return reinterpret_cast<void*>(module);
}

void* ModuleExport(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void UnloadModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }

const char kDefaultModuleHelp[] =
    "tovrel.dll beside this command,\n"
    "                          or the registered one";

std::string DefaultModulePath() {
  std::vector<WCHAR> path(MAX_PATH);
  DWORD length;
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) ==
         path.size()) {
    path.resize(path.size() * 2);
  }
  std::wstring folder(path.data(), length);
  folder.resize(
      folder.find_last_of(L"\\/") == std::wstring::npos ? 0 : folder.find_last_of(L"\\/") + 1);
  std::string beside = Utf8(folder) + "tovrel.dll";
  if (GetFileAttributesW(Wide(beside).c_str()) != INVALID_FILE_ATTRIBUTES) return beside;
  std::string registered = RegisteredModulePath();
  return registered.empty() ? beside : registered;
}

int OpenForReading(const char* path, bool) {
  return _wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// The trace log is a file handle of the module's own, never a C descriptor: nothing opened
// later can take the place of a missing standard stream.
void OpenStandardStreams() {}

bool StandardInputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

HiddenTyping::HiddenTyping() {
  HANDLE console = GetStdHandle(STD_INPUT_HANDLE);
  if (!GetConsoleMode(console, &g_mode_before_prompt)) return;
  g_console = console;
  SetConsoleCtrlHandler(RestoreConsole, TRUE);
  SetConsoleMode(console, g_mode_before_prompt & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
}

HiddenTyping::~HiddenTyping() {
  if (g_console == nullptr) return;
  SetConsoleMode(g_console, g_mode_before_prompt);
  g_console = nullptr;
  SetConsoleCtrlHandler(RestoreConsole, FALSE);
}

// Who may read a file is its access control list, which the user's profile folders already
// keep to the user: there are no mode bits to warn about.
void WarnIfReadableByOthers(const char*) {}

const bool kHiveFiles = false;

std::string HomeFolder() { return std::string(); }

bool MakePrivateFolder(std::string*) {
  errno = ENOSYS;
  return false;
}

int CreatePrivateFile(const std::string&) {
  errno = ENOSYS;
  return -1;
}

void SetVariable(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

std::string RegistryReadFaults() { return std::string(); }

}  // namespace tovrel_cli::native
