// The keys that handles name, shared by the registry calls and the shell's registry helpers:
// handles, key lookup in the hives and writes at a key.
//
// A handle names a place (a root and a path of key names), not a node: every call looks the
// path up in the hive's current contents, so a handle sees changes made by other handles and
// other processes, and a key deleted under an open handle is reported as ERROR_KEY_DELETED.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "key.h"
#include "platform/registry.h"

namespace tovrel::platform::registry {

enum class KeyRoot { kMachine, kUser, kClasses };

// The rights that write to a key or its hive.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE | WRITE_DAC | WRITE_OWNER;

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

// ---- Handles ----------------------------------------------------------------------------

// ERROR_INVALID_HANDLE for a handle that is not open.
LONG ResolveHandle(HKEY key, KeyPlace* place);
// A new handle on `place`, for ReleaseHandle.
HKEY NewHandle(const KeyPlace& place);
// ERROR_INVALID_HANDLE for a handle that is not open; predefined keys are not released.
LONG ReleaseHandle(HKEY key);

// ---- Lookup -----------------------------------------------------------------------------

// Splits "a\b\c"; a trailing "\" is allowed, an empty part is ERROR_BAD_PATHNAME.
LONG SplitKeyPath(const WCHAR* sub_key, std::vector<std::u16string>* parts);
// Looks up `place` followed by `more`; hive read errors are returned, a missing key is not.
LONG ReadPlace(const KeyPlace& place, const std::vector<std::u16string>& more, KeyView* view);
// As ReadPlace, then ERROR_KEY_DELETED when the handle's key is gone and ERROR_FILE_NOT_FOUND
// when the key looked for does not exist.
LONG CheckPlace(const KeyPlace& place, const std::vector<std::u16string>& more, KeyView* view);

enum class Lookup {
  kExisting,  // the key must exist (CheckPlace)
  kToCreate,  // the key may be missing; its names must be ones that can be created
};

// The key an entry point works on: `key` followed by `sub_key`, as seen now.
struct ResolvedKey {
  KeyPlace handle;                    // the place of `key`
  std::vector<std::u16string> parts;  // of `sub_key`
  KeyPlace target;                    // the handle's path and the parts, with its access
  KeyView view;
};

// The first steps of every entry point: resolves `key` (ERROR_INVALID_HANDLE); checks that it
// grants one of `rights`, when any are named (ERROR_ACCESS_DENIED); splits `sub_key` (null:
// the key itself); looks the key up. kExisting: as CheckPlace. kToCreate: ERROR_INVALID_PARAMETER
// for a part that is not a valid key name or a path deeper than 512 keys, ERROR_KEY_DELETED
// when the handle's key is gone, and view.key null when the key does not exist yet.
LONG ResolveKey(HKEY key, const WCHAR* sub_key, REGSAM rights, Lookup lookup, ResolvedKey* out);

// The subkeys of the viewed key in name order; in the merged view, the user's and the
// machine's together, the user's where both have one.
std::vector<const Key*> MergedSubkeys(const KeyView& view);

// ---- Writes -----------------------------------------------------------------------------

enum class KeyWalk {
  kExisting,  // every key of the path must be there
  kAdding,    // missing keys of `more` are added, and in the merged view the handle's own too
  kToParent,  // `change` gets the parent of the key, which must be there
};

using KeyChange = std::function<LONG(Key& key, bool* changed)>;

// Runs `change` on the key at `place` followed by `more`, in the hive a write to `place` goes
// to (a key of the merged view is written where it is read from: the user's hive when the
// user has the key, the machine's otherwise), under that hive's lock and on its contents as
// they are then. A key of the path that is missing and not added is ERROR_KEY_DELETED: the
// caller saw it a moment ago. *changed is already set when keys were added. Otherwise returns
// as UpdateHive.
LONG UpdateKey(const KeyPlace& place, const std::vector<std::u16string>& more, KeyWalk walk,
               const KeyChange& change);

// ERROR_ACCESS_DENIED when `place` holds write rights on a key whose hive file cannot be
// written by this process.
LONG CheckWriteAccess(const KeyPlace& place);

}  // namespace tovrel::platform::registry
