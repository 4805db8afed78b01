// Registry keys and values over the hive store. Each call resolves its key (see
// registry_internal.h) and reads the current view of it, or writes through UpdateKey.
#include "platform/registry.h"

#include <cstring>

#include "hive_text.h"
#include "registry_internal.h"
#include "time_zones_view.h"
#include "win32/no_throw.h"
#include "win32/wide_path.h"

namespace {

using tovrel::platform::WideLength;
using tovrel::platform::registry::Key;

// Writes name.size() + 1 characters. Callers check that count against the caller's buffer size
// first.
void CopyName(std::u16string_view name, WCHAR* buffer) {
  memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
  buffer[name.size()] = 0;
}

// A null name and an empty name both mean the key's default value.
std::u16string ValueName(const WCHAR* name) {
  return name == nullptr ? std::u16string() : std::u16string(name, WideLength(name));
}

}  // namespace

using namespace tovrel::platform::registry;

extern "C" {

// The Time Zones place is answered before the hive is looked at. Otherwise the key must already
// exist. The new handle carries the requested access, not the parent's; this access is what later
// calls check. Options are ignored.
LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* sub_key, DWORD /*options*/, REGSAM access,
                      HKEY* result) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
    // Clearing `*result` first means every failure below leaves the caller a null handle.
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // The machine's Time Zones key is derived from the zone database, not kept in the hive.
    if (KeyPlace zones; time_zones::Answers(key, sub_key, &zones)) {
      LONG checked = time_zones::CheckOpen(zones, access);
      if (checked == ERROR_SUCCESS) *result = NewHandle(KeyPlace{zones.root, zones.path, access});
      return checked;
    }
    ResolvedKey resolved;
    // Rights of 0 skip checking the parent handle's own access.
    LONG status = ResolveKey(key, sub_key, 0, Lookup::kExisting, &resolved);
    if (status != ERROR_SUCCESS) return status;
    resolved.target.access = access;
    // Only when write rights are requested: fails if the hive that writes to this key would go to
    // cannot be written.
    status = CheckWriteAccess(resolved.target);
    if (status != ERROR_SUCCESS) return status;
    *result = NewHandle(resolved.target);
    return ERROR_SUCCESS;
  });
}

// Lookup::kToCreate checks the names and the depth and requires the handle's own key to exist.
// Missing parts of the path are then added. `disposition` reports whether this call added the key.
LSTATUS RegCreateKeyExW(HKEY key, const WCHAR* sub_key, DWORD /*reserved*/, WCHAR* /*class_name*/,
                        DWORD /*options*/, REGSAM access, const SECURITY_ATTRIBUTES* /*security*/,
                        HKEY* result, DWORD* disposition) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    ResolvedKey resolved;
    LONG status = ResolveKey(key, sub_key, 0, Lookup::kToCreate, &resolved);
    if (status != ERROR_SUCCESS) return status;
    bool created = false;
    // A null view key means the full path is missing from the view read by ResolveKey.
    if (resolved.view.key == nullptr) {
      // Adding needs KEY_CREATE_SUB_KEY on the handle that is the base of the path, not the access
      // requested for the new one.
      if ((resolved.handle.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
      // The walk adds each missing part and sets `changed` for it. The lambda itself changes
      // nothing; it only reads that flag.
      status = UpdateKey(resolved.handle, resolved.parts, KeyWalk::kAdding,
                         [&](Key& /*key*/, bool* changed) -> LONG {
                           created = *changed;  // added now, not found made by someone else
                           return ERROR_SUCCESS;
                         });
      if (status != ERROR_SUCCESS) return status;
    }
    resolved.target.access = access;
    status = CheckWriteAccess(resolved.target);
    if (status != ERROR_SUCCESS) return status;
    if (disposition != nullptr) {
      *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    *result = NewHandle(resolved.target);
    return ERROR_SUCCESS;
  });
}

// Predefined keys close without error. A handle not in the table, for example one closed twice,
// gives ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY key) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY,
                                            [&]() -> LSTATUS { return ReleaseHandle(key); });
}

