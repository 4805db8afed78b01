// Running the build's tools (cmake, cpack, dpkg, pkg-config, the installed command) as a
// person would from a shell, for the installed-tree and package tests.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace install_test {

struct CommandRun {
  int status;          // the exit status; -1 when the command did not exit normally
  std::string output;  // stdout and stderr together, for the failure message
};

// Runs `command` with /bin/sh, stderr joined to stdout.
inline CommandRun RunCommand(const std::string& command) {
  CommandRun run{-1, ""};
  FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The text quoted for /bin/sh.
inline std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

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
