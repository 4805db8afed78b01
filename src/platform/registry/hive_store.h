// Where the hives live, and reading and writing them safely across threads and processes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hive_text.h"

namespace tovrel::platform::registry {

enum class HiveId { kMachine, kUser };

// The file of a hive, from the environment on every call so that a changed variable is
// honoured: TOVREL_MACHINE_HIVE or /etc/tovrel/machine.reg; TOVREL_USER_HIVE or
// $XDG_CONFIG_HOME/tovrel/user.reg ($HOME/.config, then the account's home folder).
std::string HivePath(HiveId hive);
// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER": the root named in the file's sections.
std::u16string_view HiveRootName(HiveId hive);

struct HiveSnapshot {
  std::shared_ptr<const Key> root;  // never null on success
  FILETIME write_time{};            // of the file; zero for a missing file
};

// The current contents of a hive. A missing file is an empty hive. The parsed form is kept
// and reused while the file keeps its identity (device, inode, size, change and modification
// times), so reading many values costs one stat each. Lines that cannot be read are skipped
// and said once on the debugger output; the rest is in force. Returns ERROR_SUCCESS,
// ERROR_BADDB for a file larger than 64 MiB, ERROR_ACCESS_DENIED when it cannot be read,
// ERROR_CANTREAD for other read failures.
LONG ReadHive(HiveId hive, HiveSnapshot* snapshot);

// Applies `change` to the current contents of a hive and stores the result. Under an
// exclusive lock on "<hive>.lock" the file is read afresh, `change` runs on a copy and, when
// it returns ERROR_SUCCESS with *changed set, the copy is written beside the file, flushed and
// renamed over it, in the file's encoding and line ends and with its comment lines. When the
// hive path is a symbolic link, its target is replaced. A file with lines that could not be
// read is left alone (ERROR_BADDB), as is one larger than 64 MiB. Write failures:
// ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_CANTWRITE (also for a file that would grow
// beyond 64 MiB). Otherwise returns what `change` returned.
using HiveChange = std::function<LONG(Key& root, bool* changed)>;
LONG UpdateHive(HiveId hive, const HiveChange& change);

// Holds a hive's write lock (the lock file and this process's turn) from construction to
// destruction, for a run of writes that must not interleave with another's, such as a
// registration: UpdateHive calls of the holding thread write under it without taking it again,
// while writers of other threads and processes wait for the holder to finish. Holds of the same
// hive on one thread nest. A holder writes only to the hive it holds: two holders that each
// wrote to the other's hive would wait for each other for ever.
class HiveWriteLock {
 public:
  explicit HiveWriteLock(HiveId hive);
  ~HiveWriteLock();
  HiveWriteLock(const HiveWriteLock&) = delete;
  HiveWriteLock& operator=(const HiveWriteLock&) = delete;

  // ERROR_SUCCESS when the lock is held; else the write error that kept it from being taken
  // (ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_CANTWRITE), and nothing is held.
  LONG status() const { return status_; }

 private:
  HiveId hive_;
  LONG status_;
};

// ERROR_ACCESS_DENIED when the hive's file (or, when it does not exist yet, its folder) cannot
// be written by this process; ERROR_SUCCESS otherwise.
LONG CheckHiveWritable(HiveId hive);

}  // namespace tovrel::platform::registry
