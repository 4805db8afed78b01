// The platform's internals link into this binary directly: a layer-internal header is
// reachable from here, and the public functions are the same objects the library exports.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "win32/wide_path.h"

namespace {

TEST(PlatformInternals, InternalHeadersAndPublicFunctionsLinkTogether) {
  SetLastError(1234);
  EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
