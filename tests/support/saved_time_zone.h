// The process's TZ, put back as it was (set or unset) when the holder goes, for tests that
// change the zone the C library and the platform read.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <string>

namespace test_support {

class SavedTimeZone {
 public:
  SavedTimeZone() {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
  }
  ~SavedTimeZone() {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  SavedTimeZone(const SavedTimeZone&) = delete;
  SavedTimeZone& operator=(const SavedTimeZone&) = delete;

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

}  // namespace test_support
