#include "utilities/json_test_records.h"

#include <cstddef>
#include <iterator>
#include <new>

#include "utilities/core/function_tracer.h"

TRACE_SOURCE_FILE("tests\\json_test_records")

int g_live_test_records = 0;

namespace {

template <typename T>
HRESULT CreateRecord(void** place) {
  if (place == nullptr) return E_INVALIDARG;
  *place = new (std::nothrow) T();
  if (*place == nullptr) return E_OUTOFMEMORY;
  ++g_live_test_records;
  return S_OK;
}

// Frees the record in `*place` after `free_fields` has freed what it owns.
template <typename T, typename FreeFields>
HRESULT DeleteRecord(void** place, FreeFields free_fields) {
  if (place == nullptr) return E_INVALIDARG;
  T* record = static_cast<T*>(*place);
  *place = nullptr;
  if (record != nullptr) {
    free_fields(record);
    delete record;
    --g_live_test_records;
  }
  return S_OK;
}

template <typename T>
constexpr JsonValueParsingDataGetter kTableOf = &JsonParsingMappingTable<T>::GetPropertyTable;
template <typename T>
constexpr JsonCreateFunction kCreateOf = &JsonParsingMappingTable<T>::CreateInstanceForParsing;
template <typename T>
constexpr JsonDeleteFunction kDeleteOf = &JsonParsingMappingTable<T>::DeleteParsedObject;

}  // namespace

// ---- ScalarRecord ---------------------------------------------------------------------------

template <>
const JsonValueParsingData* JsonParsingMappingTable<ScalarRecord>::GetPropertyTable() {
  static constexpr JsonPropertyMapping kRows[] = {
      {kStringProperty, "text", nullptr, nullptr, nullptr, offsetof(ScalarRecord, text)},
      {kBooleanProperty, "flag", nullptr, nullptr, nullptr, offsetof(ScalarRecord, flag)},
      {kIntegerProperty, "number", nullptr, nullptr, nullptr, offsetof(ScalarRecord, number)},
      {kUInt32Property, "count", nullptr, nullptr, nullptr, offsetof(ScalarRecord, count)},
  };
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}
template <>
HRESULT JsonParsingMappingTable<ScalarRecord>::CreateInstanceForParsing(void** place) {
  return CreateRecord<ScalarRecord>(place);
}
template <>
HRESULT JsonParsingMappingTable<ScalarRecord>::DeleteParsedObject(void** place) {
  return DeleteRecord<ScalarRecord>(place, [](ScalarRecord* r) { CoTaskMemFree(r->text); });
}

// ---- ChildRecord ----------------------------------------------------------------------------

template <>
const JsonValueParsingData* JsonParsingMappingTable<ChildRecord>::GetPropertyTable() {
  static constexpr JsonPropertyMapping kRows[] = {
      {kStringProperty, "name", nullptr, nullptr, nullptr, offsetof(ChildRecord, name)},
      {kIntegerProperty, "size", nullptr, nullptr, nullptr, offsetof(ChildRecord, size)},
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
  static constexpr JsonPropertyMapping kRows[] = {
      {kStringValue, nullptr, nullptr, nullptr, nullptr, offsetof(StringRecord, value)},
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
  static constexpr JsonPropertyMapping kRows[] = {
      {kMapKey, nullptr, nullptr, nullptr, nullptr, offsetof(StringMapEntry, key)},
      {kStringValue, nullptr, nullptr, nullptr, nullptr, offsetof(StringMapEntry, value)},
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
  static constexpr JsonPropertyMapping kRows[] = {
      {kMapKey, nullptr, nullptr, nullptr, nullptr, offsetof(ObjectMapEntry, key)},
      {kStringProperty, "name", nullptr, nullptr, nullptr, offsetof(ObjectMapEntry, name)},
      {kIntegerProperty, "size", nullptr, nullptr, nullptr, offsetof(ObjectMapEntry, size)},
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
  static constexpr JsonPropertyMapping kRows[] = {
      {kStringProperty, "title", nullptr, nullptr, nullptr, offsetof(ParentRecord, title)},
      {kObjectProperty, "child", kTableOf<ChildRecord>, kCreateOf<ChildRecord>,
       kDeleteOf<ChildRecord>, offsetof(ParentRecord, child)},
      {kStringObjectProperty, "label", kTableOf<StringRecord>, kCreateOf<StringRecord>,
       kDeleteOf<StringRecord>, offsetof(ParentRecord, label)},
      {kObjectArrayProperty, "children", kTableOf<ChildRecord>, kCreateOf<ChildRecord>,
       kDeleteOf<ChildRecord>, offsetof(ParentRecord, children)},
      {kStringArrayProperty, "tags", kTableOf<StringRecord>, kCreateOf<StringRecord>,
       kDeleteOf<StringRecord>, offsetof(ParentRecord, tags)},
      {kObjectMapProperty, "objects", kTableOf<ObjectMapEntry>, kCreateOf<ObjectMapEntry>,
       kDeleteOf<ObjectMapEntry>, offsetof(ParentRecord, objects)},
      {kStringMapProperty, "strings", kTableOf<StringMapEntry>, kCreateOf<StringMapEntry>,
       kDeleteOf<StringMapEntry>, offsetof(ParentRecord, strings)},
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
  return DeleteRecord<ParentRecord>(place, [](ParentRecord* r) {
    CoTaskMemFree(r->title);
    (void)JsonParsingMappingTable<ChildRecord>::Delete(&r->child);
    (void)JsonParsingMappingTable<StringRecord>::Delete(&r->label);
    r->children.FreeEntries(kDeleteOf<ChildRecord>);
    r->tags.FreeEntries(kDeleteOf<StringRecord>);
    r->objects.FreeEntries(kDeleteOf<ObjectMapEntry>);
    r->strings.FreeEntries(kDeleteOf<StringMapEntry>);
  });
}

// ---- WrappedRecord --------------------------------------------------------------------------

namespace {

const JsonValueParsingData* WrappedInnerTable() {
  static constexpr JsonPropertyMapping kRows[] = {
      {kStringProperty, "text", nullptr, nullptr, nullptr, offsetof(WrappedRecord, text)},
  };
  static constexpr JsonValueParsingData kTable = {kRows, std::size(kRows)};
  return &kTable;
}

}  // namespace

// Its property table is one more root row, named "data", over the real members.
template <>
const JsonValueParsingData* JsonParsingMappingTable<WrappedRecord>::GetPropertyTable() {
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
  return DeleteRecord<WrappedRecord>(place, [](WrappedRecord* r) { CoTaskMemFree(r->text); });
}
