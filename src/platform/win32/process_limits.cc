// Resource limits of the process that the component must stay within.
#include <sys/resource.h>

#include "platform/process.h"

extern "C" {

ULONGLONG PlatformGetFileSizeLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return ~ULONGLONG{0};
  }
  return static_cast<ULONGLONG>(limit.rlim_cur);
}

}  // extern "C"
