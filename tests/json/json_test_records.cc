/*
 * Defines the parsing mapping tables and the create and delete hooks for the record types used by
 * the JSON parser tests. Each GetPropertyTable specialization returns a function-local static
 * table of rows that tie a property kind and JSON name to a record member, with child rows also
 * naming the nested record type. CreateInstanceForParsing allocates a value-initialized record
 * through CreateRecord, and DeleteParsedObject frees the strings and children the record owns
 * before DeleteRecord deletes it. g_live_test_records rises with each successful create and falls
 * with each delete of a non-null record, so it tracks how many records are still alive.
 */
#include "json/json_test_records.h"

#include <cstddef>
#include <iterator>
#include <new>

#include "core/function_tracer.h"

TRACE_SOURCE_FILE("tests\\json_test_records")

int g_live_test_records = 0;

namespace {

template <typename T>
HRESULT CreateRecord(void** place) {
  // A null out-pointer is rejected before anything is allocated, leaving the counter unchanged.
  if (place == nullptr) return E_INVALIDARG;
  *place = new (std::nothrow) T();
  // new (std::nothrow) yields null instead of throwing, so an allocation failure becomes
  // E_OUTOFMEMORY; T() value-initializes the record, zeroing members a default constructor leaves
  // untouched.
  if (*place == nullptr) return E_OUTOFMEMORY;
  // Counted only after a successful allocation, so a failed create never skews the live count.
  ++g_live_test_records;
  return S_OK;
}

// Frees the record in `*place` after `free_fields` has freed what it owns.
template <typename T, typename FreeFields>
HRESULT DeleteRecord(void** place, FreeFields free_fields) {
  // A null out-pointer is an error, but a null record inside it is not: that case returns S_OK
  // below without touching the counter.
  if (place == nullptr) return E_INVALIDARG;
  // The caller's pointer is cleared before freeing, so it never refers to a deleted record, and a
  // repeated delete finds null and does nothing.
  T* record = static_cast<T*>(*place);
  *place = nullptr;
  if (record != nullptr) {
    // Fields go first because the record must still exist for free_fields to reach its members.
    free_fields(record);
    delete record;
    --g_live_test_records;
  }
  return S_OK;
}

// Function pointers to each type's specialized hooks, usable as constant table entries and as
// FreeEntries callbacks.
template <typename T>
constexpr JsonCreateFunction kCreateOf = &JsonParsingMappingTable<T>::CreateInstanceForParsing;
template <typename T>
constexpr JsonDeleteFunction kDeleteOf = &JsonParsingMappingTable<T>::DeleteParsedObject;

}  // namespace

// ---- ScalarRecord ---------------------------------------------------------------------------

template <>
const JsonValueParsingData* JsonParsingMappingTable<ScalarRecord>::GetPropertyTable() {
  // Function-local static constexpr rows give the table a fixed address, so the returned pointer
  // stays valid for the life of the program and every call returns the same table.
  static constexpr JsonPropertyMapping kRows[] = {
      JSON_PROPERTY(kStringProperty, "text", ScalarRecord, text),
      JSON_PROPERTY(kBooleanProperty, "flag", ScalarRecord, flag),
      JSON_PROPERTY(kIntegerProperty, "number", ScalarRecord, number),
      JSON_PROPERTY(kUInt32Property, "count", ScalarRecord, count),
  };
  // std::size keeps the row count in step when rows are added or removed.
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}
template <>
HRESULT JsonParsingMappingTable<ScalarRecord>::CreateInstanceForParsing(void** place) {
  return CreateRecord<ScalarRecord>(place);
}
template <>
HRESULT JsonParsingMappingTable<ScalarRecord>::DeleteParsedObject(void** place) {
  // text is released with CoTaskMemFree, so whatever fills it has to allocate with the COM task
  // allocator.
  return DeleteRecord<ScalarRecord>(place, [](ScalarRecord* r) { CoTaskMemFree(r->text); });
}

// ---- ChildRecord ----------------------------------------------------------------------------

