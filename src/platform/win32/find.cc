// Folder searches with wildcard patterns, matched without regard to case.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "file_errors.h"
#include "file_info.h"
#include "handles.h"
#include "platform/files.h"
#include "wide_path.h"
#include "win32/descriptors.h"
#include "win32/no_throw.h"

namespace tovrel::platform {

namespace {

// Closed by FindClose only, as on the platform.
constexpr HandleKind kSearchKind{"search", CloseCall::kOwnCall};

// Holds every match gathered when FindFirstFileW runs, already sorted. FindNextFileW hands them
// out in order through next, so files added or removed after the first call are not seen by this
// search.
class SearchObject : public KernelObject {
 public:
  const HandleKind& kind() const override { return kSearchKind; }
  std::vector<WIN32_FIND_DATAW> matches;
  size_t next = 0;
};

// "*" matches any run of characters, "?" exactly one; `name` and `pattern` are folded.
bool Glob(std::u16string_view name, std::u16string_view pattern) {
  size_t n = 0;
  size_t p = 0;
  size_t star = std::u16string_view::npos;
  size_t star_name = 0;
  // Greedy matching with a single backtrack point: on a mismatch after a "*", the star swallows
  // one more name character and matching resumes just past it. Example: for "ab.txt" against
  // "*.txt", the star first takes nothing and "a" fails against ".". The star then takes "a", then
  // "ab", after which ".txt" matches.
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      star_name = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // Stars left at the end of the pattern match an empty rest, so "a*" matches "a".
  return p == pattern.size();
}

bool Matches(const std::u16string& name, const std::u16string& pattern) {
  std::u16string folded_name = FoldCase(name);
  std::u16string folded_pattern = FoldCase(pattern);
  // "*.*" matches every name, including names with no dot.
  if (folded_pattern == u"*.*") return true;
  if (Glob(folded_name, folded_pattern)) return true;
  // "name.*" also names "name" without an extension, as on the platform.
  if (folded_pattern.size() >= 2 &&
      folded_pattern.compare(folded_pattern.size() - 2, 2, u".*") == 0) {
    // For example, "readme.*" matches "readme" by retrying with the pattern "readme".
    return Glob(folded_name,
                std::u16string_view(folded_pattern).substr(0, folded_pattern.size() - 2));
  }
  return false;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

}  // namespace tovrel::platform

using namespace tovrel::platform;

extern "C" {

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
  return tovrel::platform::NoThrow<HANDLE>(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    if (pattern == nullptr || data == nullptr) return FailHandle(ERROR_INVALID_PARAMETER);
    std::u16string text(pattern, WideLength(pattern));
    // Split at the last backslash or slash: "logs\a*.txt" gives the folder "logs\" and the pattern
    // "a*.txt". Wildcards are accepted only in the last part.
    size_t split = text.size();
    while (split > 0 && !IsSeparator(text[split - 1])) --split;
    std::u16string folder = text.substr(0, split);
    std::u16string name_pattern = text.substr(split);
    if (folder.find_first_of(u"*?") != std::u16string::npos) return FailHandle(ERROR_INVALID_NAME);
    // A pattern that ends in a separator names no file.
    if (name_pattern.empty()) return FailHandle(ERROR_FILE_NOT_FOUND);
    // Without a folder part the search runs in the current folder.
    std::string native_folder = folder.empty() ? std::string(".") : WideToNativePath(folder);

    int folder_fd =
        AboveStandardStreams(open(native_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd < 0) {
      int error = errno;
      return FailHandle(error == ENOENT || error == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                            : Win32ErrorFromErrno(error));
    }
    // From here fdopendir owns folder_fd, and closedir is what closes it.
    DIR* listing = fdopendir(folder_fd);
    if (listing == nullptr) {
      int error = errno;
      close(folder_fd);
      return FailHandle(Win32ErrorFromErrno(error));
    }
    std::shared_ptr<SearchObject> search;
    try {
      search = std::make_shared<SearchObject>();
      std::vector<std::pair<std::u16string, WIN32_FIND_DATAW>> found;
      errno = 0;
      while (dirent* entry = readdir(listing)) {
        std::u16string name = NativeToWidePath(entry->d_name);
        // A name of MAX_PATH units or more would not fit cFileName together with its terminator,
        // so it is skipped.
        if (name.size() >= MAX_PATH || !Matches(name, name_pattern)) continue;
        FileFacts facts;
        // The name is resolved against the open folder, so the search stays in that folder even if
        // the path is renamed meanwhile. A final link is not followed.
        if (FactsOfPath(dirfd(listing), entry->d_name, &facts) != 0) continue;  // gone meanwhile
        WIN32_FIND_DATAW match;
        memset(&match, 0, sizeof(match));
        match.dwFileAttributes = facts.attributes;
        match.ftCreationTime = facts.created;
        match.ftLastAccessTime = facts.accessed;
        match.ftLastWriteTime = facts.written;
        match.nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
        match.nFileSizeLow = static_cast<DWORD>(facts.size);
        memcpy(match.cFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        // The folded name is kept beside each entry as its sort key, so the order ignores case.
        found.emplace_back(FoldCase(name), match);
      }
      // Name order, as the platform's file systems list them.
      std::sort(found.begin(), found.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& entry : found) search->matches.push_back(entry.second);
    } catch (const std::bad_alloc&) {
      closedir(listing);
      return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    closedir(listing);
    // An empty result fails before any handle exists, so the caller has nothing to pass to
    // FindClose.
    if (search->matches.empty()) return FailHandle(ERROR_FILE_NOT_FOUND);
    *data = search->matches[0];
    // The first match goes out now, and FindNextFileW continues from index 1.
    search->next = 1;
    HANDLE handle = InsertHandle(search);
    if (handle == nullptr) return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
    SetLastError(ERROR_SUCCESS);
    return handle;
  });
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    auto search = LookupHandleAs<SearchObject>(handle, kSearchKind);
    if (!search) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (data == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // One caller per search handle, as on the platform; `next` is not guarded further.
    if (search->next >= search->matches.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    *data = search->matches[search->next++];
    return TRUE;
  });
}

BOOL FindClose(HANDLE handle) {
  if (!CloseHandleOfKind(handle, kSearchKind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
