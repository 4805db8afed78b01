// What the file calls report about a file: attributes, times, size and identity.
#pragma once

#include <sys/types.h>

#include "platform/types.h"

namespace tovrel::platform {

struct FileFacts {
  DWORD attributes = 0;
  FILETIME created{};  // birth time where the file system keeps one, else the earlier of the
                       // change and modification times
  FILETIME accessed{};
  FILETIME written{};
  uint64_t device = 0;
  uint64_t size = 0;
  uint64_t links = 0;
  uint64_t inode = 0;
};

// 100-ns intervals since 1601-01-01 of a POSIX time.
FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);

// Facts of an open descriptor. 0 or an errno.
int FactsOfDescriptor(int fd, FileFacts* facts);
// Facts of `name` relative to `folder_fd` (or AT_FDCWD), not following a final symbolic link:
// a link is a reparse point, a folder too when it leads to one. Names starting with "." (other
// than "." and "..") are hidden. 0 or an errno.
int FactsOfPath(int folder_fd, const char* name, FileFacts* facts);

}  // namespace tovrel::platform