template <>
const JsonValueParsingData* JsonParsingMappingTable<ChildRecord>::GetPropertyTable() {
  static constexpr JsonPropertyMapping kRows[] = {
      JSON_PROPERTY(kStringProperty, "name", ChildRecord, name),
      JSON_PROPERTY(kIntegerProperty, "size", ChildRecord, size),
  };
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}
template <>
HRESULT JsonParsingMappingTable<ChildRecord>::CreateInstanceForParsing(void** place) {
  return CreateRecord<ChildRecord>(place);
}
template <>
HRESULT JsonParsingMappingTable<ChildRecord>::DeleteParsedObject(void** place) {
  return DeleteRecord<ChildRecord>(place, [](ChildRecord* r) { CoTaskMemFree(r->name); });
}

// ---- StringRecord ---------------------------------------------------------------------------

template <>
const JsonValueParsingData* JsonParsingMappingTable<StringRecord>::GetPropertyTable() {
  // The single row has no JSON name and maps the value itself; ParentRecord uses this type for
  // both its label and tags rows.
  static constexpr JsonPropertyMapping kRows[] = {
      JSON_PROPERTY(kStringValue, nullptr, StringRecord, value),
  };
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}
template <>
HRESULT JsonParsingMappingTable<StringRecord>::CreateInstanceForParsing(void** place) {
  return CreateRecord<StringRecord>(place);
}
template <>
HRESULT JsonParsingMappingTable<StringRecord>::DeleteParsedObject(void** place) {
  return DeleteRecord<StringRecord>(place, [](StringRecord* r) { CoTaskMemFree(r->value); });
}

// ---- StringMapEntry -------------------------------------------------------------------------

template <>
const JsonValueParsingData* JsonParsingMappingTable<StringMapEntry>::GetPropertyTable() {
  // Neither row has a JSON name: one is the kMapKey row for key, the other the kStringValue row
  // for value; ParentRecord uses this type for its strings map.
  static constexpr JsonPropertyMapping kRows[] = {
      JSON_PROPERTY(kMapKey, nullptr, StringMapEntry, key),
      JSON_PROPERTY(kStringValue, nullptr, StringMapEntry, value),
  };
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}
template <>
HRESULT JsonParsingMappingTable<StringMapEntry>::CreateInstanceForParsing(void** place) {
  return CreateRecord<StringMapEntry>(place);
}
template <>
HRESULT JsonParsingMappingTable<StringMapEntry>::DeleteParsedObject(void** place) {
  return DeleteRecord<StringMapEntry>(place, [](StringMapEntry* r) {
    CoTaskMemFree(r->key);
    CoTaskMemFree(r->value);
  });
}

// ---- ObjectMapEntry -------------------------------------------------------------------------

template <>
const JsonValueParsingData* JsonParsingMappingTable<ObjectMapEntry>::GetPropertyTable() {
  // An unnamed kMapKey row sits beside named rows, so an entry of the objects map holds its key
  // together with the name and size members.
  static constexpr JsonPropertyMapping kRows[] = {
      JSON_PROPERTY(kMapKey, nullptr, ObjectMapEntry, key),
      JSON_PROPERTY(kStringProperty, "name", ObjectMapEntry, name),
      JSON_PROPERTY(kIntegerProperty, "size", ObjectMapEntry, size),
  };
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}
template <>
HRESULT JsonParsingMappingTable<ObjectMapEntry>::CreateInstanceForParsing(void** place) {
  return CreateRecord<ObjectMapEntry>(place);
}
template <>
HRESULT JsonParsingMappingTable<ObjectMapEntry>::DeleteParsedObject(void** place) {
  return DeleteRecord<ObjectMapEntry>(place, [](ObjectMapEntry* r) {
    CoTaskMemFree(r->key);
    CoTaskMemFree(r->name);
  });
}

// ---- ParentRecord ---------------------------------------------------------------------------

