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
#include <string_view>

#include "platform/registry.h"
#include "platform/win32.h"
#include "win32/descriptors.h"
#include "win32/user_folders.h"

namespace tovrel::platform::registry {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochTicks = 116444736000000000ull;

// The largest hive file read or written. Settings take kilobytes; the bound keeps a file
// that anyone who can write it has filled from costing a reader unbounded memory and time.
constexpr size_t kMaxHiveBytes = size_t{64} << 20;
// Faults reported on the debugger output for one version of a file.
constexpr size_t kReportedFaults = 10;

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

// One version of a hive file as read.
struct LoadedHive {
  std::shared_ptr<const Key> root;  // null when the file was too large to read
  TextForm form;                    // kept for the rewrite
  bool damaged = false;             // not all was read: the file is never rewritten
};

struct CachedHive {
  FileIdentity identity;
  std::shared_ptr<const LoadedHive> hive;
};

// Read hives by file path. A file that is read in part, or not read at all, is remembered
// too, so it is not read (and reported) again on every call until it changes.
std::mutex g_cache_mutex;
std::map<std::string, CachedHive>& Cache() {
  static auto* cache = new std::map<std::string, CachedHive>();
  return *cache;
}

// Writers of this process take turns; the file lock orders them against other processes. A
// thread holding a hive for a run of writes (HiveWriteLock) takes its turn again for each
// write of the run, hence recursive.
std::recursive_mutex g_write_mutex;

// The lock a thread holds on a hive across a run of writes.
struct HeldLock {
  std::string path;  // of the hive file the lock guards
  int fd = -1;       // the locked "<hive>.lock"
  int depth = 0;     // nested holds
};
thread_local HeldLock t_held[2];

HeldLock& HeldBy(HiveId hive) { return t_held[hive == HiveId::kMachine ? 0 : 1]; }

const std::shared_ptr<const LoadedHive>& EmptyHive() {
  static auto* empty = new std::shared_ptr<const LoadedHive>(
      std::make_shared<LoadedHive>(LoadedHive{std::make_shared<Key>(), TextForm{}, false}));
  return *empty;
}

// What Report said in this process, for RegistryReadFaults; bounded, since a long-running
// process may see many versions of a damaged file.
constexpr size_t kMaxFaultText = 16384;
std::mutex g_fault_mutex;
std::string& FaultText() {
  static auto* text = new std::string;
  return *text;
}

// Says once per version of a file, on the debugger output and to RegistryReadFaults, what was
// not read and why (never the text of a line, which may hold anything).
void Report(const std::string& path, std::string_view what) {
  std::string text = "Registry: ";
  text.append(path).append(what).append("\n");
  OutputDebugStringA(text.c_str());
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  if (FaultText().size() + text.size() <= kMaxFaultText) FaultText() += text;
}

void ReportFaults(const std::string& path, const std::vector<TextFault>& faults) {
  for (size_t i = 0; i < faults.size() && i < kReportedFaults; ++i) {
    const TextFault& fault = faults[i];
    if (fault.line == 0) {
      Report(path, std::string(": ") + fault.reason);
    } else {
      Report(path, " line " + std::to_string(fault.line) + " skipped: " + fault.reason);
    }
  }
  if (faults.size() > kReportedFaults) {
    Report(path, ": and " + std::to_string(faults.size() - kReportedFaults) + " more faults");
  }
  Report(path, " is not rewritten while it holds what cannot be read");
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

// The cached reading of `path` when it is of `identity`: ERROR_SUCCESS, ERROR_BADDB for a file
// that was not read, ERROR_FILE_NOT_FOUND when there is none.
LONG FindCached(const std::string& path, const FileIdentity& identity,
                std::shared_ptr<const LoadedHive>* loaded) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  auto it = Cache().find(path);
  if (it == Cache().end() || !(it->second.identity == identity)) return ERROR_FILE_NOT_FOUND;
  if (!it->second.hive->root) return ERROR_BADDB;
  *loaded = it->second.hive;
  return ERROR_SUCCESS;
}

// Reads and parses the open file `fd` whose identity is `identity`, or takes the cached
// reading of that identity. Called with no lock held.
LONG LoadFromDescriptor(HiveId hive, const std::string& path, int fd, const FileIdentity& identity,
                        std::shared_ptr<const LoadedHive>* loaded) {
  LONG result = FindCached(path, identity, loaded);
  if (result != ERROR_FILE_NOT_FOUND) return result;
  std::string text;
  bool too_large = static_cast<uint64_t>(identity.size) > kMaxHiveBytes;
  if (!too_large) text.reserve(static_cast<size_t>(identity.size));
  char buffer[65536];
  while (!too_large) {
    ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR) continue;
      return ReadErrorFromErrno(errno);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<size_t>(count));
    too_large = text.size() > kMaxHiveBytes;  // grown since it was measured
  }
  auto fresh = std::make_shared<LoadedHive>();
  if (too_large) {
    Report(path, " is larger than 64 MiB and is not read");
  } else {
    ParsedHive parsed = ParseHiveText(text, HiveRootName(hive));
    fresh->root = std::move(parsed.root);
    fresh->form = std::move(parsed.form);
    fresh->damaged = !parsed.faults.empty();
    if (fresh->damaged) ReportFaults(path, parsed.faults);
  }
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  Cache()[path] = CachedHive{identity, fresh};
  if (!fresh->root) return ERROR_BADDB;
  *loaded = std::move(fresh);
  return ERROR_SUCCESS;
}

