// Running a command line through /bin/sh as a person or a script would: the one way tests
// and benchmarks run the tools they need (openssl, the test PKI script, cmake, dpkg...) and
// the shell forms of the `tovrel` command.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace test_support {

struct ShellRun {
  int status;  // the exit status; -1 when the command did not exit normally
  std::string out;
  std::string err;
};

// The text quoted for /bin/sh.
inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

namespace shell_internal {

// Runs `command` exactly as given and collects what it writes to its standard output.
inline ShellRun RunCollectingOutput(const std::string& command) {
  ShellRun run{-1, "", ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
  int status = pclose(pipe);
  run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace shell_internal

// Runs `command` with its standard error sent to `err_file`, which is read and then removed.
inline ShellRun RunShell(const std::string& command, const std::string& err_file) {
  ShellRun run = shell_internal::RunCollectingOutput(command + " 2>" + err_file);
  if (FILE* err = fopen(err_file.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), err)) > 0) run.err.append(buffer, n);
    fclose(err);
  }
  remove(err_file.c_str());
  return run;
}

// Runs `command` with its standard input empty and its standard error joined to its standard
// output in `out`, in the order written: a tool's whole say, for a failure message.
inline ShellRun RunShellJoined(const std::string& command) {
  return shell_internal::RunCollectingOutput("(" + command + ") 2>&1 </dev/null");
}

}  // namespace test_support