// A null `data` only reports the type and size. A buffer too small gets the needed size and
// ERROR_MORE_DATA: an 8-byte value with `*size` 4 sets `*size` to 8. Values come from the view's
// key alone; for a classes key with a user copy, the machine's values are not seen.
LSTATUS RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                         DWORD* size) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
    if (KeyPlace zones; time_zones::Answers(key, nullptr, &zones)) {
      return time_zones::QueryValueOut(zones, name, type, data, size);
    }
    // Without `size`, the buffer's capacity cannot be known.
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    ResolvedKey resolved;
    LONG status = ResolveKey(key, nullptr, KEY_QUERY_VALUE, Lookup::kExisting, &resolved);
    if (status != ERROR_SUCCESS) return status;
    const Value* value = resolved.view.key->FindValue(ValueName(name));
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
  });
}

// Validates the name, copies the bytes, then writes through UpdateKey, which adds the target's
// copy in the write hive if it is missing. The type is stored as given. Writing an identical value
// leaves `changed` false.
LSTATUS RegSetValueExW(HKEY key, const WCHAR* name, DWORD /*reserved*/, DWORD type,
                       const BYTE* data, DWORD size) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    std::u16string value_name = ValueName(name);
    if (!IsValidValueName(value_name)) return ERROR_INVALID_PARAMETER;
    ResolvedKey resolved;
    LONG status = ResolveKey(key, nullptr, KEY_SET_VALUE, Lookup::kExisting, &resolved);
    if (status != ERROR_SUCCESS) return status;
    // Copied before the update because the lambda moves the bytes into the key.
    std::vector<BYTE> bytes(data, data + size);
    // Adding keys here makes the machine's copy of a key the merged view shows from the user.
    return UpdateKey(resolved.target, {}, KeyWalk::kAdding, [&](Key& node, bool* changed) -> LONG {
      const Value* existing = node.FindValue(value_name);
      if (existing != nullptr && existing->type == type && existing->data == bytes) {
        return ERROR_SUCCESS;  // nothing to write
      }
      node.SetValue(value_name, type, std::move(bytes));
      *changed = true;
      return ERROR_SUCCESS;
    });
  });
}

// The walk adds nothing. If the target has no copy in the hive that writes go to, the result is
// ERROR_KEY_DELETED; a missing value gives ERROR_FILE_NOT_FOUND.
LSTATUS RegDeleteValueW(HKEY key, const WCHAR* name) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
    std::u16string value_name = ValueName(name);
    ResolvedKey resolved;
    LONG status = ResolveKey(key, nullptr, KEY_SET_VALUE, Lookup::kExisting, &resolved);
    if (status != ERROR_SUCCESS) return status;
    return UpdateKey(resolved.target, {}, KeyWalk::kExisting,
                     [&](Key& node, bool* changed) -> LONG {
                       if (!node.RemoveValue(value_name)) return ERROR_FILE_NOT_FOUND;
                       *changed = true;
                       return ERROR_SUCCESS;
                     });
  });
}

// Removes one key that has no subkeys in the write hive; its values go with it. An empty sub-key
// on an opened handle names that handle's own key.
LSTATUS RegDeleteKeyW(HKEY key, const WCHAR* sub_key) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
    if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
    ResolvedKey resolved;
    LONG status = ResolveKey(key, sub_key, 0, Lookup::kExisting, &resolved);
    if (status != ERROR_SUCCESS) return status;
    if (resolved.target.path.empty()) return ERROR_ACCESS_DENIED;  // a predefined key stays
    const std::u16string& leaf = resolved.target.path.back();
    return UpdateKey(resolved.target, {}, KeyWalk::kToParent,
                     [&](Key& parent, bool* changed) -> LONG {
                       Key* doomed = parent.FindSubkey(leaf);
                       if (doomed == nullptr) return ERROR_FILE_NOT_FOUND;
                       // Only the write hive's copy is checked; a copy in the other hive is left
                       // alone.
                       if (!doomed->subkeys().empty()) return ERROR_ACCESS_DENIED;
                       parent.RemoveSubkey(leaf);
                       *changed = true;
                       return ERROR_SUCCESS;
                     });
  });
}

