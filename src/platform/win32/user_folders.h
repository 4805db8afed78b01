// The user's home and XDG base folders, shared by the registry's user hive and the shell's
// special folders. Not exported from the platform library.
#pragma once

#include <string>

namespace tovrel::platform {

// $HOME when it is an absolute path, else the password database's entry, else "/".
std::string HomeFolder();

// An XDG base folder: the variable when it holds an absolute path (relative ones are to be
// ignored), else `fallback` under the home folder.
std::string XdgFolder(const char* variable, const char* fallback);

}  // namespace tovrel::platform
