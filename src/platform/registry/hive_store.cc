#include "hive_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "win32/user_folders.h"

namespace tovrel::platform::registry {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

FILETIME FileTimeOf(const timespec& time) {
  uint64_t ticks = kUnixEpochTicks + static_cast<uint64_t>(time.tv_sec) * 10000000ull +
                   static_cast<uint64_t>(time.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

struct CachedHive {
  FileIdentity identity;
  std::shared_ptr<const Key> root;  // null when the file did not parse
};

// Parsed hives by file path. A failed parse is remembered too, so a broken file is not parsed
// again on every call until it changes.
std::mutex g_cache_mutex;
std::map<std::string, CachedHive>& Cache() {
  static auto* cache = new std::map<std::string, CachedHive>();
  return *cache;
}

// Writers of this process take turns; the file lock orders them against other processes.
std::mutex g_write_mutex;

const std::shared_ptr<const Key>& EmptyHive() {
  static auto* empty = new std::shared_ptr<const Key>(std::make_shared<Key>());
  return *empty;
}

LONG ReadErrorFromErrno(int error) {
  return (error == EACCES || error == EPERM) ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
}

LONG WriteErrorFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return ERROR_CANTWRITE;
  }
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `folder` and its missing parents.
int MakeFolders(const std::string& folder, mode_t mode) {
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  std::string parent = FolderOf(folder);
  if (parent != folder) {
    int error = MakeFolders(parent, mode);
    if (error != 0) return error;
  }
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Reads and parses the open file `fd` whose identity is `identity`, or takes the cached parse
// of that identity. Called with no lock held.
LONG LoadFromDescriptor(HiveId hive, const std::string& path, int fd, const FileIdentity& identity,
                        std::shared_ptr<const Key>* root) {
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = Cache().find(path);
    if (it != Cache().end() && it->second.identity == identity) {
      if (!it->second.root) return ERROR_BADDB;
      *root = it->second.root;
      return ERROR_SUCCESS;
    }
  }
  std::string text;
  text.reserve(static_cast<size_t>(identity.size));
  char buffer[65536];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR) continue;
      return ReadErrorFromErrno(errno);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  auto parsed = std::make_shared<Key>();
  size_t error_line = 0;
  bool ok = ParseHiveText(text, HiveRootName(hive), parsed.get(), &error_line);
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  CachedHive& entry = Cache()[path];
  entry.identity = identity;
  entry.root = ok ? std::shared_ptr<const Key>(std::move(parsed)) : nullptr;
  if (!ok) return ERROR_BADDB;
  *root = entry.root;
  return ERROR_SUCCESS;
}

// The current contents of the file at `path`, for a reader or for a writer holding the lock.
LONG LoadHive(HiveId hive, const std::string& path, std::shared_ptr<const Key>* root,
              struct stat* file_stat, bool* exists) {
  *exists = false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      *root = EmptyHive();
      return ERROR_SUCCESS;
    }
    return ReadErrorFromErrno(errno);
  }
  if (!S_ISREG(st.st_mode)) return ERROR_CANTREAD;
  {
    // The usual case: the file has not changed since it was last parsed.
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = Cache().find(path);
    if (it != Cache().end() && it->second.identity == IdentityOf(st)) {
      if (!it->second.root) return ERROR_BADDB;
      *root = it->second.root;
      *file_stat = st;
      *exists = true;
      return ERROR_SUCCESS;
    }
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {  // replaced by nothing between stat and open
      *root = EmptyHive();
      return ERROR_SUCCESS;
    }
    return ReadErrorFromErrno(errno);
  }
  LONG result = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0) {
    result = ReadErrorFromErrno(errno);
  } else {
    result = LoadFromDescriptor(hive, path, fd, IdentityOf(st), root);
    *file_stat = st;
    *exists = true;
  }
  close(fd);
  return result;
}

// The file that writes replace: the target of the hive path when that is a symbolic link, so
// that an administrator's link survives.
std::string ResolveForWrite(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  }
  return path;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t count = write(fd, text.data() + done, text.size() - done);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(count);
  }
  return true;
}

