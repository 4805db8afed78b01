// `tovrel invoke METHOD ARG...`: late binding by name, the way a script host calls the
// component.
#pragma once

// Runs the command with the arguments after "invoke" (`argv[0]` is METHOD). Returns the exit
// status: 0 on success, 1 when the call fails, 2 for a usage error.
int RunInvokeCommand(int argc, char** argv);
