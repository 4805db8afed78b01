// The descriptors the layer opens for itself (files, sockets, lock files) never take the
// numbers of the standard streams.
#pragma once

#include <cstdio>

namespace tovrel::platform {

// Returns `fd` when it is -1 or 3 and above. When the kernel handed out 0, 1 or 2 (because the
// process started with that standard stream closed), moves it to the lowest free number from 3
// with close-on-exec set and closes the original: otherwise the next printf, or the next
// child's inherited stdout, would write into our file or socket, and a file we write would
// receive what the process prints. Returns -1 with errno set (the original closed) when no
// other number can be had.
int AboveStandardStreams(int fd);

// fopen(path, "re") by that rule: a stream for reading the file at `path` on a descriptor
// above the standard streams, closed on exec. Null with errno set when it cannot be opened.
// The caller closes it with fclose.
FILE* OpenForReading(const char* path);

}  // namespace tovrel::platform
