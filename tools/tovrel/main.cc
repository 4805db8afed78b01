// tovrel: the command line for people and scripts. It loads the module, creates the
// ServiceAccount object through the module's class factory and calls one operation.
// Errors: plain early returns with an exit status; the command line does not trace.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "invoke_command.h"
#include "tovrel/tovrel_interface.h"
#include "utilities/core/holders.h"

namespace {

constexpr char kUsage[] =
    "Usage: tovrel [--module PATH] COMMAND [OPTIONS]\n"
    "\n"
    "Gets OAuth 2.0 service-account credentials through the Tovrel module.\n"
    "\n"
    "Commands:\n"
    "  version                 Print the module's version report (JSON) as it is returned.\n"
    "  jwt --key FILE --user EMAIL --scopes SCOPES --audience URL\n"
    "                          Print a signed JWT-bearer assertion (RS256) for the service\n"
    "                          account of the JSON key FILE, acting for user EMAIL, with the\n"
    "                          given space-separated SCOPES and the audience URL. An empty\n"
    "                          value leaves its claim out.\n"
    "\n"
    "Options:\n"
    "  --module PATH           The module to load (default: tovrel.so beside this command,\n"
    "                          or ../lib/tovrel/tovrel.so when installed).\n"
    "  --help                  Show this text.\n"
    "\n"
    "Exit status: 0 on success, 1 when the operation fails (the error goes to stderr),\n"
    "2 for a usage error.\n";

constexpr char kJwtErrorPrefix[] = "ERROR generating JWT with hr=";

int Usage(const char* problem) {
  if (problem != nullptr) fprintf(stderr, "tovrel: %s\n\n", problem);
  fputs(kUsage, stderr);
  return 2;
}

std::string ExecutableFolder() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  path[length] = 0;
  std::string folder(path);
  size_t slash = folder.rfind('/');
  return slash == std::string::npos ? "." : folder.substr(0, slash);
}

std::string DefaultModulePath() {
  std::string folder = ExecutableFolder();
  std::string beside = folder + "/tovrel.so";
  if (access(beside.c_str(), R_OK) == 0) return beside;
  std::string installed = folder + "/../lib/tovrel/tovrel.so";
  if (access(installed.c_str(), R_OK) == 0) return installed;
  return beside;
}

// A BSTR made from a UTF-8 argument; null only when it cannot be allocated.
BSTR ToBstr(const char* text) {
  int count = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (count <= 0) return nullptr;
  std::vector<WCHAR> wide(static_cast<size_t>(count));
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), count) != count) return nullptr;
  return SysAllocStringLen(wide.data(), static_cast<UINT>(count - 1));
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

int ReportFailure(HRESULT hr) {
  char message[512] = {};
  DWORD written =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(hr), 0, message, sizeof(message), nullptr);
  while (written > 0 && (message[written - 1] == '\n' || message[written - 1] == '\r')) {
    message[--written] = 0;
  }
  fprintf(stderr, "error 0x%08x: %s\n", static_cast<unsigned>(hr),
          written > 0 ? message : "Unknown error");
  return 1;
}

bool WriteAll(FILE* stream, const std::string& bytes) {
  return fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() && fflush(stream) == 0;
}

int RunVersion(IServiceAccount* account) {
  ScopedBstr version;
  HRESULT hr = account->GetVersion(version.Receive());
  if (FAILED(hr)) return ReportFailure(hr);
  return WriteAll(stdout, ToUtf8(version.Get())) ? 0 : 1;
}

