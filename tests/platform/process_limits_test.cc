/*
 * Checks that PlatformGetFileSizeLimit reports the soft RLIMIT_FSIZE limit, with RLIM_INFINITY
 * given as all ones. A forked child lowers its own limit and then raises it to the hard limit, and
 * checks that each change is seen.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// The limit is read afresh on every call; a child process changes its own without touching
// the test's.
TEST(ProcessLimits, FileSizeLimitFollowsTheSoftLimit) {
  rlimit current = {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &current), 0);
  ULONGLONG expected =
      current.rlim_cur == RLIM_INFINITY ? ~ULONGLONG{0} : static_cast<ULONGLONG>(current.rlim_cur);
  EXPECT_EQ(PlatformGetFileSizeLimit(), expected);

  // Flushes stdio before the fork, so buffered output is not written a second time by the child.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    rlimit limit = current;
    limit.rlim_cur = 12345;
    // Exit codes 2 to 5 name the step that failed. _exit leaves the child without running the test
    // framework's exit handling.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    if (PlatformGetFileSizeLimit() != 12345) _exit(3);
    limit.rlim_cur = current.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
    ULONGLONG raised = current.rlim_max == RLIM_INFINITY ? ~ULONGLONG{0}
                                                         : static_cast<ULONGLONG>(current.rlim_max);
    _exit(PlatformGetFileSizeLimit() == raised ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
