/*
 * Builds FileFacts from statx results for the Win32 file calls. Both entry points ask statx for
 * the basic fields plus birth time and hand the result to Fill. Fill derives the attributes, the
 * three FILETIMEs, device, size, link count and inode. FactsOfPath then reworks the attributes for
 * a symbolic link and for a dot-prefixed name. Errors come back as errno values for the caller to
 * translate.
 */
#include "file_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace tovrel::platform {

namespace {

// The Unix epoch counted in FILETIME ticks, so adding it turns a POSIX time into ticks counted
// from 1601.
constexpr int64_t kUnixEpochTicks = 116444736000000000ll;

FILETIME FromStatx(const struct statx_timestamp& time) {
  return FileTimeFromUnix(time.tv_sec, time.tv_nsec);
}

bool Earlier(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

void Fill(const struct statx& sx, FileFacts* facts) {
  DWORD attributes = 0;
  if (S_ISDIR(sx.stx_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // A file with no write bit for owner, group or others is read-only: mode 0444 is, 0644 is not.
  if ((sx.stx_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  facts->attributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    facts->created = FromStatx(sx.stx_btime);
  } else {
    facts->created = FromStatx(Earlier(sx.stx_ctime, sx.stx_mtime) ? sx.stx_ctime : sx.stx_mtime);
  }
  facts->accessed = FromStatx(sx.stx_atime);
  facts->written = FromStatx(sx.stx_mtime);
  facts->device = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  facts->size = sx.stx_size;
  facts->links = sx.stx_nlink;
  facts->inode = sx.stx_ino;
}

constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_BTIME;

}  // namespace

FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  int64_t ticks = kUnixEpochTicks + seconds * 10000000ll + nanoseconds / 100;
  // Times before 1601 clamp to zero ticks instead of wrapping round to a huge unsigned value.
  if (ticks < 0) ticks = 0;
  return FILETIME{static_cast<DWORD>(ticks),
                  static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
}

int FactsOfDescriptor(int fd, FileFacts* facts) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, kWanted, &sx) != 0) return errno;
  Fill(sx, facts);
  return 0;
}

int FactsOfPath(int folder_fd, const char* name, FileFacts* facts) {
  struct statx sx;
  if (statx(folder_fd, name, AT_SYMLINK_NOFOLLOW, kWanted, &sx) != 0) return errno;
  Fill(sx, facts);
  if (S_ISLNK(sx.stx_mode)) {
    DWORD attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    struct statx target;
    // A second statx follows the link to learn whether its target is a folder. A dangling link
    // fails this call and stays a plain reparse point.
    if (statx(folder_fd, name, 0, STATX_TYPE, &target) == 0 && S_ISDIR(target.stx_mode)) {
      attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    facts->attributes = attributes;
  }
  const char* base = strrchr(name, '/');
  base = base == nullptr ? name : base + 1;
  if (base[0] == '.' && strcmp(base, ".") != 0 && strcmp(base, "..") != 0) {
    // NORMAL is dropped so that it never sits beside another attribute, keeping the rule Fill
    // follows.
    facts->attributes = (facts->attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_HIDDEN;
  }
  return 0;
}

}  // namespace tovrel::platform