int RunJwt(IServiceAccount* account, const char* key, const char* user, const char* scopes,
           const char* audience) {
  ScopedBstr key_path(ToBstr(key));
  ScopedBstr user_email(ToBstr(user));
  ScopedBstr scope_list(ToBstr(scopes));
  ScopedBstr target_url(ToBstr(audience));
  if (!key_path || !user_email || !scope_list || !target_url) return ReportFailure(E_OUTOFMEMORY);
  ScopedBstr answer;
  HRESULT hr = account->GetJwt(user_email.Get(), scope_list.Get(), key_path.Get(), target_url.Get(),
                               answer.Receive());
  if (FAILED(hr)) return ReportFailure(hr);
  std::string text = ToUtf8(answer.Get()) + "\n";
  // The operation reports its failures as text in place of the assertion.
  if (!answer || text.compare(0, strlen(kJwtErrorPrefix), kJwtErrorPrefix) == 0) {
    WriteAll(stderr, !answer ? std::string("ERROR generating JWT\n") : text);
    return 1;
  }
  return WriteAll(stdout, text) ? 0 : 1;
}

// Creates the ServiceAccount object through the module's class factory and runs `command`.
int RunCommand(DllGetClassObjectFunction get_class_object, const std::string& command,
               const char* key, const char* user, const char* scopes, const char* audience) {
  ComPtr<IClassFactory> factory;
  ComPtr<IServiceAccount> account;
  HRESULT hr = get_class_object(CLSID_ServiceAccount, IID_IClassFactory,
                                reinterpret_cast<void**>(factory.Receive()));
  if (FAILED(hr)) return ReportFailure(hr);
  hr = factory->CreateInstance(nullptr, IID_IServiceAccount,
                               reinterpret_cast<void**>(account.Receive()));
  if (FAILED(hr)) return ReportFailure(hr);
  return command == "version" ? RunVersion(account.Get())
                              : RunJwt(account.Get(), key, user, scopes, audience);
}

}  // namespace

int main(int argc, char** argv) {
  std::string module_path;
  int index = 1;
  for (; index < argc; ++index) {
    if (strcmp(argv[index], "--help") == 0 || strcmp(argv[index], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (strcmp(argv[index], "--module") != 0) break;
    if (index + 1 >= argc) return Usage("--module needs a path");
    module_path = argv[++index];
  }
  if (index >= argc) return Usage("no command given");
  std::string command = argv[index++];
  if (command == "invoke") return RunInvokeCommand(argc - index, argv + index);

  const char* key = nullptr;
  const char* user = nullptr;
  const char* scopes = nullptr;
  const char* audience = nullptr;
  if (command == "jwt") {
    for (; index < argc; ++index) {
      const char** target = nullptr;
      if (strcmp(argv[index], "--key") == 0)
        target = &key;
      else if (strcmp(argv[index], "--user") == 0)
        target = &user;
      else if (strcmp(argv[index], "--scopes") == 0)
        target = &scopes;
      else if (strcmp(argv[index], "--audience") == 0)
        target = &audience;
      else if (strcmp(argv[index], "--help") == 0) {
        fputs(kUsage, stdout);
        return 0;
      } else {
        return Usage((std::string("unknown option for jwt: ") + argv[index]).c_str());
      }
      if (index + 1 >= argc) return Usage((std::string(argv[index]) + " needs a value").c_str());
      *target = argv[++index];
    }
    if (key == nullptr || user == nullptr || scopes == nullptr || audience == nullptr) {
      return Usage("jwt needs --key, --user, --scopes and --audience");
    }
  } else if (command == "version") {
    if (index < argc) return Usage("version takes no options");
  } else {
    return Usage(("unknown command: " + command).c_str());
  }

  if (module_path.empty()) module_path = DefaultModulePath();
  void* module = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "tovrel: cannot load %s: %s\n", module_path.c_str(), dlerror());
    return 1;
  }
  auto get_class_object =
      reinterpret_cast<DllGetClassObjectFunction>(dlsym(module, "DllGetClassObject"));
  auto can_unload_now = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(module, "DllCanUnloadNow"));
  if (get_class_object == nullptr || can_unload_now == nullptr) {
    fprintf(stderr, "tovrel: %s is not a Tovrel module\n", module_path.c_str());
    return 1;
  }

  // The objects are released inside RunCommand, before the module may unload.
  int status = RunCommand(get_class_object, command, key, user, scopes, audience);
  // Lets the module close its trace log, as COM does before it unloads a server.
  (void)can_unload_now();
  dlclose(module);
  return status;
}
