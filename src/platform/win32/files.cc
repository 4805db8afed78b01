// Files and folders through handles over POSIX descriptors.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "file_errors.h"
#include "file_info.h"
#include "handles.h"
#include "wide_path.h"
#include "win32/descriptors.h"
#include "win32/no_throw.h"

namespace tovrel::platform {

namespace {

constexpr HandleKind kFileKind{"file", CloseCall::kCloseHandle};

class FileObject : public KernelObject {
 public:
  FileObject(int fd, bool can_read, bool can_write, std::string delete_on_close)
      : fd_(fd),
        can_read_(can_read),
        can_write_(can_write),
        delete_on_close_(std::move(delete_on_close)) {}
  ~FileObject() override {
    close(fd_);
    if (!delete_on_close_.empty()) unlink(delete_on_close_.c_str());
  }
  const HandleKind& kind() const override { return kFileKind; }

  int fd() const { return fd_; }
  bool can_read() const { return can_read_; }
  bool can_write() const { return can_write_; }

 private:
  int fd_;
  bool can_read_;
  bool can_write_;
  std::string delete_on_close_;
};

std::shared_ptr<FileObject> FileOf(HANDLE handle) {
  return LookupHandleAs<FileObject>(handle, kFileKind);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// What a caller creates here is its user's alone. On Windows a new file or folder takes its
// access list from the folder it is created in, which in a user's profile lets no one else in;
// this system has no such inheritance, and the component's files (its trace logs, which name
// users, scopes and addresses) must not become readable by every user of the machine.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return AboveStandardStreams(fd);
}

}  // namespace

}  // namespace tovrel::platform

using namespace tovrel::platform;

extern "C" {

HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD /*share_mode*/,
                   SECURITY_ATTRIBUTES* /*security*/, DWORD disposition, DWORD flags,
                   HANDLE /*template_file*/) {
  return NoThrow(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    if (name == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
    std::string path = WideToNativePath(std::u16string_view(name, WideLength(name)));
    if (path.empty()) return FailHandle(ERROR_PATH_NOT_FOUND);
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
      return FailHandle(ERROR_INVALID_PARAMETER);
    }

    bool read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    bool overwrite = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    bool append_only = !overwrite && (access & FILE_APPEND_DATA) != 0;
    bool write = overwrite || append_only;
    if (disposition == TRUNCATE_EXISTING && !write) return FailHandle(ERROR_INVALID_PARAMETER);
    bool creates = disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING;

    // O_NONBLOCK: opening a FIFO waits for its other end and some devices wait for a carrier,
    // so a path that names one would hold the caller for good. Nothing here waits; what is not
    // a regular file is refused below, and the flag is taken off again for what is kept.
    int base = O_CLOEXEC | O_NONBLOCK;
    if (read && write) {
      base |= O_RDWR;
    } else if (write) {
      base |= O_WRONLY;
    } else if (read || creates) {
      base |= O_RDONLY;
    } else {
      // Attributes or synchronisation only: no permission to read the contents is needed.
      base |= O_PATH;
    }
    if (append_only) base |= O_APPEND;
    if ((flags & FILE_FLAG_WRITE_THROUGH) != 0 && write) base |= O_DSYNC;
    mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) != 0 ? 0400 : kPrivateFileMode;

    int fd = -1;
    bool existed = false;
    switch (disposition) {
      case CREATE_NEW:
        fd = OpenRetrying(path, base | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) return FailHandle(ERROR_FILE_EXISTS);
        break;
      case CREATE_ALWAYS:
      case OPEN_ALWAYS:
        // Tell "created" from "opened" without a race: create exclusively first, open the
        // existing file when that says it exists, and go round again if it vanished meanwhile.
        for (int attempt = 0; attempt < 16; ++attempt) {
          fd = OpenRetrying(path, base | O_CREAT | O_EXCL, mode);
          if (fd >= 0 || errno != EEXIST) break;
          fd = OpenRetrying(path, base | (disposition == CREATE_ALWAYS ? O_TRUNC : 0), 0);
          if (fd >= 0) {
            existed = true;
            break;
          }
          if (errno != ENOENT) break;
        }
        break;
      case OPEN_EXISTING:
        fd = OpenRetrying(path, base, 0);
        break;
      case TRUNCATE_EXISTING:
        fd = OpenRetrying(path, base | O_TRUNC, 0);
        break;
    }
    if (fd < 0) {
      // A folder where a file was asked for is refused like any file without access, and so
      // is a FIFO that nobody reads (ENXIO for a write-only open that may not wait).
      if (errno == EISDIR || errno == ENXIO) return FailHandle(ERROR_ACCESS_DENIED);
      return FailHandle(Win32ErrorForPath(errno, path));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int error = errno;
      close(fd);
      return FailHandle(Win32ErrorFromErrno(error));
    }
    if (S_ISDIR(st.st_mode) && (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
      close(fd);
      return FailHandle(ERROR_ACCESS_DENIED);
    }
    // Contents are read and written from regular files only: a FIFO, socket or device has no
    // size and no end to read to, and reading one would wait on whoever is at its other end.
    // Refused as a folder is, with ERROR_ACCESS_DENIED: the path is well formed (so not
    // ERROR_INVALID_PARAMETER), it just names something that cannot be opened as a file.
    if ((read || write) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      close(fd);
      return FailHandle(ERROR_ACCESS_DENIED);
    }
    if ((base & O_PATH) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      int error = errno;
      close(fd);
      return FailHandle(Win32ErrorFromErrno(error));
    }
    std::string delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0 ? path : std::string();
    HANDLE handle = nullptr;
    try {
      handle = InsertHandle(std::make_shared<FileObject>(fd, read, write, delete_on_close));
    } catch (const std::bad_alloc&) {
      handle = nullptr;
    }
    if (handle == nullptr) {
      close(fd);
      return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
  });
}

