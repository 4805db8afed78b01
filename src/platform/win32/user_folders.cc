/*
 * Finds the user's home folder from HOME or the password database, and each XDG base folder from
 * its variable or a fallback under that home.
 */
#include "user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tovrel::platform {

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::string XdgFolder(const char* variable, const char* fallback) {
  const char* value = getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  // The fallback is joined with no separator added, so home "/home/u" and "/.cache" give
  // "/home/u/.cache".
  return HomeFolder() + fallback;
}

}  // namespace tovrel::platform
