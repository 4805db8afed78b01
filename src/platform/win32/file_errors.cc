/*
 * Translates errno values from POSIX file calls into Win32 error codes. Win32ErrorFromErrno is a
 * fixed table in which several errno values share one code and any value not listed falls to
 * ERROR_GEN_FAILURE. Win32ErrorForPath refines only ENOENT, by checking whether the path's parent
 * folder exists; every other errno goes through the plain table.
 */
#include "file_errors.h"

#include <sys/stat.h>

#include <cerrno>

namespace tovrel::platform {

DWORD Win32ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBUSY:
    case EAGAIN:
      return ERROR_SHARING_VIOLATION;
    case EIO:
      return ERROR_IO_DEVICE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

DWORD Win32ErrorForPath(int error, const std::string& native_path) {
  if (error != ENOENT) return Win32ErrorFromErrno(error);
  // ENOENT covers both a missing file and a missing folder on the way: look at the folder.
  std::string path = native_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes were stripped above, so "/a/b/" is judged by the folder "/a". A path that is
  // only "/" keeps its one slash at index 0, which makes the folder "/".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;  // relative to the current one
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  // The parent exists as a folder, so only the last part is missing. For "/x/y/z" where "/x/y" is
  // absent or is a file, a part on the way is missing instead.
  if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

}  // namespace tovrel::platform
