// `tovrel register [--user]` and `tovrel unregister [--user]`.
// Errors: plain early returns with an exit status; the command line does not trace.
#include "registration_command.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli_support.h"
#include "native.h"
#include "tovrel/tovrel_interface.h"

namespace {

using tovrel_cli::ReportFailure;

// DllInstall compares its command line with "user" as a whole and without regard to case.
constexpr WCHAR kPerUserCommandLine[] = WIDE("user");

// The path the module is loaded from, absolute and without "." or "..": it is what the module
// writes into the registry for every client to load, whatever their working folder.
std::string PlainAbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  return absolute.lexically_normal().string();
}

// Whether the class is registered where `per_user` says: the user's Software\Classes, or the
// machine's.
bool IsRegistered(bool per_user) {
  WCHAR clsid[64] = {};
  if (StringFromGUID2(CLSID_ServiceAccount, clsid, 64) <= 0) return true;
  WString path = WIDE("Software\\Classes\\CLSID\\");
  path += clsid;
  HKEY key = nullptr;
  if (RegOpenKeyExW(per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, path.c_str(), 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  (void)RegCloseKey(key);
  return true;
}

}  // namespace

RegistrationArguments ParseRegistrationArguments(const std::string& command, int argc, char** argv,
                                                 RegistrationRequest* request,
                                                 std::string* problem) {
  RegistrationRequest parsed;
  parsed.install = command == "register";
  bool help = false;
  if (!tovrel_cli::ParseOptions(command.c_str(), argc, argv, 0,
                                {{"--user", nullptr, &parsed.per_user}}, &help, problem)) {
    return RegistrationArguments::kUsageError;
  }
  if (help) return RegistrationArguments::kHelp;
  *request = parsed;
  return RegistrationArguments::kRun;
}

int RunRegistration(const std::string& module_path, const RegistrationRequest& request) {
  std::string path = PlainAbsolutePath(module_path);
  std::string problem;
  void* module = tovrel_cli::native::LoadModule(path, &problem);
  if (module == nullptr) {
    fprintf(stderr, "tovrel: cannot load %s: %s\n", path.c_str(), problem.c_str());
    return 1;
  }
  auto install =
      reinterpret_cast<DllInstallFunction>(tovrel_cli::native::ModuleExport(module, "DllInstall"));
  if (install == nullptr) {
    fprintf(stderr, "tovrel: %s is not a Tovrel module\n", path.c_str());
    tovrel_cli::native::UnloadModule(module);
    return 1;
  }
  // Removing what is not there leaves what was asked for: a second unregister is no failure,
  // though the type library's removal reports one.
  const bool was_registered = request.install || IsRegistered(request.per_user);
  HRESULT hr =
      install(request.install ? TRUE : FALSE, request.per_user ? kPerUserCommandLine : nullptr);
  tovrel_cli::native::UnloadModule(module);
  if (hr == TYPE_E_REGISTRYACCESS && !was_registered) {
    fprintf(stderr, "tovrel: the component is not registered %s; nothing to remove\n",
            request.per_user ? "for the current user" : "for the machine");
    return 0;
  }
  return FAILED(hr) ? ReportFailure(hr) : 0;
}
