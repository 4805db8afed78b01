// Time-zone identification: the zone table, the fingerprint tables and the registry reader.
// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label).
#include "report/wintz.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>

#include "core/function_tracer.h"
#include "core/holders.h"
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
    {WIDE("Afghanistan Standard Time"), WIDE("Asia/Kabul")},
    {WIDE("Alaskan Standard Time"), WIDE("America/Anchorage")},
    {WIDE("Arab Standard Time"), WIDE("Asia/Riyadh")},
    {WIDE("Arabian Standard Time"), WIDE("Asia/Dubai")},
    {WIDE("Arabic Standard Time"), WIDE("Asia/Baghdad")},
    {WIDE("Argentina Standard Time"), WIDE("America/Buenos_Aires")},
    {WIDE("Armenian Standard Time"), WIDE("Asia/Yerevan")},
    {WIDE("Atlantic Standard Time"), WIDE("America/Halifax")},
    {WIDE("AUS Central Standard Time"), WIDE("Australia/Darwin")},
    {WIDE("AUS Eastern Standard Time"), WIDE("Australia/Sydney")},
    {WIDE("Azerbaijan Standard Time"), WIDE("Asia/Baku")},
    {WIDE("Azores Standard Time"), WIDE("Atlantic/Azores")},
    {WIDE("Bahia Standard Time"), WIDE("America/Bahia")},
    {WIDE("Bangladesh Standard Time"), WIDE("Asia/Dhaka")},
    {WIDE("Canada Central Standard Time"), WIDE("America/Regina")},
    {WIDE("Cape Verde Standard Time"), WIDE("Atlantic/Cape_Verde")},
    {WIDE("Caucasus Standard Time"), WIDE("Asia/Yerevan")},
    {WIDE("Cen. Australia Standard Time"), WIDE("Australia/Adelaide")},
    {WIDE("Central America Standard Time"), WIDE("America/Guatemala")},
    {WIDE("Central Asia Standard Time"), WIDE("Asia/Almaty")},
    {WIDE("Central Brazilian Standard Time"), WIDE("America/Cuiaba")},
    {WIDE("Central Europe Standard Time"), WIDE("Europe/Budapest")},
    {WIDE("Central European Standard Time"), WIDE("Europe/Warsaw")},
    {WIDE("Central Pacific Standard Time"), WIDE("Pacific/Guadalcanal")},
    {WIDE("Central Standard Time"), WIDE("America/Chicago")},
    {WIDE("Central Standard Time (Mexico)"), WIDE("America/Mexico_City")},
    {WIDE("China Standard Time"), WIDE("Asia/Shanghai")},
    {WIDE("Dateline Standard Time"), WIDE("Etc/GMT+12")},
    {WIDE("E. Africa Standard Time"), WIDE("Africa/Nairobi")},
    {WIDE("E. Australia Standard Time"), WIDE("Australia/Brisbane")},
    {WIDE("E. Europe Standard Time"), WIDE("Asia/Nicosia")},
    {WIDE("E. South America Standard Time"), WIDE("America/Sao_Paulo")},
    {WIDE("Eastern Standard Time"), WIDE("America/New_York")},
    {WIDE("Egypt Standard Time"), WIDE("Africa/Cairo")},
    {WIDE("Ekaterinburg Standard Time"), WIDE("Asia/Yekaterinburg")},
    {WIDE("Fiji Standard Time"), WIDE("Pacific/Fiji")},
    {WIDE("FLE Standard Time"), WIDE("Europe/Kiev")},
    {WIDE("Georgian Standard Time"), WIDE("Asia/Tbilisi")},
    {WIDE("GMT Standard Time"), WIDE("Europe/London")},
    {WIDE("Greenland Standard Time"), WIDE("America/Godthab")},
    {WIDE("Greenwich Standard Time"), WIDE("Atlantic/Reykjavik")},
    {WIDE("GTB Standard Time"), WIDE("Europe/Bucharest")},
    {WIDE("Hawaiian Standard Time"), WIDE("Pacific/Honolulu")},
    {WIDE("India Standard Time"), WIDE("Asia/Calcutta")},
    {WIDE("Iran Standard Time"), WIDE("Asia/Tehran")},
    {WIDE("Israel Standard Time"), WIDE("Asia/Jerusalem")},
    {WIDE("Jordan Standard Time"), WIDE("Asia/Amman")},
    {WIDE("Kaliningrad Standard Time"), WIDE("Europe/Kaliningrad")},
    {WIDE("Kamchatka Standard Time"), WIDE("Asia/Anadyr")},
    {WIDE("Korea Standard Time"), WIDE("Asia/Seoul")},
    {WIDE("Libya Standard Time"), WIDE("Africa/Tripoli")},
    {WIDE("Magadan Standard Time"), WIDE("Asia/Magadan")},
    {WIDE("Mauritius Standard Time"), WIDE("Indian/Mauritius")},
    {WIDE("Mexico Standard Time 2"), WIDE("America/Chihuahua")},
    {WIDE("Mexico Standard Time"), WIDE("America/Mexico_City")},
    {WIDE("Mid-Atlantic Standard Time"), WIDE("America/Noronha")},
    {WIDE("Middle East Standard Time"), WIDE("Asia/Beirut")},
    {WIDE("Montevideo Standard Time"), WIDE("America/Montevideo")},
    {WIDE("Morocco Standard Time"), WIDE("Africa/Casablanca")},
    {WIDE("Mountain Standard Time"), WIDE("America/Denver")},
    {WIDE("Mountain Standard Time (Mexico)"), WIDE("America/Chihuahua")},
    {WIDE("Myanmar Standard Time"), WIDE("Asia/Rangoon")},
    {WIDE("N. Central Asia Standard Time"), WIDE("Asia/Novosibirsk")},
    {WIDE("Namibia Standard Time"), WIDE("Africa/Windhoek")},
    {WIDE("Nepal Standard Time"), WIDE("Asia/Katmandu")},
    {WIDE("New Zealand Standard Time"), WIDE("Pacific/Auckland")},
    {WIDE("Newfoundland Standard Time"), WIDE("America/St_Johns")},
    {WIDE("North Asia East Standard Time"), WIDE("Asia/Irkutsk")},
    {WIDE("North Asia Standard Time"), WIDE("Asia/Krasnoyarsk")},
    {WIDE("Pacific SA Standard Time"), WIDE("America/Santiago")},
    {WIDE("Pacific Standard Time"), WIDE("America/Los_Angeles")},
    {WIDE("Pacific Standard Time (Mexico)"), WIDE("America/Santa_Isabel")},
    {WIDE("Pakistan Standard Time"), WIDE("Asia/Karachi")},
    {WIDE("Paraguay Standard Time"), WIDE("America/Asuncion")},
    {WIDE("Romance Standard Time"), WIDE("Europe/Paris")},
    {WIDE("Russian Standard Time"), WIDE("Europe/Moscow")},
    {WIDE("SA Eastern Standard Time"), WIDE("America/Cayenne")},
    {WIDE("SA Pacific Standard Time"), WIDE("America/Bogota")},
    {WIDE("SA Western Standard Time"), WIDE("America/La_Paz")},
    {WIDE("Samoa Standard Time"), WIDE("Pacific/Apia")},
    {WIDE("SE Asia Standard Time"), WIDE("Asia/Bangkok")},
    {WIDE("Singapore Standard Time"), WIDE("Asia/Singapore")},
    {WIDE("South Africa Standard Time"), WIDE("Africa/Johannesburg")},
    {WIDE("Sri Lanka Standard Time"), WIDE("Asia/Colombo")},
    {WIDE("Syria Standard Time"), WIDE("Asia/Damascus")},
    {WIDE("Taipei Standard Time"), WIDE("Asia/Taipei")},
    {WIDE("Tasmania Standard Time"), WIDE("Australia/Hobart")},
    {WIDE("Tokyo Standard Time"), WIDE("Asia/Tokyo")},
    {WIDE("Tonga Standard Time"), WIDE("Pacific/Tongatapu")},
    {WIDE("Turkey Standard Time"), WIDE("Europe/Istanbul")},
    {WIDE("Ulaanbaatar Standard Time"), WIDE("Asia/Ulaanbaatar")},
    {WIDE("US Eastern Standard Time"), WIDE("America/Indianapolis")},
    {WIDE("US Mountain Standard Time"), WIDE("America/Phoenix")},
    {WIDE("UTC"), WIDE("Etc/GMT")},
    {WIDE("UTC+12"), WIDE("Etc/GMT-12")},
    {WIDE("UTC-02"), WIDE("Etc/GMT+2")},
    {WIDE("UTC-11"), WIDE("Etc/GMT+11")},
    {WIDE("Venezuela Standard Time"), WIDE("America/Caracas")},
    {WIDE("Vladivostok Standard Time"), WIDE("Asia/Vladivostok")},
    {WIDE("W. Australia Standard Time"), WIDE("Australia/Perth")},
    {WIDE("W. Central Africa Standard Time"), WIDE("Africa/Lagos")},
    {WIDE("W. Europe Standard Time"), WIDE("Europe/Berlin")},
    {WIDE("West Asia Standard Time"), WIDE("Asia/Tashkent")},
    {WIDE("West Pacific Standard Time"), WIDE("Pacific/Port_Moresby")},
    {WIDE("Yakutsk Standard Time"), WIDE("Asia/Yakutsk")},
};
// The count is pinned so that adding or removing a row also means updating this assertion.
static_assert(std::size(kZoneRows) == 105);