template <>
const JsonValueParsingData* JsonParsingMappingTable<ParentRecord>::GetPropertyTable() {
  // Each child row names the nested record type, whose own table and hooks handle that value;
  // ChildRecord and StringRecord each serve both a single-child row and an array row.
  static constexpr JsonPropertyMapping kRows[] = {
      JSON_PROPERTY(kStringProperty, "title", ParentRecord, title),
      JSON_CHILD_PROPERTY(kObjectProperty, "child", ParentRecord, child, ChildRecord),
      JSON_CHILD_PROPERTY(kStringObjectProperty, "label", ParentRecord, label, StringRecord),
      JSON_CHILD_PROPERTY(kObjectArrayProperty, "children", ParentRecord, children, ChildRecord),
      JSON_CHILD_PROPERTY(kStringArrayProperty, "tags", ParentRecord, tags, StringRecord),
      JSON_CHILD_PROPERTY(kObjectMapProperty, "objects", ParentRecord, objects, ObjectMapEntry),
      JSON_CHILD_PROPERTY(kStringMapProperty, "strings", ParentRecord, strings, StringMapEntry),
  };
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}
template <>
HRESULT JsonParsingMappingTable<ParentRecord>::CreateInstanceForParsing(void** place) {
  return CreateRecord<ParentRecord>(place);
}
template <>
HRESULT JsonParsingMappingTable<ParentRecord>::DeleteParsedObject(void** place) {
  // Every owned member is released: the title string, the single child and label through their
  // types' Delete, and each array and map through FreeEntries.
  return DeleteRecord<ParentRecord>(place, [](ParentRecord* r) {
    CoTaskMemFree(r->title);
    (void)JsonParsingMappingTable<ChildRecord>::Delete(&r->child);
    (void)JsonParsingMappingTable<StringRecord>::Delete(&r->label);
    // Each FreeEntries call is given the delete hook of the type named in that member's table row;
    // a mismatch would free entries as the wrong type.
    r->children.FreeEntries(kDeleteOf<ChildRecord>);
    r->tags.FreeEntries(kDeleteOf<StringRecord>);
    r->objects.FreeEntries(kDeleteOf<ObjectMapEntry>);
    r->strings.FreeEntries(kDeleteOf<StringMapEntry>);
  });
}

// ---- WrappedRecord --------------------------------------------------------------------------

namespace {

// Maps text for WrappedRecord; it is reached only through the data row below, not as the type's
// own table.
const JsonValueParsingData* WrappedInnerTable() {
  static constexpr JsonPropertyMapping kRows[] = {
      JSON_PROPERTY(kStringProperty, "text", WrappedRecord, text),
  };
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}

}  // namespace

// Its property table is one more root row, named "data", over the real members.
template <>
const JsonValueParsingData* JsonParsingMappingTable<WrappedRecord>::GetPropertyTable() {
  // The row passes WrappedInnerTable as a getter rather than a table, together with
  // WrappedRecord's own create and delete hooks.
  static constexpr JsonPropertyMapping kRows[] = {
      {kRootObject, "data", &WrappedInnerTable, kCreateOf<WrappedRecord>, kDeleteOf<WrappedRecord>,
       0},
  };
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}
template <>
HRESULT JsonParsingMappingTable<WrappedRecord>::CreateInstanceForParsing(void** place) {
  return CreateRecord<WrappedRecord>(place);
}
template <>
HRESULT JsonParsingMappingTable<WrappedRecord>::DeleteParsedObject(void** place) {
  // WrappedRecord owns only text, freed with the same allocator as the other strings.
  return DeleteRecord<WrappedRecord>(place, [](WrappedRecord* r) { CoTaskMemFree(r->text); });
}

// ---- TimeRecord ----------------------------------------------------------------------------

template <>
const JsonValueParsingData* JsonParsingMappingTable<TimeRecord>::GetPropertyTable() {
  // seconds uses the 64-bit integer kind while small uses the plain integer kind, so both widths
  // are mapped side by side in one record.
  static constexpr JsonPropertyMapping kRows[] = {
      JSON_PROPERTY(kInteger64Property, "seconds", TimeRecord, seconds),
      JSON_PROPERTY(kIntegerProperty, "small", TimeRecord, small),
  };
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}
template <>
HRESULT JsonParsingMappingTable<TimeRecord>::CreateInstanceForParsing(void** place) {
  return CreateRecord<TimeRecord>(place);
}
template <>
HRESULT JsonParsingMappingTable<TimeRecord>::DeleteParsedObject(void** place) {
  // TimeRecord owns no heap memory, so the field step is empty and only the record itself is
  // deleted.
  return DeleteRecord<TimeRecord>(place, [](TimeRecord*) {});
}
