// What the registry calls share with the shell's registry helpers: handles and key lookup.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hive.h"
#include "platform/registry.h"

namespace tovrel::platform::registry {

enum class KeyRoot { kMachine, kUser, kClasses };

// What a handle stands for: a root, a path of key names under it and the access granted.
struct KeyPlace {
  KeyRoot root = KeyRoot::kMachine;
  std::vector<std::u16string> path;
  REGSAM access = 0;
};

// A key as seen at one moment. The snapshots keep the keys alive.
struct KeyView {
  std::shared_ptr<const Key> user;
  std::shared_ptr<const Key> machine;
  const Key* key = nullptr;       // the key whose values are seen; null when it does not exist
  const Key* shadowed = nullptr;  // in the merged view: the machine's key hidden by the user's
  bool own_key_exists = false;    // whether the handle's own key still exists
  bool in_user = false;
  FILETIME write_time{};
};

// ERROR_INVALID_HANDLE for a handle that is not open.
LONG ResolveHandle(HKEY key, KeyPlace* place);
// Splits "a\b\c"; a trailing "\" is allowed, an empty part is ERROR_BAD_PATHNAME.
LONG SplitKeyPath(const WCHAR* sub_key, std::vector<std::u16string>* parts);
// Looks up `place` followed by `more`; hive read errors are returned, a missing key is not.
LONG ReadPlace(const KeyPlace& place, const std::vector<std::u16string>& more, KeyView* view);
// As ReadPlace, then ERROR_KEY_DELETED when the handle's key is gone and ERROR_FILE_NOT_FOUND
// when the key looked for does not exist.
LONG CheckPlace(const KeyPlace& place, const std::vector<std::u16string>& more, KeyView* view);

}  // namespace tovrel::platform::registry