// Writes `root` to a file beside `path`, flushes it and renames it over `path`.
LONG StoreHive(HiveId hive, const std::string& path, const Key& root, const struct stat* old,
               FileIdentity* identity) {
  std::string text = FormatHiveText(root, HiveRootName(hive));
  std::string temporary = path + ".new";
  mode_t mode = old != nullptr ? (old->st_mode & 07777) : (hive == HiveId::kUser ? 0600 : 0644);
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return WriteErrorFromErrno(errno);
  int error = 0;
  if (old != nullptr) {
    // Keep the mode and owner of the file being replaced.
    if (fchmod(fd, mode) != 0) error = errno;
    if (error == 0 && (old->st_uid != geteuid() || old->st_gid != getegid())) {
      if (fchown(fd, old->st_uid, old->st_gid) != 0) error = errno;
    }
  }
  if (error == 0 && !WriteAll(fd, text)) error = errno;
  if (error == 0) {
    // File systems stamp files with a coarse clock, and an inode freed by one write can come
    // back two writes later; a modification time that grows by at least a nanosecond with
    // every version keeps readers' cached copies from passing for a newer file.
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    clock_gettime(CLOCK_REALTIME, &times[1]);
    if (old != nullptr &&
        (times[1].tv_sec < old->st_mtim.tv_sec ||
         (times[1].tv_sec == old->st_mtim.tv_sec && times[1].tv_nsec <= old->st_mtim.tv_nsec))) {
      times[1] = old->st_mtim;
      if (++times[1].tv_nsec == 1000000000) {
        times[1].tv_nsec = 0;
        ++times[1].tv_sec;
      }
    }
    if (futimens(fd, times) != 0) error = errno;
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return WriteErrorFromErrno(error);
  }
  // Make the rename itself durable.
  int folder = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) *identity = IdentityOf(st);
  return ERROR_SUCCESS;
}

}  // namespace

std::string HivePath(HiveId hive) {
  if (hive == HiveId::kMachine) {
    const char* path = getenv("TOVREL_MACHINE_HIVE");
    if (path != nullptr && path[0] != '\0') return path;
    return "/etc/tovrel/machine.reg";
  }
  const char* path = getenv("TOVREL_USER_HIVE");
  if (path != nullptr && path[0] != '\0') return path;
  return XdgFolder("XDG_CONFIG_HOME", "/.config") + "/tovrel/user.reg";
}

std::u16string_view HiveRootName(HiveId hive) {
  return hive == HiveId::kMachine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_CURRENT_USER";
}

LONG ReadHive(HiveId hive, HiveSnapshot* snapshot) {
  std::string path = HivePath(hive);
  struct stat st;
  bool exists = false;
  std::shared_ptr<const Key> root;
  LONG result = LoadHive(hive, path, &root, &st, &exists);
  if (result != ERROR_SUCCESS) return result;
  snapshot->root = std::move(root);
  snapshot->write_time = exists ? FileTimeOf(st.st_mtim) : FILETIME{};
  return ERROR_SUCCESS;
}

LONG UpdateHive(HiveId hive, const HiveChange& change) {
  std::string path = ResolveForWrite(HivePath(hive));
  std::lock_guard<std::mutex> writer(g_write_mutex);

  int error = MakeFolders(FolderOf(path), hive == HiveId::kUser ? 0700 : 0755);
  if (error != 0) return WriteErrorFromErrno(error);
  std::string lock_path = path + ".lock";
  int lock_fd =
      open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, hive == HiveId::kUser ? 0600 : 0644);
  if (lock_fd < 0) return WriteErrorFromErrno(errno);
  while (flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int lock_error = errno;
      close(lock_fd);
      return WriteErrorFromErrno(lock_error);
    }
  }

  std::shared_ptr<const Key> current;
  struct stat st;
  bool exists = false;
  LONG result = LoadHive(hive, path, &current, &st, &exists);
  if (result == ERROR_SUCCESS) {
    std::unique_ptr<Key> updated = current->Clone();
    bool changed = false;
    result = change(*updated, &changed);
    if (result == ERROR_SUCCESS && changed) {
      FileIdentity identity;
      result = StoreHive(hive, path, *updated, exists ? &st : nullptr, &identity);
      if (result == ERROR_SUCCESS) {
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        Cache()[path] = CachedHive{identity, std::shared_ptr<const Key>(std::move(updated))};
      }
    }
  }
  close(lock_fd);  // releases the lock
  return result;
}

LONG CheckHiveWritable(HiveId hive) {
  std::string path = ResolveForWrite(HivePath(hive));
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  // The file is replaced by renaming, so its folder (or the nearest one that exists and would
  // hold the new folders) must be writable.
  std::string folder = FolderOf(path);
  while (stat(folder.c_str(), &st) != 0 && folder != "/" && folder != ".") {
    folder = FolderOf(folder);
  }
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

}  // namespace tovrel::platform::registry