// The file position an OVERLAPPED names; 0 without one.
static off_t OffsetOf(const OVERLAPPED* overlapped) {
  if (overlapped == nullptr) return 0;
  return static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) |
                            overlapped->Offset);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped) {
  if (read != nullptr) *read = 0;
  std::shared_ptr<FileObject> object = FileOf(file);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (!object->can_read()) return Fail(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && size != 0) return Fail(ERROR_INVALID_PARAMETER);
  off_t offset = OffsetOf(overlapped);
  // A file read fills the buffer unless the end comes first, as on the platform.
  DWORD total = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (total < size) {
    ssize_t count = overlapped != nullptr
                        ? pread(object->fd(), bytes + total, size - total, offset + total)
                        : ::read(object->fd(), bytes + total, size - total);
    if (count < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      if (read != nullptr) *read = total;
      return Fail(Win32ErrorFromErrno(error));
    }
    if (count == 0) break;
    total += static_cast<DWORD>(count);
  }
  if (read != nullptr) *read = total;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written,
               OVERLAPPED* overlapped) {
  if (written != nullptr) *written = 0;
  std::shared_ptr<FileObject> object = FileOf(file);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (!object->can_write()) return Fail(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && size != 0) return Fail(ERROR_INVALID_PARAMETER);
  off_t offset = OffsetOf(overlapped);
  // One write normally does it all, so concurrent writers' lines stay whole. Only a short
  // write (a full disk, a signal) makes a second attempt, which then reports the cause.
  DWORD total = 0;
  const auto* bytes = static_cast<const char*>(buffer);
  while (total < size) {
    ssize_t count = overlapped != nullptr
                        ? pwrite(object->fd(), bytes + total, size - total, offset + total)
                        : ::write(object->fd(), bytes + total, size - total);
    if (count < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      if (written != nullptr) *written = total;
      return Fail(Win32ErrorFromErrno(error));
    }
    if (count == 0) {
      if (written != nullptr) *written = total;
      return Fail(ERROR_DISK_FULL);
    }
    total += static_cast<DWORD>(count);
  }
  if (written != nullptr) *written = total;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  std::shared_ptr<FileObject> object = FileOf(file);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(object->fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  size->QuadPart = static_cast<LONGLONG>(st.st_size);
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* high) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (high != nullptr) *high = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart);
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  std::shared_ptr<FileObject> object = FileOf(file);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  FileFacts facts;
  int error = FactsOfDescriptor(object->fd(), &facts);
  if (error != 0) return Fail(Win32ErrorFromErrno(error));
  info->dwFileAttributes = facts.attributes;
  info->ftCreationTime = facts.created;
  info->ftLastAccessTime = facts.accessed;
  info->ftLastWriteTime = facts.written;
  info->dwVolumeSerialNumber = static_cast<DWORD>(facts.device);
  info->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(facts.size);
  info->nNumberOfLinks = static_cast<DWORD>(facts.links);
  info->nFileIndexHigh = static_cast<DWORD>(facts.inode >> 32);
  info->nFileIndexLow = static_cast<DWORD>(facts.inode);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD origin) {
  std::shared_ptr<FileObject> object = FileOf(file);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  int whence = origin == FILE_BEGIN     ? SEEK_SET
               : origin == FILE_CURRENT ? SEEK_CUR
               : origin == FILE_END     ? SEEK_END
                                        : -1;
  if (whence < 0) return Fail(ERROR_INVALID_PARAMETER);
  off_t result = lseek(object->fd(), static_cast<off_t>(distance.QuadPart), whence);
  if (result < 0) return Fail(Win32ErrorFromErrno(errno));
  if (position != nullptr) position->QuadPart = static_cast<LONGLONG>(result);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  std::shared_ptr<FileObject> object = FileOf(file);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (!object->can_write()) return Fail(ERROR_ACCESS_DENIED);
  if (fsync(object->fd()) != 0) return Fail(Win32ErrorFromErrno(errno));
  return TRUE;
}

