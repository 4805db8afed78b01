// Registry keys and values over the hive store.
//
// A handle names a place (a root and a path of key names), not a node: every call looks the
// path up in the hive's current contents, so a handle sees changes made by other handles and
// other processes, and a key deleted under an open handle is reported as ERROR_KEY_DELETED.
#include "platform/registry.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "win32/wide_path.h"
#include "hive_store.h"
#include "registry_internal.h"
#include "time_zones_view.h"

namespace tovrel::platform::registry {

namespace {

constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE | WRITE_DAC | WRITE_OWNER;

// Open handles by number. Numbers are not reused soon, so a closed handle used by mistake is
// reported as such instead of reaching a key opened later.
std::mutex g_handles_mutex;
uintptr_t g_next_handle = 0x10000;
std::unordered_map<uintptr_t, KeyPlace>& Handles() {
  static auto* handles = new std::unordered_map<uintptr_t, KeyPlace>();
  return *handles;
}

const std::vector<std::u16string>& ClassesPrefix() {
  static const auto* prefix = new std::vector<std::u16string>{u"Software", u"Classes"};
  return *prefix;
}

const Key* Walk(const Key* key, const std::vector<std::u16string>& path, size_t start = 0) {
  for (size_t i = start; i < path.size() && key != nullptr; ++i) key = key->FindSubkey(path[i]);
  return key;
}

std::vector<std::u16string> Concat(const std::vector<std::u16string>& a,
                                   const std::vector<std::u16string>& b) {
  std::vector<std::u16string> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

HKEY NewHandle(const KeyPlace& place) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  uintptr_t number = g_next_handle;
  g_next_handle = g_next_handle >= 0x7FFFFFF0 ? 0x10000 : g_next_handle + 4;
  Handles()[number] = place;
  return reinterpret_cast<HKEY>(number);
}

// The key of a place in one hive: the path as stored (classes under Software\Classes).
std::vector<std::u16string> HivePathOf(const KeyPlace& place) {
  return place.root == KeyRoot::kClasses ? Concat(ClassesPrefix(), place.path) : place.path;
}

}  // namespace

LONG ResolveHandle(HKEY key, KeyPlace* place) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) {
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
    if (path.empty()) {
      // The root of the merged view: values of neither root, subkeys of both.
      view->key = user_key != nullptr ? user_key : (machine_key != nullptr ? machine_key : &kEmpty);
      view->shadowed = user_key != nullptr ? machine_key : nullptr;
    } else {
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

LONG CheckPlace(const KeyPlace& place, const std::vector<std::u16string>& more, KeyView* view) {
  LONG result = ReadPlace(place, more, view);
  if (result != ERROR_SUCCESS) return result;
  if (!view->own_key_exists) return ERROR_KEY_DELETED;
  if (view->key == nullptr) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

LONG WriteTarget(const KeyPlace& place, const std::vector<std::u16string>& more, HiveId* hive,
                 std::vector<std::u16string>* path) {
  switch (place.root) {
    case KeyRoot::kMachine:
      *hive = HiveId::kMachine;
      *path = Concat(place.path, more);
      return ERROR_SUCCESS;
    case KeyRoot::kUser:
      *hive = HiveId::kUser;
      *path = Concat(place.path, more);
      return ERROR_SUCCESS;
    case KeyRoot::kClasses:
      break;
  }
  // A key of the merged view is written where it is read from: the user's key when the user
  // has one (so a write never hides behind it), the machine's otherwise, including every key
  // created at the top of the view.
  *hive = HiveId::kMachine;
  if (!place.path.empty()) {
    HiveSnapshot user;
    LONG result = ReadHive(HiveId::kUser, &user);
    if (result != ERROR_SUCCESS) return result;
    if (Walk(Walk(user.root.get(), ClassesPrefix()), place.path) != nullptr) {
      *hive = HiveId::kUser;
    }
  }
  *path = Concat(HivePathOf(place), more);
  return ERROR_SUCCESS;
}

// Runs `change` on the key at `path` of `hive`, which must exist (ERROR_KEY_DELETED
// otherwise; the caller checked it a moment ago).
LONG ChangeKey(HiveId hive, const std::vector<std::u16string>& path,
               const std::function<LONG(Key& key, bool* changed)>& change) {
  return UpdateHive(hive, [&](Key& root, bool* changed) -> LONG {
    Key* key = &root;
    for (const std::u16string& part : path) {
      key = key->FindSubkey(part);
      if (key == nullptr) return ERROR_KEY_DELETED;
    }
    return change(*key, changed);
  });
}

void CopyName(std::u16string_view name, WCHAR* buffer) {
  memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
  buffer[name.size()] = 0;
}

std::vector<const Key*> MergedSubkeys(const KeyView& view) {
  std::vector<const Key*> list;
  if (view.key == nullptr) return list;
  auto a = view.key->subkeys.begin();
  auto a_end = view.key->subkeys.end();
  if (view.shadowed == nullptr) {
    for (; a != a_end; ++a) list.push_back(a->second.get());
    return list;
  }
  auto b = view.shadowed->subkeys.begin();
  auto b_end = view.shadowed->subkeys.end();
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

}  // namespace tovrel::platform::registry

using namespace tovrel::platform;
using namespace tovrel::platform::registry;

extern "C" {

LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* sub_key, DWORD /*options*/, REGSAM access,
                      HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // The machine's Time Zones key is derived from the zone database, not kept in the hive.
  if (KeyPlace zones; time_zones::Answers(key, sub_key, &zones)) {
    LONG checked = time_zones::CheckOpen(zones, access);
    if (checked == ERROR_SUCCESS) *result = NewHandle(KeyPlace{zones.root, zones.path, access});
    return checked;
  }
  KeyPlace place;
  LONG status = ResolveHandle(key, &place);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string> parts;
  status = SplitKeyPath(sub_key, &parts);
  if (status != ERROR_SUCCESS) return status;
  KeyView view;
  status = CheckPlace(place, parts, &view);
  if (status != ERROR_SUCCESS) return status;
  KeyPlace opened{place.root, Concat(place.path, parts), access};
  if ((access & kWriteRights) != 0) {
    HiveId hive;
    std::vector<std::u16string> ignored;
    status = WriteTarget(opened, {}, &hive, &ignored);
    if (status == ERROR_SUCCESS) status = CheckHiveWritable(hive);
    if (status != ERROR_SUCCESS) return status;
  }
  *result = NewHandle(opened);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, const WCHAR* sub_key, DWORD /*reserved*/, WCHAR* /*class_name*/,
                        DWORD /*options*/, REGSAM access, const SECURITY_ATTRIBUTES* /*security*/,
                        HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyPlace place;
  LONG status = ResolveHandle(key, &place);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string> parts;
  status = SplitKeyPath(sub_key, &parts);
  if (status != ERROR_SUCCESS) return status;
  for (const std::u16string& part : parts) {
    if (!IsValidKeyName(part)) return ERROR_INVALID_PARAMETER;
  }
  KeyView view;
  status = ReadPlace(place, parts, &view);
  if (status != ERROR_SUCCESS) return status;
  if (!view.own_key_exists) return ERROR_KEY_DELETED;
  KeyPlace opened{place.root, Concat(place.path, parts), access};
  bool created = false;
  if (view.key == nullptr) {
    if ((place.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    HiveId hive;
    std::vector<std::u16string> path;
    status = WriteTarget(place, parts, &hive, &path);
    if (status != ERROR_SUCCESS) return status;
    size_t own_length = path.size() - parts.size();
    status = UpdateHive(hive, [&](Key& root, bool* changed) -> LONG {
      Key* node = &root;
      for (size_t i = 0; i < path.size(); ++i) {
        Key* next = node->FindSubkey(path[i]);
        if (next == nullptr) {
          // The handle's own key must still be there, except in the merged view, where it may
          // live in the other hive.
          if (i < own_length && place.root != KeyRoot::kClasses) return ERROR_KEY_DELETED;
          next = node->AddSubkey(path[i]);
          *changed = true;
          if (i + 1 == path.size()) created = true;
        }
        node = next;
      }
      return ERROR_SUCCESS;
    });
    if (status != ERROR_SUCCESS) return status;
  }
  if ((access & kWriteRights) != 0) {
    HiveId hive;
    std::vector<std::u16string> ignored;
    status = WriteTarget(opened, {}, &hive, &ignored);
    if (status == ERROR_SUCCESS) status = CheckHiveWritable(hive);
    if (status != ERROR_SUCCESS) return status;
  }
  if (disposition != nullptr) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  *result = NewHandle(opened);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) {
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  if (Handles().erase(reinterpret_cast<uintptr_t>(key)) == 0) return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                         DWORD* size) {
  if (KeyPlace zones; time_zones::Answers(key, nullptr, &zones)) {
    return time_zones::QueryValueOut(zones, name, type, data, size);
  }
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  KeyPlace place;
  LONG status = ResolveHandle(key, &place);
  if (status != ERROR_SUCCESS) return status;
  if ((place.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  KeyView view;
  status = CheckPlace(place, {}, &view);
  if (status != ERROR_SUCCESS) return status;
  std::u16string_view value_name =
      name == nullptr ? std::u16string_view() : std::u16string_view(name, WideLength(name));
  const Value* value = view.key->FindValue(value_name);
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  auto needed = static_cast<DWORD>(value->data.size());
  if (type != nullptr) *type = value->type;
  if (data != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed != 0) memcpy(data, value->data.data(), needed);
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, const WCHAR* name, DWORD /*reserved*/, DWORD type,
                       const BYTE* data, DWORD size) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  KeyPlace place;
  LONG status = ResolveHandle(key, &place);
  if (status != ERROR_SUCCESS) return status;
  if ((place.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::u16string value_name =
      name == nullptr ? std::u16string() : std::u16string(name, WideLength(name));
  if (!IsValidValueName(value_name)) return ERROR_INVALID_PARAMETER;
  KeyView view;
  status = CheckPlace(place, {}, &view);
  if (status != ERROR_SUCCESS) return status;
  HiveId hive;
  std::vector<std::u16string> path;
  status = WriteTarget(place, {}, &hive, &path);
  if (status != ERROR_SUCCESS) return status;
  std::vector<BYTE> bytes(data, data + size);
  return UpdateHive(hive, [&](Key& root, bool* changed) -> LONG {
    Key* node = &root;
    for (const std::u16string& part : path) {
      Key* next = node->FindSubkey(part);
      if (next == nullptr) {
        if (place.root != KeyRoot::kClasses) return ERROR_KEY_DELETED;
        next = node->AddSubkey(part);  // the machine's copy of a key seen in the merged view
      }
      node = next;
    }
    const Value* existing = node->FindValue(value_name);
    if (existing != nullptr && existing->type == type && existing->data == bytes) {
      return ERROR_SUCCESS;  // nothing to write
    }
    node->SetValue(value_name, type, std::move(bytes));
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY key, const WCHAR* name) {
  KeyPlace place;
  LONG status = ResolveHandle(key, &place);
  if (status != ERROR_SUCCESS) return status;
  if ((place.access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::u16string value_name =
      name == nullptr ? std::u16string() : std::u16string(name, WideLength(name));
  KeyView view;
  status = CheckPlace(place, {}, &view);
  if (status != ERROR_SUCCESS) return status;
  HiveId hive;
  std::vector<std::u16string> path;
  status = WriteTarget(place, {}, &hive, &path);
  if (status != ERROR_SUCCESS) return status;
  return ChangeKey(hive, path, [&](Key& node, bool* changed) -> LONG {
    if (!node.RemoveValue(value_name)) return ERROR_FILE_NOT_FOUND;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteKeyW(HKEY key, const WCHAR* sub_key) {
  if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
  KeyPlace place;
  LONG status = ResolveHandle(key, &place);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string> parts;
  status = SplitKeyPath(sub_key, &parts);
  if (status != ERROR_SUCCESS) return status;
  KeyPlace target{place.root, Concat(place.path, parts), place.access};
  if (target.path.empty()) return ERROR_ACCESS_DENIED;  // a predefined key stays
  KeyView view;
  status = CheckPlace(place, parts, &view);
  if (status != ERROR_SUCCESS) return status;
  HiveId hive;
  std::vector<std::u16string> path;
  status = WriteTarget(target, {}, &hive, &path);
  if (status != ERROR_SUCCESS) return status;
  std::u16string leaf = path.back();
  path.pop_back();
  return ChangeKey(hive, path, [&](Key& parent, bool* changed) -> LONG {
    Key* doomed = parent.FindSubkey(leaf);
    if (doomed == nullptr) return ERROR_FILE_NOT_FOUND;
    if (!doomed->subkeys.empty()) return ERROR_ACCESS_DENIED;
    parent.RemoveSubkey(leaf);
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteTreeW(HKEY key, const WCHAR* sub_key) {
  KeyPlace place;
  LONG status = ResolveHandle(key, &place);
  if (status != ERROR_SUCCESS) return status;
  if ((place.access & kWriteRights) == 0) return ERROR_ACCESS_DENIED;
  std::vector<std::u16string> parts;
  status = SplitKeyPath(sub_key, &parts);
  if (status != ERROR_SUCCESS) return status;
  KeyView view;
  status = CheckPlace(place, parts, &view);
  if (status != ERROR_SUCCESS) return status;
  KeyPlace target{place.root, Concat(place.path, parts), place.access};
  HiveId hive;
  std::vector<std::u16string> path;
  status = WriteTarget(target, {}, &hive, &path);
  if (status != ERROR_SUCCESS) return status;
  if (parts.empty()) {
    // Empty the key itself; the key stays.
    return UpdateHive(hive, [&](Key& root, bool* changed) -> LONG {
      Key* node = &root;
      for (const std::u16string& part : path) {
        node = node->FindSubkey(part);
        if (node == nullptr) return ERROR_SUCCESS;  // nothing of it in this hive
      }
      *changed = !node->values.empty() || !node->subkeys.empty();
      node->values.clear();
      node->subkeys.clear();
      return ERROR_SUCCESS;
    });
  }
  std::u16string leaf = path.back();
  path.pop_back();
  return ChangeKey(hive, path, [&](Key& parent, bool* changed) -> LONG {
    if (!parent.RemoveSubkey(leaf)) return ERROR_FILE_NOT_FOUND;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* name_size, DWORD* /*reserved*/,
                      WCHAR* class_name, DWORD* class_size, FILETIME* last_write) {
  if (KeyPlace zones; time_zones::Answers(key, nullptr, &zones)) {
    return time_zones::EnumSubkeyOut(zones, index, name, name_size, class_name, class_size,
                                     last_write);
  }
  if (name == nullptr || name_size == nullptr) return ERROR_INVALID_PARAMETER;
  KeyPlace place;
  LONG status = ResolveHandle(key, &place);
  if (status != ERROR_SUCCESS) return status;
  if ((place.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  KeyView view;
  status = CheckPlace(place, {}, &view);
  if (status != ERROR_SUCCESS) return status;
  std::vector<const Key*> subkeys = MergedSubkeys(view);
  if (index >= subkeys.size()) return ERROR_NO_MORE_ITEMS;
  const std::u16string& found = subkeys[index]->name;
  if (found.size() + 1 > *name_size) return ERROR_MORE_DATA;
  CopyName(found, name);
  *name_size = static_cast<DWORD>(found.size());
  if (class_name != nullptr && class_size != nullptr && *class_size > 0) class_name[0] = 0;
  if (class_size != nullptr) *class_size = 0;
  if (last_write != nullptr) *last_write = view.write_time;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, WCHAR* name, DWORD* name_size, DWORD* /*reserved*/,
                      DWORD* type, BYTE* data, DWORD* data_size) {
  if (KeyPlace zones; time_zones::Answers(key, nullptr, &zones)) {
    return time_zones::EnumValueOut(zones, index, name, name_size, type, data, data_size);
  }
  if (name == nullptr || name_size == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
  KeyPlace place;
  LONG status = ResolveHandle(key, &place);
  if (status != ERROR_SUCCESS) return status;
  if ((place.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  KeyView view;
  status = CheckPlace(place, {}, &view);
  if (status != ERROR_SUCCESS) return status;
  if (index >= view.key->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& value = view.key->values[index];
  if (value.name.size() + 1 > *name_size) return ERROR_MORE_DATA;
  auto needed = static_cast<DWORD>(value.data.size());
  if (type != nullptr) *type = value.type;
  if (data != nullptr && *data_size < needed) {
    *data_size = needed;
    return ERROR_MORE_DATA;
  }
  CopyName(value.name, name);
  *name_size = static_cast<DWORD>(value.name.size());
  if (data != nullptr && needed != 0) memcpy(data, value.data.data(), needed);
  if (data_size != nullptr) *data_size = needed;
  return ERROR_SUCCESS;
}

}  // extern "C"
