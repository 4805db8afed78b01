// The machine's SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones key, as a read-only
// view derived from the zone database rather than stored in the hive file.
//
// One subkey per zone key name of the CLDR mapping ("Pacific Standard Time"), with the values
//   "TZI"      REG_BINARY, the 44-byte REG_TZI_FORMAT record of the current year's rule
//   "Display"  REG_SZ, "(UTC-08:00) Los Angeles, Tijuana, Vancouver" (the offset and the
//              places of the zone)
//   "Std"      REG_SZ, the key name; "Dlt" REG_SZ, the key name with "Daylight"
// and, for a zone whose rule changed since 2000, a subkey "Dynamic DST" with "FirstEntry" and
// "LastEntry" (REG_DWORD) and one 44-byte REG_BINARY record per year from the first to the
// last, named by the year in decimal. The rule before the first year is the first record's,
// the rule after the last year the last record's.
//
// The view is built the first time it is read and kept for the life of the process; a
// process that never reads it pays nothing. Names compare without regard to case. Paths are
// key names below HKEY_LOCAL_MACHINE.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"
#include "registry/registry_internal.h"

namespace tovrel::platform::registry::time_zones {

// Whether `path` is the Time Zones key or lies below it, so that the view answers for it.
bool Covers(const std::vector<std::u16string>& path);

// ERROR_SUCCESS when the view has the key at `path`, ERROR_FILE_NOT_FOUND otherwise.
LONG OpenKey(const std::vector<std::u16string>& path);

// The name of the subkey at `index`, in order of names without regard to case.
// ERROR_NO_MORE_ITEMS past the last; ERROR_FILE_NOT_FOUND for a key not in the view.
LONG EnumSubkey(const std::vector<std::u16string>& path, DWORD index, std::u16string* name);

// The value `name` of the key at `path`: its type and bytes (strings with their terminator).
// ERROR_FILE_NOT_FOUND when the key or the value is not in the view.
LONG QueryValue(const std::vector<std::u16string>& path, std::u16string_view name, DWORD* type,
                std::vector<BYTE>* data);

// The value at `index` in the key's order of values; ERROR_NO_MORE_ITEMS past the last.
LONG EnumValue(const std::vector<std::u16string>& path, DWORD index, std::u16string* name,
               DWORD* type, std::vector<BYTE>* data);

// Counts and longest names of the key's subkeys and values, and its longest value data.
struct KeyInfo {
  DWORD subkeys = 0;
  DWORD max_subkey_length = 0;
  DWORD values = 0;
  DWORD max_value_name_length = 0;
  DWORD max_value_length = 0;
};
LONG QueryInfo(const std::vector<std::u16string>& path, KeyInfo* info);

// ---- For the registry calls -----------------------------------------------------------------
// The view stands in for the machine's Time Zones key only while the machine hive holds no key
// of that path itself: an administrator's own zone definitions win, whole.

// Whether the view answers for `key` followed by `sub_key` (null: the key itself). `place`
// then receives the key's place, with the handle's access. False for handles that are not
// open and for paths that do not split; the registry call reports those itself.
bool Answers(HKEY key, const WCHAR* sub_key, KeyPlace* place);

// RegOpenKeyExW on a place the view answers for: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a key
// the view lacks, ERROR_ACCESS_DENIED when `access` asks to write (the view is read-only).
LONG CheckOpen(const KeyPlace& place, REGSAM access);

// RegQueryValueExW, RegEnumKeyExW, RegEnumValueW and RegQueryInfoKeyW on a handle the view
// answers for, with those calls' buffer rules and results.
LONG QueryValueOut(const KeyPlace& place, const WCHAR* name, DWORD* type, BYTE* data, DWORD* size);
LONG EnumSubkeyOut(const KeyPlace& place, DWORD index, WCHAR* name, DWORD* name_size,
                   WCHAR* class_name, DWORD* class_size, FILETIME* last_write);
LONG EnumValueOut(const KeyPlace& place, DWORD index, WCHAR* name, DWORD* name_size, DWORD* type,
                  BYTE* data, DWORD* data_size);

}  // namespace tovrel::platform::registry::time_zones
