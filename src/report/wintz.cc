// Time-zone identification: the zone table, the fingerprint tables and the registry reader.
// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label).
#include "report/wintz.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>

#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/lazy_critical_section.h"
#include "core/string_utils.h"
#include "json/simple_map.h"

TRACE_SOURCE_FILE("report\\wintz.cc")

static_assert(sizeof(WinTZ::Tzi) == 48, "the fingerprint covers exactly these 48 bytes");
static_assert(offsetof(WinTZ::Tzi, standard_year) == 12);
static_assert(offsetof(WinTZ::Tzi, standard_date) == 14);
static_assert(offsetof(WinTZ::Tzi, daylight_year) == 30);
static_assert(offsetof(WinTZ::Tzi, daylight_date) == 32);

namespace {

using ZoneTable = StaticStringNoCaseToValueMap<KeyValuePair<const WCHAR*>, const WCHAR*>;
using StringMap = StringToValueMap<KeyValueStringWPair, const WCHAR*>;

// The platform's zone key names and the Olson identifier each stands for. The first row of a
// name wins; a rule shared by several rows is reported with the earliest row's identifier.
constexpr KeyValuePair<const WCHAR*> kZoneRows[] = {
    {u"Afghanistan Standard Time", u"Asia/Kabul"},
    {u"Alaskan Standard Time", u"America/Anchorage"},
    {u"Arab Standard Time", u"Asia/Riyadh"},
    {u"Arabian Standard Time", u"Asia/Dubai"},
    {u"Arabic Standard Time", u"Asia/Baghdad"},
    {u"Argentina Standard Time", u"America/Buenos_Aires"},
    {u"Armenian Standard Time", u"Asia/Yerevan"},
    {u"Atlantic Standard Time", u"America/Halifax"},
    {u"AUS Central Standard Time", u"Australia/Darwin"},
    {u"AUS Eastern Standard Time", u"Australia/Sydney"},
    {u"Azerbaijan Standard Time", u"Asia/Baku"},
    {u"Azores Standard Time", u"Atlantic/Azores"},
    {u"Bahia Standard Time", u"America/Bahia"},
    {u"Bangladesh Standard Time", u"Asia/Dhaka"},
    {u"Canada Central Standard Time", u"America/Regina"},
    {u"Cape Verde Standard Time", u"Atlantic/Cape_Verde"},
    {u"Caucasus Standard Time", u"Asia/Yerevan"},
    {u"Cen. Australia Standard Time", u"Australia/Adelaide"},
    {u"Central America Standard Time", u"America/Guatemala"},
    {u"Central Asia Standard Time", u"Asia/Almaty"},
    {u"Central Brazilian Standard Time", u"America/Cuiaba"},
    {u"Central Europe Standard Time", u"Europe/Budapest"},
    {u"Central European Standard Time", u"Europe/Warsaw"},
    {u"Central Pacific Standard Time", u"Pacific/Guadalcanal"},
    {u"Central Standard Time", u"America/Chicago"},
    {u"Central Standard Time (Mexico)", u"America/Mexico_City"},
    {u"China Standard Time", u"Asia/Shanghai"},
    {u"Dateline Standard Time", u"Etc/GMT+12"},
    {u"E. Africa Standard Time", u"Africa/Nairobi"},
    {u"E. Australia Standard Time", u"Australia/Brisbane"},
    {u"E. Europe Standard Time", u"Asia/Nicosia"},
    {u"E. South America Standard Time", u"America/Sao_Paulo"},
    {u"Eastern Standard Time", u"America/New_York"},
    {u"Egypt Standard Time", u"Africa/Cairo"},
    {u"Ekaterinburg Standard Time", u"Asia/Yekaterinburg"},
    {u"Fiji Standard Time", u"Pacific/Fiji"},
    {u"FLE Standard Time", u"Europe/Kiev"},
    {u"Georgian Standard Time", u"Asia/Tbilisi"},
    {u"GMT Standard Time", u"Europe/London"},
    {u"Greenland Standard Time", u"America/Godthab"},
    {u"Greenwich Standard Time", u"Atlantic/Reykjavik"},
    {u"GTB Standard Time", u"Europe/Bucharest"},
    {u"Hawaiian Standard Time", u"Pacific/Honolulu"},
    {u"India Standard Time", u"Asia/Calcutta"},
    {u"Iran Standard Time", u"Asia/Tehran"},
    {u"Israel Standard Time", u"Asia/Jerusalem"},
    {u"Jordan Standard Time", u"Asia/Amman"},
    {u"Kaliningrad Standard Time", u"Europe/Kaliningrad"},
    {u"Kamchatka Standard Time", u"Asia/Anadyr"},
    {u"Korea Standard Time", u"Asia/Seoul"},
    {u"Libya Standard Time", u"Africa/Tripoli"},
    {u"Magadan Standard Time", u"Asia/Magadan"},
    {u"Mauritius Standard Time", u"Indian/Mauritius"},
    {u"Mexico Standard Time 2", u"America/Chihuahua"},
    {u"Mexico Standard Time", u"America/Mexico_City"},
    {u"Mid-Atlantic Standard Time", u"America/Noronha"},
    {u"Middle East Standard Time", u"Asia/Beirut"},
    {u"Montevideo Standard Time", u"America/Montevideo"},
    {u"Morocco Standard Time", u"Africa/Casablanca"},
    {u"Mountain Standard Time", u"America/Denver"},
    {u"Mountain Standard Time (Mexico)", u"America/Chihuahua"},
    {u"Myanmar Standard Time", u"Asia/Rangoon"},
    {u"N. Central Asia Standard Time", u"Asia/Novosibirsk"},
    {u"Namibia Standard Time", u"Africa/Windhoek"},
    {u"Nepal Standard Time", u"Asia/Katmandu"},
    {u"New Zealand Standard Time", u"Pacific/Auckland"},
    {u"Newfoundland Standard Time", u"America/St_Johns"},
    {u"North Asia East Standard Time", u"Asia/Irkutsk"},
    {u"North Asia Standard Time", u"Asia/Krasnoyarsk"},
    {u"Pacific SA Standard Time", u"America/Santiago"},
    {u"Pacific Standard Time", u"America/Los_Angeles"},
    {u"Pacific Standard Time (Mexico)", u"America/Santa_Isabel"},
    {u"Pakistan Standard Time", u"Asia/Karachi"},
    {u"Paraguay Standard Time", u"America/Asuncion"},
    {u"Romance Standard Time", u"Europe/Paris"},
    {u"Russian Standard Time", u"Europe/Moscow"},
    {u"SA Eastern Standard Time", u"America/Cayenne"},
    {u"SA Pacific Standard Time", u"America/Bogota"},
    {u"SA Western Standard Time", u"America/La_Paz"},
    {u"Samoa Standard Time", u"Pacific/Apia"},
    {u"SE Asia Standard Time", u"Asia/Bangkok"},
    {u"Singapore Standard Time", u"Asia/Singapore"},
    {u"South Africa Standard Time", u"Africa/Johannesburg"},
    {u"Sri Lanka Standard Time", u"Asia/Colombo"},
    {u"Syria Standard Time", u"Asia/Damascus"},
    {u"Taipei Standard Time", u"Asia/Taipei"},
    {u"Tasmania Standard Time", u"Australia/Hobart"},
    {u"Tokyo Standard Time", u"Asia/Tokyo"},
    {u"Tonga Standard Time", u"Pacific/Tongatapu"},
    {u"Turkey Standard Time", u"Europe/Istanbul"},
    {u"Ulaanbaatar Standard Time", u"Asia/Ulaanbaatar"},
    {u"US Eastern Standard Time", u"America/Indianapolis"},
    {u"US Mountain Standard Time", u"America/Phoenix"},
    {u"UTC", u"Etc/GMT"},
    {u"UTC+12", u"Etc/GMT-12"},
    {u"UTC-02", u"Etc/GMT+2"},
    {u"UTC-11", u"Etc/GMT+11"},
    {u"Venezuela Standard Time", u"America/Caracas"},
    {u"Vladivostok Standard Time", u"Asia/Vladivostok"},
    {u"W. Australia Standard Time", u"Australia/Perth"},
    {u"W. Central Africa Standard Time", u"Africa/Lagos"},
    {u"W. Europe Standard Time", u"Europe/Berlin"},
    {u"West Asia Standard Time", u"Asia/Tashkent"},
    {u"West Pacific Standard Time", u"Pacific/Port_Moresby"},
    {u"Yakutsk Standard Time", u"Asia/Yakutsk"},
};
static_assert(std::size(kZoneRows) == 105);

constexpr WCHAR kTimeZonesKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\";
constexpr DWORD kDisplayBufferBytes = 512;
constexpr uint32_t kRegTziSize = sizeof(REG_TZI_FORMAT);

// The lookup tables, filled once by LoadTables and only read afterwards.
struct Tables {
  StringMap exact;     // exact fingerprint -> Olson ID
  StringMap relative;  // relative fingerprint (also of every year-by-year rule) -> Olson ID
  StringMap display;   // display text -> Olson ID
};

ZoneTable g_zone_table;
LazyCriticalSection g_lock;
std::atomic<bool> g_loaded{false};
// Released at process exit with the holder.
struct TablesHolder {
  Tables* tables = nullptr;
  ~TablesHolder() { delete tables; }
} g_tables;

struct CloseRegistryKey {
  void operator()(HKEY__* key) const { (void)RegCloseKey(key); }
};
using ScopedRegKey = holders_internal::Holder<HKEY__, CloseRegistryKey>;

// Formats into a new task-memory string of `count` characters.
HRESULT FormatNew(WCHAR** text, size_t count, const WCHAR* format, ...) {
  *text = nullptr;
  auto* buffer = static_cast<WCHAR*>(CoTaskMemAlloc(count * sizeof(WCHAR)));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  va_list args;
  va_start(args, format);
  HRESULT hr = StringCchVPrintfW(buffer, count, format, args);
  va_end(args);
  if (FAILED(hr)) {
    CoTaskMemFree(buffer);
    return hr;
  }
  *text = buffer;
  return S_OK;
}

HRESULT CopyString(const WCHAR* source, WCHAR** copy) {
  *copy = nullptr;
  return ConcatStringsW(copy, false, 1, &source);
}

HRESULT EnsureZoneTable() { return g_zone_table.InitIfNeeded(kZoneRows, std::size(kZoneRows)); }

HRESULT EnsureTables() {
  if (g_tables.tables == nullptr) g_tables.tables = new (std::nothrow) Tables();
  return g_tables.tables != nullptr ? S_OK : E_OUTOFMEMORY;
}

WinTZ::Tzi TziFromRecord(const REG_TZI_FORMAT& record) {
  WinTZ::Tzi tzi{};
  tzi.bias = record.Bias;
  tzi.standard_bias = record.StandardBias;
  tzi.daylight_bias = record.DaylightBias;
  tzi.standard_date = record.StandardDate;
  tzi.daylight_date = record.DaylightDate;
  return tzi;
}

template <typename T>
T ReadAt(const BYTE* bytes, size_t offset) {
  T value;
  memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

// Reads a REG_DWORD value; E_FAIL for another type or size.
HRESULT ReadDword(HKEY key, const WCHAR* name, DWORD* value) {
  DWORD type = REG_NONE;
  DWORD size = sizeof(*value);
  LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  if (status == ERROR_MORE_DATA) return E_FAIL;
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  return type == REG_DWORD && size == sizeof(*value) ? S_OK : E_FAIL;
}

}  // namespace

HRESULT WinTZ::TryGetCurrentOlsonId(WCHAR** olson_id) {
  FUNCTION_TRACER("WinTZ::TryGetCurrentOlsonId", Parser);
  TIME_ZONE_INFORMATION info{};
  ScopedCoMem<WCHAR> found;
  Tzi tzi{};

  if (olson_id != nullptr) *olson_id = nullptr;
  CHECK_ARG(olson_id != nullptr);
  CHECK_WIN32(GetTimeZoneInformation(&info) != TIME_ZONE_ID_INVALID);
  CHECK_HR(TryGetOlsonID(info.StandardName, found.Receive()));
  if (found.Get() == nullptr || found[0] == 0) {
    found.Reset();
    CHECK_HR(ConvertSystemTziToTzi(&info, &tzi));
    CHECK_HR(TryGetOlsonIDFromTzi(tzi, found.Receive()));
  }
  if (found.Get() == nullptr || found[0] == 0) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  *olson_id = found.Detach();
  STEP_SUCCEEDED(S_OK);
exit:
  return function_tracer.result;
}

HRESULT WinTZ::TryGetOlsonID(const WCHAR* windows_name, WCHAR** olson_id) {
  FUNCTION_TRACER("WinTZ::TryGetOlsonID", Parser);
  const WCHAR* row_olson_id = nullptr;

  if (olson_id != nullptr) *olson_id = nullptr;
  CHECK_ARG(windows_name != nullptr);
  CHECK_ARG(olson_id != nullptr);
  CHECK_HR(EnsureZoneTable());
  CHECK_HR(g_zone_table.TryGetValue(windows_name, &row_olson_id));
  if (function_tracer.result == S_FALSE) {
    TRACE(LEVEL_ERROR, Parser, u"Can't find olson ID for windows timezone ID '%s'", windows_name);
    goto exit;
  }
  CHECK_HR(CopyString(row_olson_id, olson_id));
exit:
  return function_tracer.result;
}

HRESULT WinTZ::TryGetOlsonIDFromTzi(const Tzi& tzi, WCHAR** olson_id) {
  FUNCTION_TRACER("WinTZ::TryGetOlsonIDFromTzi", Parser);
  WCHAR fingerprint[kHexStringLength] = {};
  const WCHAR* found = nullptr;
  ScopedCoMem<WCHAR> description;

  if (olson_id != nullptr) *olson_id = nullptr;
  CHECK_ARG(olson_id != nullptr);
  CHECK_HR(LoadTables());
  CHECK_HR(TZIToHexString(tzi, false, fingerprint, std::size(fingerprint)));
  CHECK_HR(g_tables.tables->exact.TryGetValue(fingerprint, &found));
  if (found == nullptr) {
    CHECK_HR(TZIToHexString(tzi, true, fingerprint, std::size(fingerprint)));
    CHECK_HR(g_tables.tables->relative.TryGetValue(fingerprint, &found));
  }
  if (found == nullptr) {
    CHECK_HR(GetTZIDescriptiveString(tzi, description.Receive()));
    TRACE(LEVEL_WARNING, Parser, u"Can't find olson ID for TZI %s", description.Get());
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  CHECK_HR(CopyString(found, olson_id));
exit:
  return function_tracer.result;
}

HRESULT WinTZ::ConvertSystemTziToTzi(const TIME_ZONE_INFORMATION* info, Tzi* tzi) {
  FUNCTION_TRACER("WinTZ::ConvertSystemTziToTzi", Parser);

  CHECK_ARG(info != nullptr);
  CHECK_ARG(tzi != nullptr);
  *tzi = Tzi{};
  tzi->bias = info->Bias;
  tzi->standard_bias = info->StandardBias;
  tzi->daylight_bias = info->DaylightBias;
  tzi->standard_year = info->StandardDate.wYear;
  tzi->standard_date = info->StandardDate;
  tzi->daylight_year = info->DaylightDate.wYear;
  tzi->daylight_date = info->DaylightDate;
exit:
  return function_tracer.result;
}

HRESULT WinTZ::LoadTables() {
  FUNCTION_TRACER("WinTZ::LoadTables", Parser);
  LazyCriticalSectionLock hold(g_lock);
  ScopedCoMem<WCHAR> display;
  ScopedArray<BYTE> tzdef;
  uint32_t tzdef_size = 0;
  Tzi tzi{};
  WCHAR exact[kHexStringLength] = {};
  WCHAR relative[kHexStringLength] = {};
  const WCHAR* earlier = nullptr;

  if (g_loaded.load(std::memory_order_acquire)) goto exit;
  CHECK_HR(EnsureZoneTable());
  CHECK_HR(EnsureTables());
  for (const KeyValuePair<const WCHAR*>& row : kZoneRows) {
    display.Reset();
    tzdef.Reset();
    HRESULT found = TryGetTZI(row.key, display.Receive(), &tzi, tzdef.Receive(), &tzdef_size);
    if (found == S_FALSE) {
      TRACE(LEVEL_WARNING, Parser, u"Windows timezone info missing for %s", row.key);
      continue;
    }
    if (FAILED(found)) {
      TRACE(LEVEL_ERROR, Parser, u"Failed to get windows timezone info for %s", row.key);
      continue;
    }
    CHECK_HR(TZIToHexString(tzi, false, exact, std::size(exact)));
    CHECK_HR(TZIToHexString(tzi, true, relative, std::size(relative)));
    CHECK_HR(g_tables.tables->exact.TryAddKeyValuePair(exact, row.value));
    CHECK_HR(g_tables.tables->relative.TryAddKeyValuePair(relative, row.value));
    CHECK_HR(g_tables.tables->display.TryAddKeyValuePair(display.Get(), row.value));
    if (function_tracer.result == S_FALSE) {
      CHECK_HR(g_tables.tables->display.TryGetValue(display.Get(), &earlier));
      TRACE(LEVEL_ERROR, Parser,
            u"Trying to map windows timezone label %s to %s, but it's already mapped to %s",
            display.Get(), row.value, earlier);
    }
    if (tzdef.Get() != nullptr) {
      CHECK_HR(AddDynamicDstInfoToTziTable(row.value, tzdef.Get(), tzdef_size));
    }
  }
  g_loaded.store(true, std::memory_order_release);
  STEP_SUCCEEDED(S_OK);
exit:
  return function_tracer.result;
}

HRESULT WinTZ::TryGetTZI(const WCHAR* key_name, WCHAR** display, Tzi* tzi, BYTE** tzdef,
                         uint32_t* tzdef_size) {
  FUNCTION_TRACER("WinTZ::TryGetTZI", Parser);
  ScopedCoMem<WCHAR> path;
  ScopedRegKey key;
  ScopedRegKey dynamic;
  REG_TZI_FORMAT record{};
  WCHAR display_buffer[kDisplayBufferBytes / sizeof(WCHAR)] = {};
  DWORD size = 0;
  LONG status = ERROR_SUCCESS;
  ScopedCoMem<WCHAR> display_copy;
  DWORD first_entry = 0;
  DWORD last_entry = 0;
  uint64_t count = 0;
  ScopedArray<REG_TZI_FORMAT> records;
  ScopedArray<BYTE> bytes;
  uint32_t bytes_size = 0;
  const WCHAR* parts[] = {kTimeZonesKey, key_name};

  if (display != nullptr) *display = nullptr;
  if (tzdef != nullptr) *tzdef = nullptr;
  if (tzdef_size != nullptr) *tzdef_size = 0;
  CHECK_ARG(key_name != nullptr);
  CHECK_ARG(display != nullptr);
  CHECK_ARG(tzi != nullptr);
  CHECK_ARG(tzdef != nullptr);
  CHECK_ARG(tzdef_size != nullptr);
  CHECK_HR(ConcatStringsW(path.Receive(), false, std::size(parts), parts));

  status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.Get(), 0, KEY_QUERY_VALUE, key.Receive());
  if (status == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  CHECK_WIN32_ERROR(status);

  size = sizeof(record);
  CHECK_WIN32_ERROR(RegQueryValueExW(key.Get(), u"TZI", nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(&record), &size));
  size = kDisplayBufferBytes;
  CHECK_WIN32_ERROR(RegQueryValueExW(key.Get(), u"Display", nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(display_buffer), &size));
  // A text that reaches the last character has no room for its terminator.
  CHECK_BOOL(display_buffer[std::size(display_buffer) - 1] == 0, E_FAIL);
  CHECK_HR(CopyString(display_buffer, display_copy.Receive()));
  *tzi = TziFromRecord(record);

  status = RegOpenKeyExW(key.Get(), u"Dynamic DST", 0, KEY_QUERY_VALUE, dynamic.Receive());
  if (status == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    CHECK_HR(ConvertRegTZIArrayToTZDefinitionByteArray(&record, kRegTziSize, 0, key_name,
                                                       bytes.Receive(), &bytes_size));
  } else {
    CHECK_WIN32_ERROR(status);
    CHECK_HR(ReadDword(dynamic.Get(), u"FirstEntry", &first_entry));
    CHECK_HR(ReadDword(dynamic.Get(), u"LastEntry", &last_entry));
    CHECK_BOOL(last_entry >= first_entry, E_FAIL);
    count = static_cast<uint64_t>(last_entry) - first_entry + 1;
    // The rule count of a definition is 16 bits wide.
    CHECK_BOOL(count <= 0xFFFF, E_FAIL);
    records.Reset(new (std::nothrow) REG_TZI_FORMAT[count]);
    CHECK_ALLOC(records.Get());
    for (uint64_t i = 0; i < count; ++i) {
      WCHAR year[16] = {};
      CHECK_HR(StringCchPrintfW(year, std::size(year), u"%u", static_cast<DWORD>(first_entry + i)));
      size = kRegTziSize;
      CHECK_WIN32_ERROR(RegQueryValueExW(dynamic.Get(), year, nullptr, nullptr,
                                         reinterpret_cast<BYTE*>(&records[i]), &size));
      CHECK_BOOL(size == kRegTziSize, E_FAIL);
    }
    CHECK_HR(ConvertRegTZIArrayToTZDefinitionByteArray(
        records.Get(), static_cast<uint32_t>(count * kRegTziSize),
        static_cast<uint16_t>(first_entry), key_name, bytes.Receive(), &bytes_size));
  }

  *display = display_copy.Detach();
  *tzdef = bytes.Detach();
  *tzdef_size = bytes_size;
  STEP_SUCCEEDED(S_OK);
exit:
  return function_tracer.result;
}

HRESULT WinTZ::ConvertRegTZIArrayToTZDefinitionByteArray(const REG_TZI_FORMAT* records,
                                                         uint32_t size, uint16_t first_year,
                                                         const WCHAR* key_name, BYTE** bytes,
                                                         uint32_t* bytes_size) {
  FUNCTION_TRACER("WinTZ::ConvertRegTZIArrayToTZDefinitionByteArray", Parser);
  ByteBufferWriter buffer;
  uint32_t count = size / kRegTziSize;
  static constexpr BYTE kReserved[14] = {};

  if (bytes != nullptr) *bytes = nullptr;
  if (bytes_size != nullptr) *bytes_size = 0;
  CHECK_ARG(records != nullptr);
  CHECK_ARG(key_name != nullptr);
  CHECK_ARG(bytes != nullptr);
  CHECK_ARG(bytes_size != nullptr);
  CHECK_ARG(count <= 0xFFFF);
  CHECK_HR(InitializeTZDef(key_name, static_cast<int32_t>(count), &buffer));
  for (uint32_t i = 0; i < count; ++i) {
    const REG_TZI_FORMAT& record = records[i];
    CHECK_HR(buffer.WriteByte(0x02));
    CHECK_HR(buffer.WriteByte(0x01));
    CHECK_HR(buffer.WriteUInt16(0x003E));
    CHECK_HR(buffer.WriteUInt16(0));
    CHECK_HR(buffer.WriteUInt16(static_cast<uint16_t>(first_year + i)));
    CHECK_HR(buffer.WriteBytes(kReserved, sizeof(kReserved)));
    CHECK_HR(buffer.Write(record.Bias));
    CHECK_HR(buffer.Write(record.StandardBias));
    CHECK_HR(buffer.Write(record.DaylightBias));
    CHECK_HR(buffer.Write(record.StandardDate));
    CHECK_HR(buffer.Write(record.DaylightDate));
  }
  buffer.Detach(bytes, bytes_size);
exit:
  return function_tracer.result;
}

HRESULT WinTZ::InitializeTZDef(const WCHAR* key_name, int32_t rule_count,
                               ByteBufferWriter* buffer) {
  FUNCTION_TRACER("WinTZ::InitializeTZDef", Parser);
  size_t length = 0;

  CHECK_ARG(key_name != nullptr);
  CHECK_ARG(buffer != nullptr);
  CHECK_ARG(rule_count >= 0);
  length = lstrlenW(key_name);
  CHECK_ARG(length <= 0x7FFF);
  if (rule_count == 0) TRACE(LEVEL_WARNING, Parser, u"Timezone %s has no rules", key_name);
  CHECK_HR(buffer->Reserve(static_cast<uint64_t>(rule_count) * kTzRuleSize + 2 * length + 10));
  buffer->Reset();
  CHECK_HR(buffer->WriteByte(0x02));
  CHECK_HR(buffer->WriteByte(0x01));
  CHECK_HR(buffer->WriteUInt16(static_cast<uint16_t>(6 + 2 * length)));
  CHECK_HR(buffer->WriteUInt16(0x0002));  // the key name is valid
  CHECK_HR(buffer->WriteUInt16(static_cast<uint16_t>(length)));
  CHECK_HR(buffer->WriteBytes(key_name, 2 * length));
  CHECK_HR(buffer->WriteUInt16(static_cast<uint16_t>(rule_count)));
exit:
  return function_tracer.result;
}

HRESULT WinTZ::ParseTzdefByteArray(const BYTE* bytes, uint32_t size, WCHAR** key_name,
                                   uint16_t* rule_count, const BYTE** first_rule) {
  FUNCTION_TRACER("WinTZ::ParseTzdefByteArray", Parser);
  uint16_t length = 0;
  size_t copied = 0;
  uint16_t count = 0;
  ScopedCoMem<WCHAR> name;

  if (key_name != nullptr) *key_name = nullptr;
  if (rule_count != nullptr) *rule_count = 0;
  if (first_rule != nullptr) *first_rule = nullptr;
  CHECK_ARG(bytes != nullptr);
  CHECK_ARG(key_name != nullptr);
  CHECK_ARG(rule_count != nullptr);
  CHECK_ARG(first_rule != nullptr);
  CHECK_BOOL(size >= 10, E_UNEXPECTED);
  length = ReadAt<uint16_t>(bytes, 6);
  CHECK_BOOL(size >= 10u + 2u * length, E_UNEXPECTED);
  name.Reset(static_cast<WCHAR*>(CoTaskMemAlloc((length + 1u) * sizeof(WCHAR))));
  CHECK_ALLOC(name.Get());
  while (copied < length) {
    WCHAR c = ReadAt<WCHAR>(bytes, 8 + 2 * copied);
    if (c == 0) break;
    name[copied++] = c;
  }
  name[copied] = 0;
  count = ReadAt<uint16_t>(bytes, 8 + 2u * length);
  CHECK_BOOL(size >= 10u + 2u * length + static_cast<uint64_t>(kTzRuleSize) * count, E_UNEXPECTED);
  *key_name = name.Detach();
  *rule_count = count;
  *first_rule = bytes + 10 + 2u * length;
exit:
  return function_tracer.result;
}

HRESULT WinTZ::ConvertTZRuleToTzi(const BYTE* rule, Tzi* tzi) {
  FUNCTION_TRACER("WinTZ::ConvertTZRuleToTzi", Parser);

  CHECK_ARG(rule != nullptr);
  CHECK_ARG(tzi != nullptr);
  *tzi = Tzi{};
  tzi->bias = ReadAt<int32_t>(rule, 22);
  tzi->standard_bias = ReadAt<int32_t>(rule, 26);
  tzi->daylight_bias = ReadAt<int32_t>(rule, 30);
  tzi->standard_date = ReadAt<SYSTEMTIME>(rule, 34);
  tzi->daylight_date = ReadAt<SYSTEMTIME>(rule, 50);
exit:
  return function_tracer.result;
}

HRESULT WinTZ::AddDynamicDstInfoToTziTable(const WCHAR* olson_id, const BYTE* bytes,
                                           uint32_t size) {
  FUNCTION_TRACER("WinTZ::AddDynamicDstInfoToTziTable", Parser);
  ScopedCoMem<WCHAR> key_name;
  uint16_t count = 0;
  const BYTE* rule = nullptr;
  Tzi tzi{};
  WCHAR fingerprint[kHexStringLength] = {};

  CHECK_ARG(olson_id != nullptr && olson_id[0] != 0);
  CHECK_ARG(bytes != nullptr);
  CHECK_HR(EnsureTables());
  CHECK_HR(ParseTzdefByteArray(bytes, size, key_name.Receive(), &count, &rule));
  for (uint16_t i = 0; i < count; ++i, rule += kTzRuleSize) {
    CHECK_HR(ConvertTZRuleToTzi(rule, &tzi));
    CHECK_HR(TZIToHexString(tzi, true, fingerprint, std::size(fingerprint)));
    CHECK_HR(g_tables.tables->relative.TryAddKeyValuePair(fingerprint, olson_id));
  }
  STEP_SUCCEEDED(S_OK);
exit:
  return function_tracer.result;
}

HRESULT WinTZ::TZIToHexString(const Tzi& tzi, bool relative, WCHAR* buffer, size_t buffer_count) {
  FUNCTION_TRACER("WinTZ::TZIToHexString", Parser);
  Tzi copy = tzi;
  BYTE bytes[sizeof(Tzi)] = {};

  CHECK_ARG(buffer != nullptr);
  CHECK_ARG(buffer_count >= kHexStringLength);
  buffer[0] = 0;
  if (copy.daylight_date.wMonth == 0) copy.daylight_bias = 0;
  if (relative) {
    (void)ConvertAbsoluteToRelativeSystemtime(&copy.daylight_date);
    (void)ConvertAbsoluteToRelativeSystemtime(&copy.standard_date);
    copy.standard_year = 0;
    copy.daylight_year = 0;
    copy.standard_date.wHour = 0;
    copy.daylight_date.wHour = 0;
    if (copy.standard_date.wDay == 4) copy.standard_date.wDay = 5;
    if (copy.daylight_date.wDay == 4) copy.daylight_date.wDay = 5;
  }
  memcpy(bytes, &copy, sizeof(bytes));
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    CHECK_HR(StringCchPrintfW(buffer + 2 * i, buffer_count - 2 * i, u"%02X", bytes[i]));
  }
exit:
  return function_tracer.result;
}

HRESULT WinTZ::GetTZIDescriptiveString(const Tzi& tzi, WCHAR** text) {
  FUNCTION_TRACER("WinTZ::GetTZIDescriptiveString", Parser);
  ScopedCoMem<WCHAR> standard;
  ScopedCoMem<WCHAR> daylight;

  if (text != nullptr) *text = nullptr;
  CHECK_ARG(text != nullptr);
  CHECK_HR(SYSTEMTIMEToString(tzi.standard_date, standard.Receive()));
  CHECK_HR(SYSTEMTIMEToString(tzi.daylight_date, daylight.Receive()));
  CHECK_HR(FormatNew(text, 512,
                     u"bias/standard bias/daylight bias (%d/%d/%d).  Standard/daylight year "
                     u"(%d/%d).  Standard/daylight time: (%s/%s).",
                     tzi.bias, tzi.standard_bias, tzi.daylight_bias, tzi.standard_year,
                     tzi.daylight_year, standard.Get(), daylight.Get()));
exit:
  return function_tracer.result;
}

void WinTZ::ResetTablesForTesting() {
  LazyCriticalSectionLock hold(g_lock);
  delete g_tables.tables;
  g_tables.tables = nullptr;
  g_loaded.store(false, std::memory_order_release);
}

HRESULT ConvertAbsoluteToRelativeSystemtime(SYSTEMTIME* time) {
  FUNCTION_TRACER("ConvertAbsoluteToRelativeSystemtime", Parser);
  FILETIME file_time{};
  SYSTEMTIME filled{};

  CHECK_ARG(time != nullptr);
  if (time->wYear == 0) goto exit;  // already recurring
  CHECK_WIN32(SystemTimeToFileTime(time, &file_time));
  CHECK_WIN32(FileTimeToSystemTime(&file_time, &filled));
  *time = filled;
  time->wYear = 0;
  time->wDay = static_cast<WORD>((time->wDay - 1) / 7 + 1);
exit:
  return function_tracer.result;
}

HRESULT SYSTEMTIMEToString(const SYSTEMTIME& time, WCHAR** text) {
  FUNCTION_TRACER("SYSTEMTIMEToString", Parser);

  if (text != nullptr) *text = nullptr;
  CHECK_ARG(text != nullptr);
  CHECK_HR(FormatNew(text, 64, u"%04d-%02d-%02dT%02d:%02d:%02d.%03d DayOfWeek(%02d)", time.wYear,
                     time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                     time.wMilliseconds, time.wDayOfWeek));
exit:
  return function_tracer.result;
}