FILE* OpenFileForReadingA(const char* path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    SetLastError(errno == EISDIR ? ERROR_ACCESS_DENIED : Win32ErrorForPath(errno, path));
    return nullptr;
  }
  struct stat st;
  DWORD error = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0) {
    error = Win32ErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // A folder, FIFO, socket or device: see CreateFileW.
    error = ERROR_ACCESS_DENIED;
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    error = Win32ErrorFromErrno(errno);
  }
  FILE* file = error == ERROR_SUCCESS ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    if (error == ERROR_SUCCESS) error = Win32ErrorFromErrno(errno);
    close(fd);
    SetLastError(error);
    return nullptr;
  }
  return file;
}

BOOL CreateDirectoryW(const WCHAR* path, SECURITY_ATTRIBUTES* /*security*/) {
  return NoThrow(FALSE, [&]() -> BOOL {
    if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::string native = WideToNativePath(std::u16string_view(path, WideLength(path)));
    if (native.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    if (mkdir(native.c_str(), kPrivateFolderMode) != 0) {
      // ENOENT here always means a missing parent.
      return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    }
    return TRUE;
  });
}

BOOL RemoveDirectoryW(const WCHAR* path) {
  return NoThrow(FALSE, [&]() -> BOOL {
    if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::string native = WideToNativePath(std::u16string_view(path, WideLength(path)));
    if (native.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    if (rmdir(native.c_str()) != 0) return Fail(Win32ErrorForPath(errno, native));
    return TRUE;
  });
}

BOOL DeleteFileW(const WCHAR* path) {
  return NoThrow(FALSE, [&]() -> BOOL {
    if (path == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::string native = WideToNativePath(std::u16string_view(path, WideLength(path)));
    if (native.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    struct stat st;
    if (lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (unlink(native.c_str()) != 0) return Fail(Win32ErrorForPath(errno, native));
    return TRUE;
  });
}

DWORD GetFileAttributesW(const WCHAR* path) {
  return NoThrow(INVALID_FILE_ATTRIBUTES, [&]() -> DWORD {
    if (path == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_FILE_ATTRIBUTES;
    }
    std::string native = WideToNativePath(std::u16string_view(path, WideLength(path)));
    if (native.empty()) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_FILE_ATTRIBUTES;
    }
    FileFacts facts;
    int error = FactsOfPath(AT_FDCWD, native.c_str(), &facts);
    if (error != 0) {
      SetLastError(Win32ErrorForPath(error, native));
      return INVALID_FILE_ATTRIBUTES;
    }
    return facts.attributes;
  });
}

}  // extern "C"
