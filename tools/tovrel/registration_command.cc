// `tovrel register [--user]` and `tovrel unregister [--user]`.
// Errors: plain early returns with an exit status; the command line does not trace.
#include "registration_command.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli_support.h"
#include "tovrel/tovrel_interface.h"

namespace {

using tovrel_cli::ReportFailure;

// DllInstall compares its command line with "user" as a whole and without regard to case.
constexpr WCHAR kPerUserCommandLine[] = u"user";

// The path the module is loaded from, absolute and without "." or "..": it is what the module
// writes into the registry for every client to load, whatever their working folder.
std::string PlainAbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path;
  return absolute.lexically_normal().string();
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
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "tovrel: cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  auto install = reinterpret_cast<DllInstallFunction>(dlsym(module, "DllInstall"));
  if (install == nullptr) {
    fprintf(stderr, "tovrel: %s is not a Tovrel module\n", path.c_str());
    dlclose(module);
    return 1;
  }
  HRESULT hr =
      install(request.install ? TRUE : FALSE, request.per_user ? kPerUserCommandLine : nullptr);
  dlclose(module);
  return FAILED(hr) ? ReportFailure(hr) : 0;
}
