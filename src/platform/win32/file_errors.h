// errno -> Win32 error codes for the file calls.
#pragma once

#include <string>

#include "platform/types.h"

namespace tovrel::platform {

// The plain mapping: EACCES/EPERM/EISDIR -> ERROR_ACCESS_DENIED, ENOENT -> ERROR_FILE_NOT_FOUND,
// ENOTDIR -> ERROR_PATH_NOT_FOUND, EEXIST -> ERROR_ALREADY_EXISTS, ENOSPC -> ERROR_DISK_FULL,
// EROFS -> ERROR_WRITE_PROTECT, and so on; ERROR_GEN_FAILURE when nothing fits.
DWORD Win32ErrorFromErrno(int error);

// As above for a call on `native_path`, telling a missing last part (ERROR_FILE_NOT_FOUND) from
// a missing or non-folder part on the way (ERROR_PATH_NOT_FOUND).
DWORD Win32ErrorForPath(int error, const std::string& native_path);

}  // namespace tovrel::platform
