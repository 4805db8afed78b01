/*
 * Keeps open key handles in a process-wide table, each mapped to a root, a path and an access
 * mask. It splits sub-key strings into parts and resolves them against hive snapshots read from
 * the store. HKEY_CLASSES_ROOT is a merged view of Software\Classes in the user and machine hives.
 * Reads prefer the user's key and merge both subkey lists; writes go to the user's copy when one
 * exists, otherwise to the machine's. Callers first ResolveKey, which reads snapshots and checks
 * existence, then change through UpdateKey. UpdateKey walks the path again inside UpdateHive, so a
 * key removed in between gives ERROR_KEY_DELETED.
 */
#include "registry_internal.h"

#include <mutex>
#include <unordered_map>

#include "hive_store.h"
#include "hive_text.h"
#include "win32/wide_path.h"

namespace tovrel::platform::registry {

namespace {

// Open handles by number. Numbers are not reused soon, so a closed handle used by mistake is
// reported as such instead of reaching a key opened later.
std::mutex g_handles_mutex;
// Handle numbers step by 4 from 0x10000 and wrap back to it once they reach 0x7FFFFFF0.
uintptr_t g_next_handle = 0x10000;
// Allocated once and never destroyed, so the table outlives static destruction.
std::unordered_map<uintptr_t, KeyPlace>& Handles() {
  static auto* handles = new std::unordered_map<uintptr_t, KeyPlace>();
  return *handles;
}

bool IsPredefined(HKEY key) {
  return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT;
}

const std::vector<std::u16string>& ClassesPrefix() {
  static const auto* prefix = new std::vector<std::u16string>{u"Software", u"Classes"};
  return *prefix;
}

// A null key, or any missing part, yields null; an empty path returns the key itself.
const Key* Walk(const Key* key, const std::vector<std::u16string>& path) {
  for (size_t i = 0; i < path.size() && key != nullptr; ++i) key = key->FindSubkey(path[i]);
  return key;
}

std::vector<std::u16string> Concat(const std::vector<std::u16string>& a,
                                   const std::vector<std::u16string>& b) {
  std::vector<std::u16string> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The key of a place in one hive: the path as stored (classes under Software\Classes).
std::vector<std::u16string> HivePathOf(const KeyPlace& place) {
  // Example: a classes place with path {"Foo"} is stored at {"Software", "Classes", "Foo"}.
  return place.root == KeyRoot::kClasses ? Concat(ClassesPrefix(), place.path) : place.path;
}

// Where a write to `place` followed by `more` goes: the hive, and the path of the key in it.
LONG WriteTarget(const KeyPlace& place, const std::vector<std::u16string>& more, HiveId* hive,
                 std::vector<std::u16string>* path) {
  *path = Concat(HivePathOf(place), more);
  switch (place.root) {
    case KeyRoot::kMachine:
      *hive = HiveId::kMachine;
      return ERROR_SUCCESS;
    case KeyRoot::kUser:
      *hive = HiveId::kUser;
      return ERROR_SUCCESS;
    case KeyRoot::kClasses:
      break;
  }
  // The user's key when the user has one (so a write never hides behind it), the machine's
  // otherwise, including every key created at the top of the view.
  *hive = HiveId::kMachine;
  // Only the place's own path decides the hive, not `more`, so a new child of a user-held key is
  // written to the user hive too.
  if (!place.path.empty()) {
    HiveSnapshot user;
    LONG result = ReadHive(HiveId::kUser, &user);
    if (result != ERROR_SUCCESS) return result;
    if (Walk(Walk(user.root.get(), ClassesPrefix()), place.path) != nullptr) {
      *hive = HiveId::kUser;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Predefined keys are not in the table; they resolve to their root with an empty path and full
// access.
LONG ResolveHandle(HKEY key, KeyPlace* place) {
  if (IsPredefined(key)) {
    place->root = key == HKEY_LOCAL_MACHINE  ? KeyRoot::kMachine
                  : key == HKEY_CURRENT_USER ? KeyRoot::kUser
                                             : KeyRoot::kClasses;
    place->path.clear();
    place->access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  auto it = Handles().find(reinterpret_cast<uintptr_t>(key));
  if (it == Handles().end()) return ERROR_INVALID_HANDLE;
  *place = it->second;
  return ERROR_SUCCESS;
}

HKEY NewHandle(const KeyPlace& place) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  uintptr_t number = g_next_handle;
  g_next_handle = g_next_handle >= 0x7FFFFFF0 ? 0x10000 : g_next_handle + 4;
  Handles()[number] = place;
  return reinterpret_cast<HKEY>(number);
}

LONG ReleaseHandle(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  // Erasing nothing means the handle was never issued or was already closed.
  if (Handles().erase(reinterpret_cast<uintptr_t>(key)) == 0) return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}

// Example: "A\\B" gives {"A", "B"}. A leading backslash or an empty part ("A\\\\B") gives
// ERROR_BAD_PATHNAME. A trailing backslash ("A\\") gives {"A"}, because the loop ends at the
// text's end.
LONG SplitKeyPath(const WCHAR* sub_key, std::vector<std::u16string>* parts) {
  parts->clear();
  if (sub_key == nullptr || sub_key[0] == 0) return ERROR_SUCCESS;
  std::u16string_view text(sub_key, WideLength(sub_key));
  if (text.front() == u'\\') return ERROR_BAD_PATHNAME;
  size_t start = 0;
  while (start < text.size()) {
    size_t slash = text.find(u'\\', start);
    if (slash == std::u16string_view::npos) slash = text.size();
    if (slash == start) return ERROR_BAD_PATHNAME;
    parts->emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return ERROR_SUCCESS;
}

// Reads only the hives the root needs. When both are read, `write_time` ends as the machine's.
LONG ReadPlace(const KeyPlace& place, const std::vector<std::u16string>& more, KeyView* view) {
  std::vector<std::u16string> path = Concat(place.path, more);
  view->user.reset();
  view->machine.reset();
  view->key = nullptr;
  view->shadowed = nullptr;
  view->own_key_exists = false;
  HiveSnapshot user;
  HiveSnapshot machine;
  if (place.root != KeyRoot::kMachine) {
    LONG result = ReadHive(HiveId::kUser, &user);
    if (result != ERROR_SUCCESS) return result;
    view->user = user.root;
    view->write_time = user.write_time;
  }
  if (place.root != KeyRoot::kUser) {
    LONG result = ReadHive(HiveId::kMachine, &machine);
    if (result != ERROR_SUCCESS) return result;
    view->machine = machine.root;
    view->write_time = machine.write_time;
  }
  if (place.root == KeyRoot::kClasses) {
    const Key* user_classes = Walk(user.root.get(), ClassesPrefix());
    const Key* machine_classes = Walk(machine.root.get(), ClassesPrefix());
    // The predefined key always exists, even before anything was registered.
    view->own_key_exists = place.path.empty() || Walk(user_classes, place.path) != nullptr ||
                           Walk(machine_classes, place.path) != nullptr;
    const Key* user_key = user_classes != nullptr ? Walk(user_classes, path) : nullptr;
    const Key* machine_key = machine_classes != nullptr ? Walk(machine_classes, path) : nullptr;
    static const Key kEmpty;
    // The top of the classes view is never null: the user root, else the machine root, else an
    // empty key.
    if (path.empty()) {
      // The root of the merged view: values of neither root, subkeys of both.
      view->key = user_key != nullptr ? user_key : (machine_key != nullptr ? machine_key : &kEmpty);
      view->shadowed = user_key != nullptr ? machine_key : nullptr;
    } else {
      // Below the top, the key is null when neither hive holds the path.
      view->key = user_key != nullptr ? user_key : machine_key;
      view->shadowed = user_key != nullptr ? machine_key : nullptr;
    }
    view->in_user = user_key != nullptr;
    return ERROR_SUCCESS;
  }
  const Key* root = place.root == KeyRoot::kUser ? user.root.get() : machine.root.get();
  view->own_key_exists = Walk(root, place.path) != nullptr;
  view->key = Walk(root, path);
  view->in_user = place.root == KeyRoot::kUser;
  return ERROR_SUCCESS;
}

// ERROR_KEY_DELETED means the handle's own key is gone; ERROR_FILE_NOT_FOUND means only the
// sub-key is missing.
LONG CheckPlace(const KeyPlace& place, const std::vector<std::u16string>& more, KeyView* view) {
  LONG result = ReadPlace(place, more, view);
  if (result != ERROR_SUCCESS) return result;
  if (!view->own_key_exists) return ERROR_KEY_DELETED;
  if (view->key == nullptr) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

// Rights of 0 skip the handle's access check. With Lookup::kToCreate the call succeeds even when
// the target is missing, leaving the view key null, as long as the handle's own key exists.
LONG ResolveKey(HKEY key, const WCHAR* sub_key, REGSAM rights, Lookup lookup, ResolvedKey* out) {
  LONG result = ResolveHandle(key, &out->handle);
  if (result != ERROR_SUCCESS) return result;
  if (rights != 0 && (out->handle.access & rights) == 0) return ERROR_ACCESS_DENIED;
  result = SplitKeyPath(sub_key, &out->parts);
  if (result != ERROR_SUCCESS) return result;
  out->target =
      KeyPlace{out->handle.root, Concat(out->handle.path, out->parts), out->handle.access};
  if (lookup == Lookup::kExisting) return CheckPlace(out->handle, out->parts, &out->view);
  for (const std::u16string& part : out->parts) {
    if (!IsValidKeyName(part)) return ERROR_INVALID_PARAMETER;
  }
  // Depth is counted in the hive's path, so a classes key counts two more parts than its own path.
  if (HivePathOf(out->target).size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
  result = ReadPlace(out->handle, out->parts, &out->view);
  if (result != ERROR_SUCCESS) return result;
  return out->view.own_key_exists ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Both subkey lists are walked in name order, and the comparison of `first` depends on that order.
// A name in both is listed once, with the user's copy. Example: user {A, C} and machine {B, C}
// give A, B, then the user's C.
std::vector<const Key*> MergedSubkeys(const KeyView& view) {
  std::vector<const Key*> list;
  if (view.key == nullptr) return list;
  auto a = view.key->subkeys().begin();
  auto a_end = view.key->subkeys().end();
  if (view.shadowed == nullptr) {
    for (; a != a_end; ++a) list.push_back(a->second.get());
    return list;
  }
  auto b = view.shadowed->subkeys().begin();
  auto b_end = view.shadowed->subkeys().end();
  while (a != a_end || b != b_end) {
    if (b == b_end || (a != a_end && a->first < b->first)) {
      list.push_back((a++)->second.get());
    } else if (a == a_end || b->first < a->first) {
      list.push_back((b++)->second.get());
    } else {
      list.push_back((a++)->second.get());
      ++b;
    }
  }
  return list;
}

LONG UpdateKey(const KeyPlace& place, const std::vector<std::u16string>& more, KeyWalk walk,
               const KeyChange& change) {
  HiveId hive;
  std::vector<std::u16string> path;
  LONG result = WriteTarget(place, more, &hive, &path);
  if (result != ERROR_SUCCESS) return result;
  // In the merged view the handle's own key may so far be in the other hive only; its copy in
  // this one is added with the write.
  size_t add_from = place.root == KeyRoot::kClasses ? 0 : path.size() - more.size();
  // kToParent stops one part short, so `change` receives the parent of the target.
  size_t length = walk == KeyWalk::kToParent && !path.empty() ? path.size() - 1 : path.size();
  return UpdateHive(hive, [&](Key& root, bool* changed) -> LONG {
    Key* key = &root;
    for (size_t i = 0; i < length; ++i) {
      Key* next = key->FindSubkey(path[i]);
      if (next == nullptr) {
        // A missing part fails unless this walk adds keys and the part lies at or past `add_from`.
        if (walk != KeyWalk::kAdding || i < add_from) return ERROR_KEY_DELETED;
        next = key->AddSubkey(path[i]);
        *changed = true;
      }
      key = next;
    }
    return change(*key, changed);
  });
}

// Handles without write rights pass; otherwise the hive that writes would reach must be writable.
LONG CheckWriteAccess(const KeyPlace& place) {
  if ((place.access & kWriteRights) == 0) return ERROR_SUCCESS;
  HiveId hive;
  std::vector<std::u16string> path;
  LONG result = WriteTarget(place, {}, &hive, &path);
  if (result != ERROR_SUCCESS) return result;
  return CheckHiveWritable(hive);
}

}  // namespace tovrel::platform::registry