// The current contents of the file at `path`, for a reader or for a writer holding the lock.
LONG LoadHive(HiveId hive, const std::string& path, std::shared_ptr<const LoadedHive>* loaded,
              struct stat* file_stat, bool* exists) {
  *exists = false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      *loaded = EmptyHive();
      return ERROR_SUCCESS;
    }
    return ReadErrorFromErrno(errno);
  }
  if (!S_ISREG(st.st_mode)) return ERROR_CANTREAD;
  // The usual case: the file has not changed since it was last read.
  LONG cached = FindCached(path, IdentityOf(st), loaded);
  if (cached != ERROR_FILE_NOT_FOUND) {
    *file_stat = st;
    *exists = true;
    return cached;
  }
  int fd = AboveStandardStreams(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd < 0) {
    if (errno == ENOENT) {  // replaced by nothing between stat and open
      *loaded = EmptyHive();
      return ERROR_SUCCESS;
    }
    return ReadErrorFromErrno(errno);
  }
  LONG result = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0) {
    result = ReadErrorFromErrno(errno);
  } else {
    result = LoadFromDescriptor(hive, path, fd, IdentityOf(st), loaded);
    *file_stat = st;
    *exists = true;
  }
  close(fd);
  return result;
}

// The file that writes replace: the end of the chain when the hive path is a symbolic link,
// even one whose target does not exist yet, so that an administrator's link survives. A chain
// longer than the system follows is left to fail when the file is read.
std::string ResolveForWrite(const std::string& path) {
  constexpr int kMaxLinks = 40;
  std::string current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    char target[PATH_MAX];
    ssize_t length = readlink(current.c_str(), target, sizeof(target) - 1);
    if (length <= 0) break;  // not a link
    target[length] = 0;
    current = target[0] == '/' ? std::string(target) : FolderOf(current) + "/" + target;
  }
  return current;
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

