// Running the build's tools (cmake, cpack, dpkg, pkg-config, the installed command) as a
// person would from a shell, for the installed-tree and package tests.
#pragma once

#include <string>
#include <vector>

#include "support/shell_run.h"

namespace install_test {

struct CommandRun {
  int status;          // the exit status; -1 when the command did not exit normally
  std::string output;  // stdout and stderr together, for the failure message
};

// Runs `command` with /bin/sh, stderr joined to stdout.
inline CommandRun RunCommand(const std::string& command) {
  test_support::ShellRun run = test_support::RunShellJoined(command);
  return {run.status, run.out};
}

using test_support::Quote;

// The lines of `text`, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The version report that `tovrel version` prints.
inline std::string VersionReport() {
  return std::string("{\n   \"architecture\" : \"64 bit\",\n   \"version\" : \"") + TOVREL_VERSION +
         "\"\n}\n";
}

}  // namespace install_test
