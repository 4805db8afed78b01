// Special folders, mapped to their places on this system.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/shell.h"
#include "win32/file_errors.h"
#include "win32/no_throw.h"
#include "win32/user_folders.h"
#include "win32/wide_path.h"

namespace {

// Creates `folder` and its missing parents; 0 or the errno of the failure.
int MakeFolders(const std::string& folder, mode_t mode) {
  struct stat st;
  // An existing directory is success; anything else already at that path gives ENOTDIR.
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  size_t slash = folder.rfind('/');
  // Parents are made first, down to the first component; a slash at position 0 is the root, which
  // is not recursed into. All created parents get the same mode.
  if (slash != std::string::npos && slash > 0) {
    int error = MakeFolders(folder.substr(0, slash), mode);
    if (error != 0) return error;
  }
  // EEXIST is accepted because another process may create the folder between stat and mkdir.
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

extern "C" {

HRESULT SHGetFolderPathW(HWND /*window*/, int folder, HANDLE token, DWORD /*flags*/, WCHAR* path) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (path == nullptr) return E_INVALIDARG;
    // The buffer is emptied first, so every failure after this leaves an empty string in it.
    path[0] = 0;
    if (token != nullptr) return E_INVALIDARG;
    std::string native;
    mode_t mode = 0700;  // the user's own folders are private, as XDG asks
    // The flag bits, CSIDL_FLAG_CREATE among them, are masked off before the folder is chosen.
    switch (folder & ~CSIDL_FLAG_MASK) {
      case CSIDL_LOCAL_APPDATA:
        native = tovrel::platform::XdgFolder("XDG_DATA_HOME", "/.local/share");
        break;
      case CSIDL_APPDATA:
        native = tovrel::platform::XdgFolder("XDG_CONFIG_HOME", "/.config");
        break;
      case CSIDL_COMMON_APPDATA:
        native = "/var/lib";
        mode = 0755;
        break;
      default:
        return E_INVALIDARG;
    }
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    std::u16string wide = tovrel::platform::NativeToWidePath(native);
    // The length is checked with the terminator before anything is created, so a path too long for
    // MAX_PATH is never made on disk.
    if (wide.size() + 1 > MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    if ((folder & CSIDL_FLAG_CREATE) != 0) {
      int error = MakeFolders(native, mode);
      if (error != 0) return HRESULT_FROM_WIN32(tovrel::platform::Win32ErrorFromErrno(error));
    }
    memcpy(path, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return S_OK;
  });
}

}  // extern "C"
