// Path texts. Both "\" and "/" separate parts here: the component builds paths with "\" onto
// native folders spelled with "/".
#include <cstring>

#include "platform/shell.h"
#include "win32/wide_path.h"

namespace {

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

}  // namespace

extern "C" {

// Leading separators of `more` are skipped, and a backslash is added only when both parts are
// non-empty and `path` does not already end in a separator: "a\x" plus "\b" gives "a\x\b". When
// the result would not fit in MAX_PATH with its terminator, `path` is left unchanged.
BOOL PathAppendW(WCHAR* path, const WCHAR* more) {
  if (path == nullptr || more == nullptr) return FALSE;
  size_t length = tovrel::platform::WideLength(path);
  while (IsSeparator(*more)) ++more;
  size_t more_length = tovrel::platform::WideLength(more);
  bool separator = length > 0 && more_length > 0 && !IsSeparator(path[length - 1]);
  size_t total = length + (separator ? 1 : 0) + more_length;
  if (total + 1 > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  if (separator) path[length++] = u'\\';
  memcpy(path + length, more, more_length * sizeof(WCHAR));
  path[total] = 0;
  return TRUE;
}

WCHAR* PathFindFileNameW(const WCHAR* path) {
  if (path == nullptr) return nullptr;
  const WCHAR* name = path;
  for (const WCHAR* p = path; *p != 0; ++p) {
    // A separator counts only when a non-separator follows it, so trailing separators are ignored:
    // "a/b/" gives "b/".
    if (IsSeparator(*p) && p[1] != 0 && !IsSeparator(p[1])) name = p + 1;
  }
  return const_cast<WCHAR*>(name);
}

// Returns the last dot of the final part; a separator drops any dot seen before it. For "a.tar.gz"
// it is ".gz". For "dir.x/file" there is none, and the pointer to the terminator is returned.
WCHAR* PathFindExtensionW(const WCHAR* path) {
  if (path == nullptr) return nullptr;
  const WCHAR* dot = nullptr;
  const WCHAR* p = path;
  for (; *p != 0; ++p) {
    if (IsSeparator(*p)) {
      dot = nullptr;
    } else if (*p == u'.') {
      dot = p;
    }
  }
  return const_cast<WCHAR*>(dot != nullptr ? dot : p);
}

void PathRemoveExtensionW(WCHAR* path) {
  if (path == nullptr) return;
  // With no extension this points at the terminator, so the write below leaves the path unchanged.
  WCHAR* extension = PathFindExtensionW(path);
  *extension = 0;
}

}  // extern "C"
