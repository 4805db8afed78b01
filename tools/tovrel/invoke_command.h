// `tovrel invoke METHOD ARG...`: late binding by name, the way a script host calls the
// component.
#pragma once

#include <string>

// Runs the command with the arguments after "invoke" (`argv[0]` is METHOD, or --list).
// `module_path` is the module whose type library --list reads. Returns the exit status: 0 on
// success, 1 when the call fails, 2 for a usage error, 3 when the token endpoint answered an
// access-token method with an error.
int RunInvokeCommand(const std::string& module_path, int argc, char** argv);
