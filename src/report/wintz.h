// Names the computer's time zone by its Olson (IANA) identifier, for the configuration
// report.
//
// The platform describes a zone by a key name ("Pacific Standard Time"), a display text and a
// rule record. The key name is looked up first in a fixed table of 105 zones. When that fails
// (a translated name, or a zone the table does not list) the zone's rule is matched, as a
// hexadecimal fingerprint, against the rules of all zones of the table as the registry's
// Time Zones key has them, year-by-year rules included. The registry is read only then, and
// once per process.
//
// All texts handed out are task-memory wide strings that the caller frees with CoTaskMemFree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "core/byte_buffer.h"

class WinTZ {
 public:
  // A zone's rule. Its 48 bytes, in memory order, make up the fingerprint text, so the layout
  // is fixed: no padding, little-endian.
  struct Tzi {
    int32_t bias;
    int32_t standard_bias;
    int32_t daylight_bias;
    uint16_t standard_year;
    SYSTEMTIME standard_date;
    uint16_t daylight_year;
    SYSTEMTIME daylight_date;
  };

  // Length of a fingerprint: two hexadecimal digits per byte of a Tzi, and a terminator.
  static constexpr size_t kHexStringLength = 2 * sizeof(Tzi) + 1;
  // Size of one rule of a time-zone definition (TZDefinition) byte array.
  static constexpr uint32_t kTzRuleSize = 66;

  // The Olson identifier of the current zone: S_OK with it in `*olson_id`; S_FALSE, `*olson_id`
  // null, when the zone cannot be identified; HRESULT_FROM_WIN32 of the last error (E_FAIL when
  // none) when the current zone cannot be read; the errors of the lookups.
  [[nodiscard]] static HRESULT TryGetCurrentOlsonId(WCHAR** olson_id);

  // The zone table's Olson identifier for a zone key name, compared without regard to case:
  // S_OK with a copy, or S_FALSE (after an error line naming the key) with null.
  // E_INVALIDARG for a null argument, E_OUTOFMEMORY.
  [[nodiscard]] static HRESULT TryGetOlsonID(const WCHAR* windows_name, WCHAR** olson_id);

  // The Olson identifier whose registry rule has the same fingerprint as `tzi`, first in
  // exact form, then in relative form: S_OK with a copy, or S_FALSE (after a warning line
  // describing the rule) with null. Loads the tables first; their errors are returned.
  [[nodiscard]] static HRESULT TryGetOlsonIDFromTzi(const Tzi& tzi, WCHAR** olson_id);

  // The rule of the platform's current settings: biases and dates copied, each year taken
  // from its date. E_INVALIDARG for a null argument.
  [[nodiscard]] static HRESULT ConvertSystemTziToTzi(const TIME_ZONE_INFORMATION* info, Tzi* tzi);

  // Fills the fingerprint and display tables from the registry, once per process, under the
  // tables' lock. A zone missing from the registry or unreadable is skipped with a trace
  // line. Returns S_OK, or the failure of adding to a table, after which the next call starts
  // again.
  [[nodiscard]] static HRESULT LoadTables();

  // The registry's description of the zone `key_name`: its display text (task memory), its
  // rule (years 0) and its TZDefinition bytes (new[], freed by the caller with delete[]),
  // built from the "Dynamic DST" records when there are some, else from "TZI" alone. Returns
  // S_OK; S_FALSE when the zone has no key; E_FAIL for a display text of 256 characters or
  // more, Dynamic DST values of the wrong type or size, or a LastEntry below FirstEntry;
  // HRESULT_FROM_WIN32 of other registry errors. Nothing is handed out on failure.
  [[nodiscard]] static HRESULT TryGetTZI(const WCHAR* key_name, WCHAR** display, Tzi* tzi,
                                         BYTE** tzdef, uint32_t* tzdef_size);

  // A TZDefinition byte array for `key_name` with one rule per 44-byte record of `records`
  // (`size` bytes in all), the first for year `first_year` (0 for a zone without year-by-year
  // rules). `*bytes` (new[], freed by the caller with delete[]) and `*bytes_size` are
  // cleared first. E_INVALIDARG for a null argument; the writer's errors.
  [[nodiscard]] static HRESULT ConvertRegTZIArrayToTZDefinitionByteArray(
      const REG_TZI_FORMAT* records, uint32_t size, uint16_t first_year, const WCHAR* key_name,
      BYTE** bytes, uint32_t* bytes_size);

  // Starts `buffer` afresh with the TZDefinition header for `key_name` and `rule_count`
  // rules, with room reserved for the rules. E_INVALIDARG for a null argument or a negative
  // count; a count of 0 is traced as a warning and written.
  [[nodiscard]] static HRESULT InitializeTZDef(const WCHAR* key_name, int32_t rule_count,
                                               ByteBufferWriter* buffer);

  // Reads a TZDefinition byte array: the key name (a task-memory copy, cut at its length or
  // at a NUL), the rule count and a pointer into `bytes` at the first rule. E_UNEXPECTED when
  // the bytes are shorter than their header, their name or their rules announce;
  // E_INVALIDARG for a null argument.
  [[nodiscard]] static HRESULT ParseTzdefByteArray(const BYTE* bytes, uint32_t size,
                                                   WCHAR** key_name, uint16_t* rule_count,
                                                   const BYTE** first_rule);

  // The rule of one 66-byte TZDefinition rule, years 0. E_INVALIDARG for a null argument.
  [[nodiscard]] static HRESULT ConvertTZRuleToTzi(const BYTE* rule, Tzi* tzi);

  // Adds the relative fingerprint of every rule of the TZDefinition bytes to the relative
  // table for `olson_id`; a fingerprint already there keeps its first identifier.
  // E_INVALIDARG for an empty identifier or null bytes; the parser's and the table's errors.
  [[nodiscard]] static HRESULT AddDynamicDstInfoToTziTable(const WCHAR* olson_id, const BYTE* bytes,
                                                           uint32_t size);

  // The fingerprint of `tzi`: its 48 bytes as upper-case hexadecimal digits into `buffer`
  // of `buffer_count` (at least kHexStringLength) characters. A zone without daylight saving
  // has its daylight bias counted as 0. The relative form also drops what differs between
  // equal rules stated differently: the years, the hours, absolute against recurring dates,
  // and the fourth against the last week. E_INVALIDARG for a null or short buffer.
  [[nodiscard]] static HRESULT TZIToHexString(const Tzi& tzi, bool relative, WCHAR* buffer,
                                              size_t buffer_count);

  // A text describing `tzi` for trace lines.
  [[nodiscard]] static HRESULT GetTZIDescriptiveString(const Tzi& tzi, WCHAR** text);

  // Empties the fingerprint and display tables so that the next lookup loads them again.
  static void ResetTablesForTesting();
};

// Turns an absolute date (year set) into the recurring form: year 0, the day of the week
// filled in, the day becoming the week of the month. A date already recurring (year 0) is
// left alone. HRESULT_FROM_WIN32 of the conversion's error for an invalid date; E_INVALIDARG
// for null.
[[nodiscard]] HRESULT ConvertAbsoluteToRelativeSystemtime(SYSTEMTIME* time);

// "2026-03-08T02:00:00.000 DayOfWeek(00)" for trace lines.
[[nodiscard]] HRESULT SYSTEMTIMEToString(const SYSTEMTIME& time, WCHAR** text);