// Writes `root` in `form` to a file beside `path`, flushes it and renames it over `path`.
LONG StoreHive(HiveId hive, const std::string& path, const Key& root, const TextForm& form,
               const struct stat* old, FileIdentity* identity) {
  std::string text = FormatHiveText(root, HiveRootName(hive), form);
  if (text.size() > kMaxHiveBytes) return ERROR_CANTWRITE;  // it could not be read back
  std::string temporary = path + ".new";
  mode_t mode = old != nullptr ? (old->st_mode & 07777) : (hive == HiveId::kUser ? 0600 : 0644);
  int fd =
      AboveStandardStreams(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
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
  int folder =
      AboveStandardStreams(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) *identity = IdentityOf(st);
  return ERROR_SUCCESS;
}

// Creates the hive's folder when needed and takes the exclusive lock on "<hive>.lock", which
// orders writers of every process. The lock goes with the descriptor's close.
LONG LockHiveFile(HiveId hive, const std::string& path, int* lock_fd) {
  int error = MakeFolders(FolderOf(path), hive == HiveId::kUser ? 0700 : 0755);
  if (error != 0) return WriteErrorFromErrno(error);
  std::string lock_path = path + ".lock";
  int fd = AboveStandardStreams(
      open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, hive == HiveId::kUser ? 0600 : 0644));
  if (fd < 0) return WriteErrorFromErrno(errno);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int lock_error = errno;
      close(fd);
      return WriteErrorFromErrno(lock_error);
    }
  }
  *lock_fd = fd;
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
  std::shared_ptr<const LoadedHive> loaded;
  LONG result = LoadHive(hive, path, &loaded, &st, &exists);
  if (result != ERROR_SUCCESS) return result;
  snapshot->root = loaded->root;
  snapshot->write_time = exists ? FileTimeOf(st.st_mtim) : FILETIME{};
  return ERROR_SUCCESS;
}

LONG UpdateHive(HiveId hive, const HiveChange& change) {
  std::string path = ResolveForWrite(HivePath(hive));
  std::lock_guard<std::recursive_mutex> writer(g_write_mutex);
  HeldLock& held = HeldBy(hive);
  bool own_lock = held.depth == 0 || held.path != path;
  int lock_fd = held.fd;
  if (own_lock) {
    LONG locked = LockHiveFile(hive, path, &lock_fd);
    if (locked != ERROR_SUCCESS) return locked;
  }

  std::shared_ptr<const LoadedHive> current;
  struct stat st;
  bool exists = false;
  LONG result = LoadHive(hive, path, &current, &st, &exists);
  // What could not be read would be lost by a rewrite.
  if (result == ERROR_SUCCESS && current->damaged) result = ERROR_BADDB;
  if (result == ERROR_SUCCESS) {
    std::unique_ptr<Key> updated = current->root->Clone();
    bool changed = false;
    result = change(*updated, &changed);
    if (result == ERROR_SUCCESS && changed) {
      FileIdentity identity;
      result = StoreHive(hive, path, *updated, current->form, exists ? &st : nullptr, &identity);
      if (result == ERROR_SUCCESS) {
        auto stored =
            std::make_shared<LoadedHive>(LoadedHive{std::move(updated), current->form, false});
        std::lock_guard<std::mutex> lock(g_cache_mutex);
        Cache()[path] = CachedHive{identity, std::move(stored)};
      }
    }
  }
  if (own_lock) close(lock_fd);  // releases the lock
  return result;
}

HiveWriteLock::HiveWriteLock(HiveId hive) : hive_(hive), status_(ERROR_SUCCESS) {
  g_write_mutex.lock();
  HeldLock& held = HeldBy(hive_);
  if (held.depth == 0) {
    std::string path = ResolveForWrite(HivePath(hive_));
    int fd = -1;
    status_ = LockHiveFile(hive_, path, &fd);
    if (status_ != ERROR_SUCCESS) {
      g_write_mutex.unlock();
      return;
    }
    held.path = std::move(path);
    held.fd = fd;
  }
  ++held.depth;
}

HiveWriteLock::~HiveWriteLock() {
  if (status_ != ERROR_SUCCESS) return;
  HeldLock& held = HeldBy(hive_);
  if (--held.depth == 0) {
    close(held.fd);  // releases the lock
    held.fd = -1;
    held.path.clear();
  }
  g_write_mutex.unlock();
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

size_t RegistryReadFaults(char* buffer, size_t size) {
  using tovrel::platform::registry::FaultText;
  using tovrel::platform::registry::g_fault_mutex;
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  const std::string& text = FaultText();
  if (buffer != nullptr && size > 0) {
    size_t copied = text.size() < size ? text.size() : size - 1;
    text.copy(buffer, copied);
    buffer[copied] = '\0';
  }
  return text.size();
}
