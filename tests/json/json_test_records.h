// Records for the JSON mapping tests: one of every property kind, with their tables.
#pragma once

#include <cstdint>

#include "json/json_parser.h"

// Scalar kinds 1 to 4. ParseAll insists on "text", as key-file records insist on their
// members.
struct ScalarRecord {
  WCHAR* text = nullptr;
  bool flag = false;
  int32_t number = 0;
  uint32_t count = 0;

  [[nodiscard]] HRESULT ParseAll() const { return text != nullptr ? S_OK : E_FAIL; }
};

// A child record held as an object member, or as an element of an object array.
struct ChildRecord {
  WCHAR* name = nullptr;
  int32_t size = 0;
};

// One string: the entry of a string array, or a child held as a string member.
struct StringRecord {
  WCHAR* value = nullptr;
};

// The entry of a map of strings: its key and its string.
struct StringMapEntry {
  WCHAR* key = nullptr;
  WCHAR* value = nullptr;
};

// The entry of a map of objects: its key and the object's members.
struct ObjectMapEntry {
  WCHAR* key = nullptr;
  WCHAR* name = nullptr;
  int32_t size = 0;
};

// Every kind that holds child records, plus one scalar.
struct ParentRecord {
  WCHAR* title = nullptr;
  ChildRecord* child = nullptr;   // kObjectProperty "child"
  StringRecord* label = nullptr;  // kStringObjectProperty "label"
  PointerArray children;          // kObjectArrayProperty "children" of ChildRecord
  PointerArray tags;              // kStringArrayProperty "tags" of StringRecord
  PointerArray objects;           // kObjectMapProperty "objects" of ObjectMapEntry
  PointerArray strings;           // kStringMapProperty "strings" of StringMapEntry

  [[nodiscard]] HRESULT ParseAll() const { return S_OK; }
};

// A root row with a name: the record's members sit inside the member "data".
struct WrappedRecord {
  WCHAR* text = nullptr;

  [[nodiscard]] HRESULT ParseAll() const { return S_OK; }
};

// A 64-bit number of seconds beside a 32-bit number, side by side in memory, so that a
// 64-bit row read or written through a 32-bit field would show in the other field.
struct TimeRecord {
  int64_t seconds = 0;
  int32_t small = 0;

  [[nodiscard]] HRESULT ParseAll() const { return S_OK; }
};

// Live records of the types above, for tests that check that nothing leaks or dangles.
extern int g_live_test_records;

#define TOVREL_DECLARE_TEST_TABLE(T)                                          \
  template <>                                                                 \
  const JsonValueParsingData* JsonParsingMappingTable<T>::GetPropertyTable(); \
  template <>                                                                 \
  HRESULT JsonParsingMappingTable<T>::CreateInstanceForParsing(void** place); \
  template <>                                                                 \
  HRESULT JsonParsingMappingTable<T>::DeleteParsedObject(void** place);       \
  template <>                                                                 \
  inline const char* JsonParsingMappingTable<T>::TypeName() {                 \
    return "struct " #T;                                                      \
  }

TOVREL_DECLARE_TEST_TABLE(ScalarRecord);
TOVREL_DECLARE_TEST_TABLE(ChildRecord);
TOVREL_DECLARE_TEST_TABLE(StringRecord);
TOVREL_DECLARE_TEST_TABLE(StringMapEntry);
TOVREL_DECLARE_TEST_TABLE(ObjectMapEntry);
TOVREL_DECLARE_TEST_TABLE(ParentRecord);
TOVREL_DECLARE_TEST_TABLE(WrappedRecord);
TOVREL_DECLARE_TEST_TABLE(TimeRecord);
#undef TOVREL_DECLARE_TEST_TABLE