// The trailing backslash lets a key name be appended directly to form the zone's registry path.
constexpr WCHAR kTimeZonesKey[] =
    WIDE("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\");
// The size is in bytes, as the registry reports it, so the display buffer holds 256 characters
// including the terminator.
constexpr DWORD kDisplayBufferBytes = 512;
// Both the per-year registry values and the size handed to the definition builder are measured in
// whole records of this size.
constexpr uint32_t kRegTziSize = sizeof(REG_TZI_FORMAT);

// The lookup tables, filled once by LoadTables and only read afterwards.
struct Tables {
  // Keys are the hex of the full Tzi, years and hours included, as TZIToHexString makes them with
  // `relative` false.
  StringMap exact;     // exact fingerprint -> Olson ID
  // Keys are normalized so that the same recurring rule matches whatever year or hour it was read
  // with; dynamic-DST years add more keys pointing at the same zone.
  StringMap relative;  // relative fingerprint (also of every year-by-year rule) -> Olson ID
  // Filled and checked for clashes only within this file; nothing here reads from it.
  StringMap display;   // display text -> Olson ID
};

// Built once from kZoneRows by EnsureZoneTable and matched without regard to case.
ZoneTable g_zone_table;
// Serializes LoadTables and ResetTablesForTesting, so the tables are created, filled and deleted
// by one thread at a time.
TOVREL_CONSTINIT std::mutex g_lock;
// Set only after a full pass over kZoneRows; a pass that stops on an error leaves it false, so the
// next caller walks every row again.
std::atomic<bool> g_loaded{false};
// Released at process exit with the holder.
struct TablesHolder {
  // Owned here and deleted at static destruction, or earlier by ResetTablesForTesting.
  Tables* tables = nullptr;
  ~TablesHolder() { delete tables; }
} g_tables;

// Deleter for ScopedRegKey: each opened key is closed when its holder goes, on every exit path.
struct CloseRegistryKey {
  void operator()(HKEY__* key) const { (void)RegCloseKey(key); }
};
using ScopedRegKey = holders_internal::Holder<HKEY__, CloseRegistryKey>;

// Formats into a new task-memory string of `count` characters.
HRESULT FormatNew(WCHAR** text, size_t count, const WCHAR* format, ...) {
  *text = nullptr;
  // `count` is in characters, so the allocation is `count` times the character size.
  auto* buffer = static_cast<WCHAR*>(CoTaskMemAlloc(count * sizeof(WCHAR)));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  va_list args;
  va_start(args, format);
  // A text longer than `count - 1` characters fails here instead of being cut short, and the
  // buffer is then freed.
  HRESULT hr = StringCchVPrintfW(buffer, count, format, args);
  va_end(args);
  if (FAILED(hr)) {
    CoTaskMemFree(buffer);
    return hr;
  }
  *text = buffer;
  return S_OK;
}

// Any previous `*copy` is dropped first; the copy comes from ConcatStringsW joining the single
// string.
HRESULT CopyString(const WCHAR* source, WCHAR** copy) {
  *copy = nullptr;
  return ConcatStringsW(copy, false, 1, &source);
}

// Safe to call repeatedly: InitIfNeeded leaves an already built table as it is.
HRESULT EnsureZoneTable() { return g_zone_table.InitIfNeeded(kZoneRows, std::size(kZoneRows)); }

// Called only from inside LoadTables, directly or through AddDynamicDstInfoToTziTable, so it runs
// under g_lock; the nothrow allocation turns a failure into E_OUTOFMEMORY.
HRESULT EnsureTables() {
  if (g_tables.tables == nullptr) g_tables.tables = new (std::nothrow) Tables();
  return g_tables.tables != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A registry record carries no year fields, so standard_year and daylight_year stay 0.
WinTZ::Tzi TziFromRecord(const REG_TZI_FORMAT& record) {
  WinTZ::Tzi tzi{};
  tzi.bias = record.Bias;
  tzi.standard_bias = record.StandardBias;
  tzi.daylight_bias = record.DaylightBias;
  tzi.standard_date = record.StandardDate;
  tzi.daylight_date = record.DaylightDate;
  return tzi;
}

// Copies the bytes out instead of casting the pointer, because a position inside a definition
// buffer need not be aligned for T.
template <typename T>
T ReadAt(const BYTE* bytes, size_t offset) {
  T value;
  memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

// Reads a REG_DWORD value; E_FAIL for another type or size.
HRESULT ReadDword(HKEY key, const WCHAR* name, DWORD* value) {
  // Each failure path returns before *value can be trusted, since a short or non-DWORD value may
  // have left it partly written.
  DWORD type = REG_NONE;
  DWORD size = sizeof(*value);
  LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  // ERROR_MORE_DATA means the stored value is larger than a DWORD; it is reported as a malformed
  // value, not passed on as a registry error.
  if (status == ERROR_MORE_DATA) return E_FAIL;
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(status));
  return type == REG_DWORD && size == sizeof(*value) ? S_OK : E_FAIL;
}

}  // namespace

// Tries the cheap name lookup first and falls back to fingerprinting the active rule only when the
// standard name is not a known key name.
HRESULT WinTZ::TryGetCurrentOlsonId(WCHAR** olson_id) {
  FUNCTION_TRACER("WinTZ::TryGetCurrentOlsonId", Parser);
  TIME_ZONE_INFORMATION info{};
  ScopedCoMem<WCHAR> found;
  Tzi tzi{};

  // The output is nulled before the argument checks, so every failure and the not-found case leave
  // it null.
  if (olson_id != nullptr) *olson_id = nullptr;
  CHECK_ARG(olson_id != nullptr);
  // TIME_ZONE_ID_INVALID is the only failure value; standard, daylight and unknown all count as
  // success.
  CHECK_WIN32(GetTimeZoneInformation(&info) != TIME_ZONE_ID_INVALID);
  CHECK_HR(TryGetOlsonID(info.StandardName, found.Receive()));
  // TryGetOlsonID returns S_FALSE with a null result for an unknown name, which reaches this test
  // instead of ending the call.
  if (found.Get() == nullptr || found[0] == 0) {
    found.Reset();
    CHECK_HR(ConvertSystemTziToTzi(&info, &tzi));
    CHECK_HR(TryGetOlsonIDFromTzi(tzi, found.Receive()));
  }
  // Neither the name nor the fingerprint matched: S_FALSE with a null output, which
  // GetConfiguration turns into "Unknown".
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
  // CHECK_HR keeps a success code such as S_FALSE in the tracer's result, which is how a missing
  // row is told apart from an error here.
  if (function_tracer.result == S_FALSE) {
    TRACE(LEVEL_ERROR, Parser, WIDE("Can't find olson ID for windows timezone ID '%s'"),
          windows_name);
    goto exit;
  }
  CHECK_HR(CopyString(row_olson_id, olson_id));
exit:
  return function_tracer.result;
}

// Matches in two steps: first the exact fingerprint, years and hours included, then the relative
// one, which also covers every dynamic-DST year loaded from the registry.
HRESULT WinTZ::TryGetOlsonIDFromTzi(const Tzi& tzi, WCHAR** olson_id) {
  FUNCTION_TRACER("WinTZ::TryGetOlsonIDFromTzi", Parser);
  WCHAR fingerprint[kHexStringLength] = {};
  const WCHAR* found = nullptr;
  ScopedCoMem<WCHAR> description;

  if (olson_id != nullptr) *olson_id = nullptr;
  CHECK_ARG(olson_id != nullptr);
  // Builds the fingerprint tables from the registry on the first call; later calls see g_loaded
  // and return at once.
  CHECK_HR(LoadTables());
  CHECK_HR(TZIToHexString(tzi, false, fingerprint, std::size(fingerprint)));
  CHECK_HR(g_tables.tables->exact.TryGetValue(fingerprint, &found));
  if (found == nullptr) {
    CHECK_HR(TZIToHexString(tzi, true, fingerprint, std::size(fingerprint)));
    CHECK_HR(g_tables.tables->relative.TryGetValue(fingerprint, &found));
  }
  // The descriptive text is built only for this warning, so a lookup that succeeds never pays for
  // it.
  if (found == nullptr) {
    CHECK_HR(GetTZIDescriptiveString(tzi, description.Receive()));
    TRACE(LEVEL_WARNING, Parser, WIDE("Can't find olson ID for TZI %s"), description.Get());
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  CHECK_HR(CopyString(found, olson_id));
exit:
  return function_tracer.result;
}

// Unlike TziFromRecord, this copies the years out of the two dates, so an absolute, one-off
// transition keeps its year in the exact fingerprint.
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

// Every row of kZoneRows goes through the registry once: its rule feeds the exact and relative
// tables, its display text the display table, and any dynamic-DST years add more relative keys.
HRESULT WinTZ::LoadTables() {
  FUNCTION_TRACER("WinTZ::LoadTables", Parser);
  std::lock_guard<std::mutex> hold(g_lock);
  ScopedCoMem<WCHAR> display;
  ScopedArray<BYTE> tzdef;
  uint32_t tzdef_size = 0;
  Tzi tzi{};
  WCHAR exact[kHexStringLength] = {};
  WCHAR relative[kHexStringLength] = {};
  const WCHAR* earlier = nullptr;

  // Checked under the lock, so concurrent first callers wait here and only the first one fills the
  // tables.
  if (g_loaded.load(std::memory_order_acquire)) goto exit;
  CHECK_HR(EnsureZoneTable());
  CHECK_HR(EnsureTables());
  for (const KeyValuePair<const WCHAR*>& row : kZoneRows) {
    display.Reset();
    tzdef.Reset();
    HRESULT found = TryGetTZI(row.key, display.Receive(), &tzi, tzdef.Receive(), &tzdef_size);
    // A row whose registry key is missing or unreadable is skipped with a trace rather than
    // failing the load; only table or formatting errors stop the pass.
    if (found == S_FALSE) {
      TRACE(LEVEL_WARNING, Parser, WIDE("Windows timezone info missing for %s"), row.key);
      continue;
    }
    if (FAILED(found)) {
      TRACE(LEVEL_ERROR, Parser, WIDE("Failed to get windows timezone info for %s"), row.key);
      continue;
    }
    CHECK_HR(TZIToHexString(tzi, false, exact, std::size(exact)));
    CHECK_HR(TZIToHexString(tzi, true, relative, std::size(relative)));
    // On a duplicate fingerprint the earlier row keeps it, which is how a rule shared by several
    // rows reports the earliest row's identifier.
    CHECK_HR(g_tables.tables->exact.TryAddKeyValuePair(exact, row.value));
    CHECK_HR(g_tables.tables->relative.TryAddKeyValuePair(relative, row.value));
    CHECK_HR(g_tables.tables->display.TryAddKeyValuePair(display.Get(), row.value));
    // S_FALSE from the display add means another row already claimed this label; the earlier
    // mapping is looked up only to name it in the trace.
    if (function_tracer.result == S_FALSE) {
      CHECK_HR(g_tables.tables->display.TryGetValue(display.Get(), &earlier));
      TRACE(LEVEL_ERROR, Parser,
            WIDE("Trying to map windows timezone label %s to %s, but it's already mapped to %s"),
            display.Get(), row.value, earlier);
    }
    // TryGetTZI builds a definition in both registry cases, so this adds relative keys for the
    // static rule or for each dynamic year.
    if (tzdef.Get() != nullptr) {
      CHECK_HR(AddDynamicDstInfoToTziTable(row.value, tzdef.Get(), tzdef_size));
    }
  }
  // Published with release order after the tables are complete, so a reader that sees true also
  // sees every added entry.
  g_loaded.store(true, std::memory_order_release);
  STEP_SUCCEEDED(S_OK);
exit:
  return function_tracer.result;
}

// All outputs are assigned together at the end, so a caller gets either a complete display text,
// rule and definition, or nothing.
HRESULT WinTZ::TryGetTZI(const WCHAR* key_name, WCHAR** display, Tzi* tzi, BYTE** tzdef,
                         uint32_t* tzdef_size) {
  FUNCTION_TRACER("WinTZ::TryGetTZI", Parser);
  ScopedCoMem<WCHAR> path;
  ScopedRegKey key;
  ScopedRegKey dynamic;
  REG_TZI_FORMAT record{};
  // Zero-filled so that a text shorter than the buffer is terminated even when the registry value
  // lacks its own terminator.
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

  // A missing key is the only case reported as S_FALSE; every other open failure becomes an error.
  status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.Get(), 0, KEY_QUERY_VALUE, key.Receive());
  if (status == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  CHECK_WIN32_ERROR(status);

  // The size is reset before each query, since RegQueryValueExW overwrites it with the length it
  // actually read.
  size = sizeof(record);
  CHECK_WIN32_ERROR(RegQueryValueExW(key.Get(), WIDE("TZI"), nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(&record), &size));
  size = kDisplayBufferBytes;
  CHECK_WIN32_ERROR(RegQueryValueExW(key.Get(), WIDE("Display"), nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(display_buffer), &size));
  // A text that reaches the last character has no room for its terminator.
  CHECK_BOOL(display_buffer[std::size(display_buffer) - 1] == 0, E_FAIL);
  CHECK_HR(CopyString(display_buffer, display_copy.Receive()));
  *tzi = TziFromRecord(record);

  // Without a "Dynamic DST" subkey, the zone's single static record becomes a one-rule definition
  // with year 0.
  status = RegOpenKeyExW(key.Get(), WIDE("Dynamic DST"), 0, KEY_QUERY_VALUE, dynamic.Receive());
  if (status == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    CHECK_HR(ConvertRegTZIArrayToTZDefinitionByteArray(&record, kRegTziSize, 0, key_name,
                                                       bytes.Receive(), &bytes_size));
  } else {
    CHECK_WIN32_ERROR(status);
    // The subkey names its years by range; for example FirstEntry 2006 and LastEntry 2010 give
    // count 5 and values named "2006" through "2010".
    CHECK_HR(ReadDword(dynamic.Get(), WIDE("FirstEntry"), &first_entry));
    CHECK_HR(ReadDword(dynamic.Get(), WIDE("LastEntry"), &last_entry));
    // Checked before the subtraction so a reversed range cannot wrap into a huge count.
    CHECK_BOOL(last_entry >= first_entry, E_FAIL);
    // Computed in 64 bits: first 0 and last 0xFFFFFFFF gives 2^32, which the next check rejects,
    // where 32-bit arithmetic would wrap to 0.
    count = static_cast<uint64_t>(last_entry) - first_entry + 1;
    // The rule count of a definition is 16 bits wide.
    CHECK_BOOL(count <= 0xFFFF, E_FAIL);
    // Records are read into consecutive slots, so slot i holds the rule for year first_entry + i.
    records.Reset(new (std::nothrow) REG_TZI_FORMAT[count]);
    CHECK_ALLOC(records.Get());
    for (uint64_t i = 0; i < count; ++i) {
      WCHAR year[16] = {};
      // The value name is the decimal year; 16 characters leave ample room for any 32-bit number.
      CHECK_HR(
          StringCchPrintfW(year, std::size(year), WIDE("%u"), static_cast<DWORD>(first_entry + i)));
      size = kRegTziSize;
      CHECK_WIN32_ERROR(RegQueryValueExW(dynamic.Get(), year, nullptr, nullptr,
                                         reinterpret_cast<BYTE*>(&records[i]), &size));
      // A stored value of any other length is rejected, so every slot is a full record.
      CHECK_BOOL(size == kRegTziSize, E_FAIL);
    }
    // The first year is narrowed to 16 bits because the definition stores each rule's year in two
    // bytes.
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

// Produces the definition layout that ParseTzdefByteArray reads: a header with the key name from
// InitializeTZDef, then one fixed-size rule per record.
HRESULT WinTZ::ConvertRegTZIArrayToTZDefinitionByteArray(const REG_TZI_FORMAT* records,
                                                         uint32_t size, uint16_t first_year,
                                                         const WCHAR* key_name, BYTE** bytes,
                                                         uint32_t* bytes_size) {
  FUNCTION_TRACER("WinTZ::ConvertRegTZIArrayToTZDefinitionByteArray", Parser);
  ByteBufferWriter buffer;
  // Bytes past the last whole record are ignored; a size under one record gives zero rules.
  uint32_t count = size / kRegTziSize;
  static constexpr BYTE kReserved[14] = {};

  if (bytes != nullptr) *bytes = nullptr;
  if (bytes_size != nullptr) *bytes_size = 0;
  CHECK_ARG(records != nullptr);
  CHECK_ARG(key_name != nullptr);
  CHECK_ARG(bytes != nullptr);
  CHECK_ARG(bytes_size != nullptr);
  // The header stores the rule count in 16 bits, so larger inputs are refused rather than
  // truncated.
  CHECK_ARG(count <= 0xFFFF);
  CHECK_HR(InitializeTZDef(key_name, static_cast<int32_t>(count), &buffer));
  for (uint32_t i = 0; i < count; ++i) {
    const REG_TZI_FORMAT& record = records[i];
    // Each rule begins with 8 header bytes whose last two are the year, then 14 zero bytes, so the
    // biases start at offset 22 and the dates at 34 and 50, as ConvertTZRuleToTzi reads them.
    CHECK_HR(buffer.WriteByte(0x02));
    CHECK_HR(buffer.WriteByte(0x01));
    CHECK_HR(buffer.WriteUInt16(0x003E));
    CHECK_HR(buffer.WriteUInt16(0));
    // Rule i carries first_year + i in 16 bits; the static case passes 0, so its single rule has
    // year 0.
    CHECK_HR(buffer.WriteUInt16(static_cast<uint16_t>(first_year + i)));
    CHECK_HR(buffer.WriteBytes(kReserved, sizeof(kReserved)));
    CHECK_HR(buffer.Write(record.Bias));
    CHECK_HR(buffer.Write(record.StandardBias));
    CHECK_HR(buffer.Write(record.DaylightBias));
    CHECK_HR(buffer.Write(record.StandardDate));
    CHECK_HR(buffer.Write(record.DaylightDate));
  }
  // Ownership of the written bytes passes to the caller only when every write succeeded.
  buffer.Detach(bytes, bytes_size);
exit:
  return function_tracer.result;
}

// The header is 10 + 2 * length bytes; for example, the key "UTC" gives a size field of 12, the
// name at offsets 8 to 13, the rule count at 14 and rules from 16.
HRESULT WinTZ::InitializeTZDef(const WCHAR* key_name, int32_t rule_count,
                               ByteBufferWriter* buffer) {
  FUNCTION_TRACER("WinTZ::InitializeTZDef", Parser);
  size_t length = 0;

  CHECK_ARG(key_name != nullptr);
  CHECK_ARG(buffer != nullptr);
  CHECK_ARG(rule_count >= 0);
  length = lstrlenW(key_name);
  // Keeps 2 * length within 16 bits, which is the width of the size and length fields written
  // below.
  CHECK_ARG(length <= 0x7FFF);
  if (rule_count == 0) TRACE(LEVEL_WARNING, Parser, WIDE("Timezone %s has no rules"), key_name);
  // Reserves the whole definition up front, header plus every rule, so the writes that follow
  // append without growing again.
  CHECK_HR(buffer->Reserve(static_cast<uint64_t>(rule_count) * kTzRuleSize + 2 * length + 10));
  // Reset after Reserve, so a reused writer starts at the beginning while keeping its room.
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

// Reads the header InitializeTZDef writes: the name length at offset 6, the name from 8, the rule
// count after the name, and the rules after the count.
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
  // Ten bytes is the header with an empty name; each further read is bounded by a size check made
  // before it.
  CHECK_BOOL(size >= 10, E_UNEXPECTED);
  length = ReadAt<uint16_t>(bytes, 6);
  CHECK_BOOL(size >= 10u + 2u * length, E_UNEXPECTED);
  // One extra character is allocated so the name is terminated even when all `length` characters
  // are copied.
  name.Reset(static_cast<WCHAR*>(CoTaskMemAlloc((length + 1u) * sizeof(WCHAR))));
  CHECK_ALLOC(name.Get());
  while (copied < length) {
    WCHAR c = ReadAt<WCHAR>(bytes, 8 + 2 * copied);
    // Copying stops at an embedded terminator, so a name padded with zeros yields only its leading
    // characters.
    if (c == 0) break;
    name[copied++] = c;
  }
  name[copied] = 0;
  count = ReadAt<uint16_t>(bytes, 8 + 2u * length);
  // The rule area is checked in 64 bits so a large count cannot overflow the comparison; the
  // caller may then walk `count` rules from *first_rule.
  CHECK_BOOL(size >= 10u + 2u * length + static_cast<uint64_t>(kTzRuleSize) * count, E_UNEXPECTED);
  *key_name = name.Detach();
  *rule_count = count;
  *first_rule = bytes + 10 + 2u * length;
exit:
  return function_tracer.result;
}

// The rule carries no year for the Tzi, so both year fields stay 0, as the relative fingerprint
// needs.
HRESULT WinTZ::ConvertTZRuleToTzi(const BYTE* rule, Tzi* tzi) {
  FUNCTION_TRACER("WinTZ::ConvertTZRuleToTzi", Parser);

  CHECK_ARG(rule != nullptr);
  CHECK_ARG(tzi != nullptr);
  *tzi = Tzi{};
  // The offsets match the layout ConvertRegTZIArrayToTZDefinitionByteArray writes: 22 bytes of
  // header and padding, three 4-byte biases, then two 16-byte dates.
  tzi->bias = ReadAt<int32_t>(rule, 22);
  tzi->standard_bias = ReadAt<int32_t>(rule, 26);
  tzi->daylight_bias = ReadAt<int32_t>(rule, 30);
  tzi->standard_date = ReadAt<SYSTEMTIME>(rule, 34);
  tzi->daylight_date = ReadAt<SYSTEMTIME>(rule, 50);
exit:
  return function_tracer.result;
}

// Adds only relative keys; on a duplicate the earlier zone keeps the fingerprint, so a year shared
// with another zone does not change its answer.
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
  // `rule` advances by one rule per pass, inside the range ParseTzdefByteArray has already
  // checked.
  for (uint16_t i = 0; i < count; ++i, rule += kTzRuleSize) {
    CHECK_HR(ConvertTZRuleToTzi(rule, &tzi));
    CHECK_HR(TZIToHexString(tzi, true, fingerprint, std::size(fingerprint)));
    CHECK_HR(g_tables.tables->relative.TryAddKeyValuePair(fingerprint, olson_id));
  }
  STEP_SUCCEEDED(S_OK);
exit:
  return function_tracer.result;
}

// The two modes give the two table keys: exact hashes all 48 bytes as given, and relative first
// reduces the rule to a year-free recurring form.
HRESULT WinTZ::TZIToHexString(const Tzi& tzi, bool relative, WCHAR* buffer, size_t buffer_count) {
  FUNCTION_TRACER("WinTZ::TZIToHexString", Parser);
  Tzi copy = tzi;
  BYTE bytes[sizeof(Tzi)] = {};

  CHECK_ARG(buffer != nullptr);
  CHECK_ARG(buffer_count >= kHexStringLength);
  buffer[0] = 0;
  // A zero daylight month means the zone has no daylight time, so its unused daylight bias is
  // zeroed and cannot split one rule into two fingerprints.
  if (copy.daylight_date.wMonth == 0) copy.daylight_bias = 0;
  if (relative) {
    (void)ConvertAbsoluteToRelativeSystemtime(&copy.daylight_date);
    (void)ConvertAbsoluteToRelativeSystemtime(&copy.standard_date);
    // Years and transition hours are dropped so rules that differ only in these fields share one
    // relative key.
    copy.standard_year = 0;
    copy.daylight_year = 0;
    copy.standard_date.wHour = 0;
    copy.daylight_date.wHour = 0;
    // Week 4 and week 5, the last week of the month, are treated as one, so a rule read as March
    // 22 (week 4) still matches a recurring "last week of March".
    if (copy.standard_date.wDay == 4) copy.standard_date.wDay = 5;
    if (copy.daylight_date.wDay == 4) copy.daylight_date.wDay = 5;
  }
  // Copied into a byte array so that each of the 48 bytes becomes two hex digits, giving 96
  // characters plus the terminator.
  memcpy(bytes, &copy, sizeof(bytes));
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    CHECK_HR(StringCchPrintfW(buffer + 2 * i, buffer_count - 2 * i, WIDE("%02X"), bytes[i]));
  }
exit:
  return function_tracer.result;
}

// Used only to describe an unmatched rule in a trace line; the text is limited to 512 characters
// and fails rather than being cut short.
HRESULT WinTZ::GetTZIDescriptiveString(const Tzi& tzi, WCHAR** text) {
  FUNCTION_TRACER("WinTZ::GetTZIDescriptiveString", Parser);
  ScopedCoMem<WCHAR> standard;
  ScopedCoMem<WCHAR> daylight;

  if (text != nullptr) *text = nullptr;
  CHECK_ARG(text != nullptr);
  CHECK_HR(SYSTEMTIMEToString(tzi.standard_date, standard.Receive()));
  CHECK_HR(SYSTEMTIMEToString(tzi.daylight_date, daylight.Receive()));
  CHECK_HR(FormatNew(text, 512,
                     WIDE("bias/standard bias/daylight bias (%d/%d/%d).  Standard/daylight year ")
                         WIDE("(%d/%d).  Standard/daylight time: (%s/%s)."),
                     tzi.bias, tzi.standard_bias, tzi.daylight_bias, tzi.standard_year,
                     tzi.daylight_year, standard.Get(), daylight.Get()));
exit:
  return function_tracer.result;
}

// The zone table is kept, since it comes from the fixed rows; the next lookup reloads the
// fingerprint tables from the registry.
void WinTZ::ResetTablesForTesting() {
  std::lock_guard<std::mutex> hold(g_lock);
  delete g_tables.tables;
  g_tables.tables = nullptr;
  g_loaded.store(false, std::memory_order_release);
}

// Turns a dated transition into the recurring form: year 0, with wDay holding the week of the
// month; a date already in recurring form is left as it is.
HRESULT ConvertAbsoluteToRelativeSystemtime(SYSTEMTIME* time) {
  FUNCTION_TRACER("ConvertAbsoluteToRelativeSystemtime", Parser);
  FILETIME file_time{};
  SYSTEMTIME filled{};

  CHECK_ARG(time != nullptr);
  if (time->wYear == 0) goto exit;  // already recurring
  // Passing through FILETIME and back fills in the correct day of the week for the given date; on
  // failure the date is left unchanged.
  CHECK_WIN32(SystemTimeToFileTime(time, &file_time));
  CHECK_WIN32(FileTimeToSystemTime(&file_time, &filled));
  *time = filled;
  time->wYear = 0;
  // Day of month to week number: days 1 to 7 give 1, 8 to 14 give 2, and 29 to 31 give 5.
  time->wDay = static_cast<WORD>((time->wDay - 1) / 7 + 1);
exit:
  return function_tracer.result;
}

HRESULT SYSTEMTIMEToString(const SYSTEMTIME& time, WCHAR** text) {
  FUNCTION_TRACER("SYSTEMTIMEToString", Parser);

  if (text != nullptr) *text = nullptr;
  CHECK_ARG(text != nullptr);
  // The fields are WORDs, so each is promoted to int for its %d; the longest result stays well
  // inside 64 characters.
  CHECK_HR(FormatNew(text, 64, WIDE("%04d-%02d-%02dT%02d:%02d:%02d.%03d DayOfWeek(%02d)"),
                     time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
                     time.wMilliseconds, time.wDayOfWeek));
exit:
  return function_tracer.result;
}
