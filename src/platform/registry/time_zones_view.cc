// The Time Zones key, answered from the zone catalogue of win32/zone_rules.
#include "registry/time_zones_view.h"

#include <cstring>

#include "win32/wide_path.h"
#include "win32/zone_rules.h"

namespace tovrel::platform::registry::time_zones {

namespace {

using zones::WindowsZone;

// The names of the Time Zones key below HKEY_LOCAL_MACHINE, one per level, compared
// case-insensitively by Covers; the view's paths start with these five names.
constexpr std::u16string_view kPrefix[] = {u"SOFTWARE", u"Microsoft", u"Windows NT",
                                           u"CurrentVersion", u"Time Zones"};
constexpr size_t kPrefixLength = std::size(kPrefix);
constexpr std::u16string_view kDynamicDst = u"Dynamic DST";

struct Value {
  std::u16string name;
  DWORD type;
  std::vector<BYTE> data;
};

// A key of the view: the Time Zones key itself, a zone, or a zone's Dynamic DST subkey.
struct Node {
  const WindowsZone* zone = nullptr;  // null: the Time Zones key
  bool dynamic = false;
};

// Maps a path to a key of the view by its length: the five prefix names give the Time Zones key,
// one more name gives the first zone whose key name matches case-insensitively, and a second extra
// name is accepted only when it is Dynamic DST and that zone has yearly records. Deeper paths,
// unknown zones and any other subkey name are not found.
bool Find(const std::vector<std::u16string>& path, Node* node) {
  if (!Covers(path) || path.size() > kPrefixLength + 2) return false;
  *node = Node{};
  if (path.size() == kPrefixLength) return true;
  for (const WindowsZone& zone : zones::WindowsZones()) {
    if (!EqualNoCase(zone.key_name, path[kPrefixLength])) continue;
    node->zone = &zone;
    if (path.size() == kPrefixLength + 1) return true;
    // A zone without yearly records has no Dynamic DST subkey, so asking for it fails here rather
    // than showing an empty key.
    node->dynamic = EqualNoCase(path[kPrefixLength + 1], kDynamicDst) && !zone.years.empty();
    return node->dynamic;
  }
  return false;
}

// The bytes of a REG_SZ value, terminator included: the vector is zero-filled and one WCHAR longer
// than the text, so "Std" gives 8 bytes whose last two are zero.
std::vector<BYTE> StringBytes(std::u16string_view text) {
  std::vector<BYTE> bytes((text.size() + 1) * sizeof(WCHAR), 0);
  memcpy(bytes.data(), text.data(), text.size() * sizeof(WCHAR));
  return bytes;
}

// Copies the record as it lies in memory, so the value's size is sizeof(REG_TZI_FORMAT).
std::vector<BYTE> RecordBytes(const REG_TZI_FORMAT& record) {
  std::vector<BYTE> bytes(sizeof(record));
  memcpy(bytes.data(), &record, sizeof(record));
  return bytes;
}

std::vector<BYTE> DwordBytes(DWORD value) {
  std::vector<BYTE> bytes(sizeof(value));
  memcpy(bytes.data(), &value, sizeof(value));
  return bytes;
}

// The values of a key, made when asked for: they are small.
std::vector<Value> ValuesOf(const Node& node) {
  std::vector<Value> values;
  // The Time Zones key itself has no values, only subkeys.
  if (node.zone == nullptr) return values;
  const WindowsZone& zone = *node.zone;
  if (!node.dynamic) {
    values.push_back({u"Display", REG_SZ, StringBytes(zone.display)});
    values.push_back({u"Dlt", REG_SZ, StringBytes(zone.daylight_name)});
    values.push_back({u"Std", REG_SZ, StringBytes(zone.standard_name)});
    values.push_back({u"TZI", REG_BINARY, RecordBytes(zone.tzi)});
    return values;
  }
  // FirstEntry and LastEntry come before the yearly values, so EnumValue's indexes 0 and 1 are
  // always these two.
  values.push_back({u"FirstEntry", REG_DWORD, DwordBytes(static_cast<DWORD>(zone.first_entry))});
  values.push_back({u"LastEntry", REG_DWORD, DwordBytes(static_cast<DWORD>(zone.last_entry))});
  for (size_t i = 0; i < zone.years.size(); ++i) {
    // Each record is named by its year counted from first_entry: with first_entry 2006 and three
    // records, the values are 2006, 2007 and 2008. The decimal digits are ASCII, so copying the
    // chars one by one into the u16string gives the same text.
    std::string year = std::to_string(zone.first_entry + static_cast<int>(i));
    values.push_back(
        {std::u16string(year.begin(), year.end()), REG_BINARY, RecordBytes(zone.years[i])});
  }
  return values;
}

std::vector<std::u16string> SubkeysOf(const Node& node) {
  std::vector<std::u16string> names;
  // A Dynamic DST key has values only.
  if (node.dynamic) return names;
  if (node.zone == nullptr) {
    // Subkeys are listed in the order WindowsZones returns the zones.
    for (const WindowsZone& zone : zones::WindowsZones()) names.push_back(zone.key_name);
  } else if (!node.zone->years.empty()) {
    names.emplace_back(kDynamicDst);
  }
  return names;
}

}  // namespace

bool Covers(const std::vector<std::u16string>& path) {
  if (path.size() < kPrefixLength) return false;
  for (size_t i = 0; i < kPrefixLength; ++i) {
    if (!EqualNoCase(path[i], kPrefix[i])) return false;
  }
  return true;
}

LONG OpenKey(const std::vector<std::u16string>& path) {
  Node node;
  return Find(path, &node) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG EnumSubkey(const std::vector<std::u16string>& path, DWORD index, std::u16string* name) {
  Node node;
  if (!Find(path, &node)) return ERROR_FILE_NOT_FOUND;
  std::vector<std::u16string> names = SubkeysOf(node);
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  *name = names[index];
  return ERROR_SUCCESS;
}

LONG QueryValue(const std::vector<std::u16string>& path, std::u16string_view name, DWORD* type,
                std::vector<BYTE>* data) {
  Node node;
  if (!Find(path, &node)) return ERROR_FILE_NOT_FOUND;
  // Rebuilds the key's values on each call and returns the first whose name matches without regard
  // to case; the data is moved out of the temporary list.
  for (Value& value : ValuesOf(node)) {
    if (!EqualNoCase(value.name, name)) continue;
    *type = value.type;
    *data = std::move(value.data);
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG EnumValue(const std::vector<std::u16string>& path, DWORD index, std::u16string* name,
               DWORD* type, std::vector<BYTE>* data) {
  Node node;
  if (!Find(path, &node)) return ERROR_FILE_NOT_FOUND;
  std::vector<Value> values = ValuesOf(node);
  // Indexes follow ValuesOf's order, which is fixed for a key, so enumerating from 0 upward visits
  // each value once.
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  *name = values[index].name;
  *type = values[index].type;
  *data = std::move(values[index].data);
  return ERROR_SUCCESS;
}

LONG QueryInfo(const std::vector<std::u16string>& path, KeyInfo* info) {
  Node node;
  if (!Find(path, &node)) return ERROR_FILE_NOT_FOUND;
  *info = KeyInfo{};
  for (const std::u16string& name : SubkeysOf(node)) {
    ++info->subkeys;
    // Name lengths are counted in characters without a terminator, while max_value_length below is
    // in bytes and, for strings, includes the terminator.
    info->max_subkey_length = std::max(info->max_subkey_length, static_cast<DWORD>(name.size()));
  }
  for (const Value& value : ValuesOf(node)) {
    ++info->values;
    info->max_value_name_length =
        std::max(info->max_value_name_length, static_cast<DWORD>(value.name.size()));
    info->max_value_length =
        std::max(info->max_value_length, static_cast<DWORD>(value.data.size()));
  }
  return ERROR_SUCCESS;
}

bool Answers(HKEY key, const WCHAR* sub_key, KeyPlace* place) {
  KeyPlace handle;
  std::vector<std::u16string> parts;
  // Only handles under the machine root can reach the Time Zones key; a handle that is not open or
  // a sub_key that does not split returns false, so the ordinary registry call reports the error
  // itself.
  if (ResolveHandle(key, &handle) != ERROR_SUCCESS || handle.root != KeyRoot::kMachine ||
      SplitKeyPath(sub_key, &parts) != ERROR_SUCCESS) {
    return false;
  }
  // The handle's own path and the sub_key's parts together form the full path that Covers is
  // checked against.
  std::vector<std::u16string> path = handle.path;
  path.insert(path.end(), parts.begin(), parts.end());
  if (!Covers(path)) return false;
  KeyPlace machine_root{KeyRoot::kMachine, {}, KEY_READ};
  std::vector<std::u16string> prefix(std::begin(kPrefix), std::end(kPrefix));
  KeyView view;
  // The view answers only while the machine hive has no Time Zones key of its own. A hive read
  // error also makes it decline, leaving the ordinary call to return that error.
  if (ReadPlace(machine_root, prefix, &view) != ERROR_SUCCESS || view.key != nullptr) return false;
  *place = KeyPlace{KeyRoot::kMachine, std::move(path), handle.access};
  return true;
}

LONG CheckOpen(const KeyPlace& place, REGSAM access) {
  LONG status = OpenKey(place.path);
  if (status != ERROR_SUCCESS) return status;
  constexpr REGSAM kWriteRights =
      KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE | WRITE_DAC | WRITE_OWNER;
  // Any write right is refused even for a key the view has, because the view cannot be changed.
  return (access & kWriteRights) != 0 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

LONG QueryValueOut(const KeyPlace& place, const WCHAR* name, DWORD* type, BYTE* data, DWORD* size) {
  // A null data buffer with a size pointer is a size query: the value's byte count is returned
  // through size.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  if ((place.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  DWORD found_type = REG_NONE;
  std::vector<BYTE> bytes;
  std::u16string_view value_name =
      name == nullptr ? std::u16string_view() : std::u16string_view(name, WideLength(name));
  LONG status = QueryValue(place.path, value_name, &found_type, &bytes);
  if (status != ERROR_SUCCESS) return status;
  auto needed = static_cast<DWORD>(bytes.size());
  if (type != nullptr) *type = found_type;
  if (data != nullptr) {
    // When the buffer is too small, size receives the needed byte count and nothing is copied; the
    // type has already been stored.
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    memcpy(data, bytes.data(), needed);
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

LONG EnumSubkeyOut(const KeyPlace& place, DWORD index, WCHAR* name, DWORD* name_size,
                   WCHAR* class_name, DWORD* class_size, FILETIME* last_write) {
  if (name == nullptr || name_size == nullptr) return ERROR_INVALID_PARAMETER;
  if ((place.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  std::u16string found;
  LONG status = EnumSubkey(place.path, index, &found);
  if (status != ERROR_SUCCESS) return status;
  // name_size counts characters and must leave room for the terminator: a 21-character name needs
  // 22. On ERROR_MORE_DATA, name_size is left as the caller passed it.
  if (found.size() + 1 > *name_size) return ERROR_MORE_DATA;
  memcpy(name, found.data(), found.size() * sizeof(WCHAR));
  name[found.size()] = 0;
  *name_size = static_cast<DWORD>(found.size());
  // The view's keys have no class and no write time: the class comes back empty and the time as
  // zero.
  if (class_name != nullptr && class_size != nullptr && *class_size > 0) class_name[0] = 0;
  if (class_size != nullptr) *class_size = 0;
  if (last_write != nullptr) *last_write = FILETIME{};
  return ERROR_SUCCESS;
}

LONG EnumValueOut(const KeyPlace& place, DWORD index, WCHAR* name, DWORD* name_size, DWORD* type,
                  BYTE* data, DWORD* data_size) {
  if (name == nullptr || name_size == nullptr || (data != nullptr && data_size == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((place.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  std::u16string found;
  DWORD found_type = REG_NONE;
  std::vector<BYTE> bytes;
  LONG status = EnumValue(place.path, index, &found, &found_type, &bytes);
  if (status != ERROR_SUCCESS) return status;
  // The name is checked before the data, so a short name buffer returns ERROR_MORE_DATA without
  // reporting the data size.
  if (found.size() + 1 > *name_size) return ERROR_MORE_DATA;
  auto needed = static_cast<DWORD>(bytes.size());
  if (type != nullptr) *type = found_type;
  // When the data buffer is too small, the type is already stored and data_size gets the needed
  // count, but the name buffer is not written.
  if (data != nullptr && *data_size < needed) {
    *data_size = needed;
    return ERROR_MORE_DATA;
  }
  memcpy(name, found.data(), found.size() * sizeof(WCHAR));
  name[found.size()] = 0;
  *name_size = static_cast<DWORD>(found.size());
  if (data != nullptr) memcpy(data, bytes.data(), needed);
  if (data_size != nullptr) *data_size = needed;
  return ERROR_SUCCESS;
}

}  // namespace tovrel::platform::registry::time_zones
