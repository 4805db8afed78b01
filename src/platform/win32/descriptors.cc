/*
 * OpenForReading opens the file close-on-exec, retrying when a signal interrupts it. It moves the
 * descriptor above the standard streams, then wraps it in a stdio stream.
 */
#include "win32/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovrel::platform {

int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  // errno is saved because close may change it.
  int error = errno;
  close(fd);
  errno = error;
  return moved;
}

FILE* OpenForReading(const char* path) {
  int fd = -1;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  fd = AboveStandardStreams(fd);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "r");
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

}  // namespace tovrel::platform
