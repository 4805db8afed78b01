// `tovrel register` and `tovrel unregister`: the module registers itself through its own
// DllInstall export, as an installer would ask it to, so that clients find it through
// HKEY_CLASSES_ROOT. The command line only loads the module and reports the answer.
#pragma once

#include <string>

struct RegistrationRequest {
  bool install = true;    // register (true) or unregister (false)
  bool per_user = false;  // --user: HKEY_CURRENT_USER\Software\Classes instead of the machine
};

enum class RegistrationArguments { kRun, kHelp, kUsageError };

// Reads the arguments that follow "register" or "unregister" (`command`), argv[0] being the
// first of them, into *request. kHelp for --help; kUsageError with a sentence for the usage
// report in *problem when they are not understood.
RegistrationArguments ParseRegistrationArguments(const std::string& command, int argc, char** argv,
                                                 RegistrationRequest* request,
                                                 std::string* problem);

// Loads the module at `module_path` and calls DllInstall with "user" as its command line for
// a per-user request and none otherwise. The module registers the path it was loaded from,
// so a relative or dotted `module_path` is made absolute and plain first. Returns the exit
// status: 0 when the module answered S_OK; 1 when it cannot be loaded, has no DllInstall, or
// answered a failure (reported on stderr as "error 0x%08x: message").
int RunRegistration(const std::string& module_path, const RegistrationRequest& request);
