// Loopback test servers run as child processes that announce their port on their first line
// of output ("PORT <n>"), once they listen.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "program_start.h"

namespace test_support {

// Starts `command` (looked up on the path) with its standard output on a pipe and waits for
// its first line. Returns the child's id, or -1 when it could not be started; `*port` gets the
// announced port, or 0 when the child ended before announcing one. The caller stops the child
// by its id.
inline pid_t SpawnPortServer(const std::vector<std::string>& command, int* port) {
  *port = 0;
  int ends[2];
  // Close-on-exec: the child keeps only its standard output on the pipe.
  if (command.empty() || pipe2(ends, O_CLOEXEC) != 0) return -1;
  pid_t pid = StartProgram({.arguments = command, .stdout_fd = ends[1]});
  close(ends[1]);
  FILE* out = fdopen(ends[0], "r");
  if (out == nullptr) {
    close(ends[0]);
    return pid;
  }
  char line[128] = {};
  if (pid > 0 && fgets(line, sizeof(line), out) != nullptr) sscanf(line, "PORT %d", port);
  fclose(out);
  return pid;
}

// The system's interpreter when there is one: a version manager's shims on the path cost
// seconds per start.
inline std::string Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// A port of 127.0.0.1 that nothing listens on (bound once, then released), for the refused
// connection; 0 when none could be had.
inline int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace test_support