// Requires write rights on the handle. A named sub-key is removed with its whole subtree from its
// parent in the write hive. A null or empty sub-key empties the handle's own key.
LSTATUS RegDeleteTreeW(HKEY key, const WCHAR* sub_key) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
    ResolvedKey resolved;
    LONG status = ResolveKey(key, sub_key, kWriteRights, Lookup::kExisting, &resolved);
    if (status != ERROR_SUCCESS) return status;
    if (resolved.parts.empty()) {
      // Empty the key itself; the key stays.
      status = UpdateKey(resolved.target, {}, KeyWalk::kExisting, [](Key& node, bool* changed) {
        *changed = !node.values().empty() || !node.subkeys().empty();
        node.Clear();
        return static_cast<LONG>(ERROR_SUCCESS);
      });
      // A key with nothing of it in the hive written to has nothing to empty there.
      return status == ERROR_KEY_DELETED ? ERROR_SUCCESS : status;
    }
    const std::u16string& leaf = resolved.target.path.back();
    return UpdateKey(resolved.target, {}, KeyWalk::kToParent,
                     [&](Key& parent, bool* changed) -> LONG {
                       if (!parent.RemoveSubkey(leaf)) return ERROR_FILE_NOT_FOUND;
                       *changed = true;
                       return ERROR_SUCCESS;
                     });
  });
}

// The index runs over the merged subkey list. `*name_size` is in characters: on input it includes
// the terminator, on output it excludes it. The class is always empty, and the write time is the
// hive's, not the key's.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* name_size, DWORD* /*reserved*/,
                      WCHAR* class_name, DWORD* class_size, FILETIME* last_write) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
    if (KeyPlace zones; time_zones::Answers(key, nullptr, &zones)) {
      return time_zones::EnumSubkeyOut(zones, index, name, name_size, class_name, class_size,
                                       last_write);
    }
    if (name == nullptr || name_size == nullptr) return ERROR_INVALID_PARAMETER;
    ResolvedKey resolved;
    LONG status = ResolveKey(key, nullptr, KEY_ENUMERATE_SUB_KEYS, Lookup::kExisting, &resolved);
    if (status != ERROR_SUCCESS) return status;
    std::vector<const Key*> subkeys = MergedSubkeys(resolved.view);
    if (index >= subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string& found = subkeys[index]->name();
    // Example: "Foo" needs 4 characters, so a `*name_size` of 3 gives ERROR_MORE_DATA and leaves
    // `*name_size` unchanged.
    if (found.size() + 1 > *name_size) return ERROR_MORE_DATA;
    CopyName(found, name);
    *name_size = static_cast<DWORD>(found.size());
    if (class_name != nullptr && class_size != nullptr && *class_size > 0) class_name[0] = 0;
    if (class_size != nullptr) *class_size = 0;
    if (last_write != nullptr) *last_write = resolved.view.write_time;
    return ERROR_SUCCESS;
  });
}

// Enumerates the view key's own values, which are not merged with a shadowed key. The name must
// fit before the data is checked. The type is written even when ERROR_MORE_DATA is returned for
// the data.
LSTATUS RegEnumValueW(HKEY key, DWORD index, WCHAR* name, DWORD* name_size, DWORD* /*reserved*/,
                      DWORD* type, BYTE* data, DWORD* data_size) {
  return tovrel::platform::NoThrow<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY, [&]() -> LSTATUS {
    if (KeyPlace zones; time_zones::Answers(key, nullptr, &zones)) {
      return time_zones::EnumValueOut(zones, index, name, name_size, type, data, data_size);
    }
    if (name == nullptr || name_size == nullptr) return ERROR_INVALID_PARAMETER;
    if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
    ResolvedKey resolved;
    LONG status = ResolveKey(key, nullptr, KEY_QUERY_VALUE, Lookup::kExisting, &resolved);
    if (status != ERROR_SUCCESS) return status;
    const std::vector<Value>& values = resolved.view.key->values();
    if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& value = values[index];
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
  });
}

}  // extern "C"
