// Running a command line through /bin/sh as a person or a script would, with its standard
// output and standard error kept apart.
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

// Runs `command` with its standard error sent to `err_file`, which is read and then removed.
inline ShellRun RunShell(const std::string& command, const std::string& err_file) {
  ShellRun run{-1, "", ""};
  FILE* pipe = popen((command + " 2>" + err_file).c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (FILE* err = fopen(err_file.c_str(), "rb")) {
    while ((n = fread(buffer, 1, sizeof(buffer), err)) > 0) run.err.append(buffer, n);
    fclose(err);
  }
  remove(err_file.c_str());
  return run;
}

}  // namespace test_support
