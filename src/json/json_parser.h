// JSON object mapping: records described by constant tables, filled from JSON and written as
// JSON by one generic engine, over JsonCpp and COM streams.
//
// Each record type T is a plain structure. JsonParsingMappingTable<T> names its property
// table (one row per JSON member: kind, member name, field offset, and for child records the
// child type's table and its create and delete functions) and its root table (one
// kRootObject row that points at the property table). The engine walks a table in either
// direction; the root entry points go from a stream of UTF-8 JSON text to a record and back.
//
// Ownership: wide strings stored by the engine are task memory (CoTaskMemAlloc) and belong to
// the record; child records attached by the engine belong to their parent, whose delete
// function frees them. The setters do not free what a field held before, so a record to be
// filled starts with empty fields.
#pragma once

#include <json/json.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/ref_counted.h"
#include "core/stream_helpers.h"
#include "core/string_utils.h"
#include "platform/platform.h"

// ---- Tables -----------------------------------------------------------------------------

// The kind of a table row: what the field at the row's offset holds and which JSON form it
// maps to.
enum JsonPropertyKind : uint32_t {
  kRootObject = 0,            // the record itself (no field)
  kStringProperty = 1,        // WCHAR* member holding a string
  kBooleanProperty = 2,       // bool member holding true or false
  kIntegerProperty = 3,       // int32_t member holding a number
  kUInt32Property = 4,        // uint32_t member holding a number
  kStringValue = 5,           // WCHAR* the current value itself, a string (child tables)
  kStringObjectProperty = 6,  // child record* from a member holding a string
  kObjectProperty = 7,        // child record* from a member holding an object
  kObjectArrayProperty = 8,   // PointerArray of child records from an array of objects
  kStringArrayProperty = 9,   // PointerArray of child records from an array of strings
  kObjectMapProperty = 10,    // PointerArray of keyed child records from an object of objects
  kStringMapProperty = 11,    // PointerArray of keyed child records from an object of strings
  kMapKey = 12,               // WCHAR* the member name of a map entry (first row of its table)
  // int64_t member holding a number. Times in seconds since 1970 (the JWT's "exp" and "iat")
  // need all 64 bits: written through kIntegerProperty they would be cut to their low 32 bits
  // and go wrong from 2038-01-19 03:14:08 UTC on. The text is the same for every earlier time.
  kInteger64Property = 13,
};

struct PointerArray;

// The field type that a row of each kind reads and writes. Tables are written with
// JSON_PROPERTY and JSON_CHILD_PROPERTY below, which check the field against its kind, so a row
// whose kind does not fit its field does not compile (a 64-bit time under kIntegerProperty, a
// string under kBooleanProperty...).
template <typename Field, typename Child = void>
constexpr bool JsonFieldFits(JsonPropertyKind kind) {
  switch (kind) {
    case kStringProperty:
    case kStringValue:
    case kMapKey:
      // The engine stores WCHAR*; a record may declare the field const WCHAR* when it points to
      // constants that it never frees (the JWT header).
      return std::is_same_v<Field, WCHAR*> || std::is_same_v<Field, const WCHAR*>;
    case kBooleanProperty:
      return std::is_same_v<Field, bool>;
    case kIntegerProperty:
      return std::is_same_v<Field, int32_t>;
    case kUInt32Property:
      return std::is_same_v<Field, uint32_t>;
    case kInteger64Property:
      return std::is_same_v<Field, int64_t>;
    case kStringObjectProperty:
    case kObjectProperty:
      return !std::is_void_v<Child> && std::is_same_v<Field, Child*>;
    case kObjectArrayProperty:
    case kStringArrayProperty:
    case kObjectMapProperty:
    case kStringMapProperty:
      return !std::is_void_v<Child> && std::is_same_v<Field, PointerArray>;
    case kRootObject:
      return false;  // a root row has no field: JsonParsingMappingTable<T>::GetRootTable
  }
  return false;
}

struct JsonValueParsingData;

// Returns a child type's property table. Tables refer to each other only through these.
using JsonValueParsingDataGetter = const JsonValueParsingData* (*)();
// Creates a record of the child type into `*place`; E_INVALIDARG for a null place,
// E_OUTOFMEMORY.
using JsonCreateFunction = HRESULT (*)(void** place);
// Frees the record in `*place` and all it owns, and nulls the place; a place holding null is
// accepted, a null place is E_INVALIDARG.
using JsonDeleteFunction = HRESULT (*)(void** place);

// One row of a table.
struct JsonPropertyMapping {
  JsonPropertyKind kind;
  // The JSON member name; empty or null for a root row whose members sit at the top of the
  // value, unused by kStringValue and kMapKey rows.
  const char* name;
  // Set for kinds 0 and 6 to 11, null otherwise.
  JsonValueParsingDataGetter get_parsing_data;
  JsonCreateFunction create;
  JsonDeleteFunction destroy;
  // Byte offset of the field within the record (0 for root rows).
  uint64_t offset;
};

// A table: its rows, processed in order.
struct JsonValueParsingData {
  const JsonPropertyMapping* properties;
  uint64_t count;
};

// The offset of a field whose type fits the row's kind; anything else stops the build.
template <JsonPropertyKind kKind, typename Field, typename Child = void>
consteval uint64_t JsonCheckedOffset(size_t offset) {
  static_assert(JsonFieldFits<Field, Child>(kKind), "the field's type does not fit the row's kind");
  return offset;
}

// A row for a scalar or string field: JSON_PROPERTY(kIntegerProperty, "size", Foo, size).
#define JSON_PROPERTY(kind, name, Record, field)                                  \
  JsonPropertyMapping {                                                           \
    kind, name, nullptr, nullptr, nullptr,                                        \
        JsonCheckedOffset<kind, decltype(Record::field)>(offsetof(Record, field)) \
  }
// A row for a field that holds child records of type Child (kinds 6 to 11), with Child's
// table and its creation and deletion hooks.
#define JSON_CHILD_PROPERTY(kind, name, Record, field, Child)                            \
  JsonPropertyMapping {                                                                  \
    kind, name, &JsonParsingMappingTable<Child>::GetPropertyTable,                       \
        &JsonParsingMappingTable<Child>::CreateInstanceForParsing,                       \
        &JsonParsingMappingTable<Child>::DeleteParsedObject,                             \
        JsonCheckedOffset<kind, decltype(Record::field), Child>(offsetof(Record, field)) \
  }

// The field type of array and map rows: a growable array of owned record pointers. The
// record that embeds it owns the entries and frees them with the row's delete function
// (FreeEntries does both steps). Entries may be null.
struct PointerArray {
  static constexpr uint64_t kGrowth = 32;

  void** items = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;

  // Appends `item`, growing by 32 entries when full. E_OUTOFMEMORY leaves the array as it
  // was.
  [[nodiscard]] HRESULT Append(void* item);
  // Frees every entry with `destroy` (when given), then the array itself, and empties it.
  void FreeEntries(JsonDeleteFunction destroy);
};

// ---- Reader and writer on streams -------------------------------------------------------

// JsonCpp marks its classic Reader as superseded; it is the parser whose strict mode this
// component is written against, so the warning is silenced here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Reads the whole content of a stream as one UTF-8 JSON document (strict: no comments, the
// top-level value an object or an array).
class JsonReader final : public RefCountedObject {
 public:
  // Makes a reader on `stream` with one reference for the caller; the reader holds a
  // reference on the stream. `*reader` is nulled first. Returns E_INVALIDARG for a null
  // argument, E_OUTOFMEMORY.
  [[nodiscard]] static HRESULT CreateInstance(IStream* stream, JsonReader** reader);

  // Parses the whole stream into `*value`, which must be given and null. The stream must be
  // at its start (JsonParser::ParseObjectFromJson rewinds it): as many bytes as the stream
  // holds are read from the current position, so a stream positioned further on comes up
  // short and fails with E_UNEXPECTED. An empty stream succeeds and leaves the value null.
  // Returns E_INVALIDARG, E_OUTOFMEMORY (also for 4 GiB or more), E_UNEXPECTED for a short
  // read, the stream's own failure, or E_FAIL when the text is not valid JSON (after tracing
  // the parser's messages). A failed parse may leave a partial value in `*value`.
  [[nodiscard]] HRESULT ParseAll(Json::Value* value);

 private:
  JsonReader() = default;
  ~JsonReader() override = default;

  std::unique_ptr<Json::Reader> reader_;
  ComPtr<IStream> stream_;
};

#pragma GCC diagnostic pop

// Writes JSON values as styled text (three-space indentation, " : " between name and value,
// members in byte order of their names, a line feed after the closing bracket) into a stream.
class JsonWriter final : public RefCountedObject {
 public:
  // Makes a writer on `stream` with one reference for the caller; the writer holds a
  // reference on the stream. `*writer` is nulled first. Returns E_INVALIDARG for a null
  // argument, E_OUTOFMEMORY.
  [[nodiscard]] static HRESULT CreateInstance(IStream* stream, JsonWriter** writer);

  // Writes `value` at the stream's current position in one piece. Returns E_INVALIDARG for an
  // empty value (null, or an object or array without elements; nothing is written), the
  // stream's own failure, or HRESULT_FROM_WIN32(ERROR_INVALID_STATE) for a short write.
  [[nodiscard]] HRESULT WriteAll(const Json::Value& value);

 private:
  JsonWriter() = default;
  ~JsonWriter() override = default;

  std::unique_ptr<Json::Writer> writer_;
  ComPtr<IStream> stream_;
};

class JsonUtils {
 public:
  // JsonReader::CreateInstance under its own name: nulls `*reader`; E_INVALIDARG for a null
  // argument, E_OUTOFMEMORY.
  [[nodiscard]] static HRESULT CreateJsonReaderOnStream(IStream* stream, JsonReader** reader);
};

// ---- The engine -------------------------------------------------------------------------

// Field accessors, object life cycle and the two table walks. Every function returns
// E_INVALIDARG for a null pointer argument and for a row whose kind the operation does not
// take.
class JsonParserUtils {
 public:
  // String kinds (1, 5, 12): stores a task-memory wide copy of the UTF-8 `text`.
  [[nodiscard]] static HRESULT SetStringProperty(const char* text, const JsonPropertyMapping* row,
                                                 void* record);
  // String kinds: S_FALSE with a null `*text` for a null field, else a task-memory UTF-8 copy
  // that the caller frees with CoTaskMemFree.
  [[nodiscard]] static HRESULT TryGetStringProperty(const void* record,
                                                    const JsonPropertyMapping* row, char** text);
  [[nodiscard]] static HRESULT SetBooleanProperty(bool value, const JsonPropertyMapping* row,
                                                  void* record);
  [[nodiscard]] static HRESULT GetBooleanProperty(const void* record,
                                                  const JsonPropertyMapping* row, bool* value);
  [[nodiscard]] static HRESULT SetIntegerProperty(int32_t value, const JsonPropertyMapping* row,
                                                  void* record);
  [[nodiscard]] static HRESULT GetIntegerProperty(const void* record,
                                                  const JsonPropertyMapping* row, int32_t* value);
  [[nodiscard]] static HRESULT SetUInt32Property(uint32_t value, const JsonPropertyMapping* row,
                                                 void* record);
  [[nodiscard]] static HRESULT GetUInt32Property(const void* record, const JsonPropertyMapping* row,
                                                 uint32_t* value);
  [[nodiscard]] static HRESULT SetInteger64Property(int64_t value, const JsonPropertyMapping* row,
                                                    void* record);
  [[nodiscard]] static HRESULT GetInteger64Property(const void* record,
                                                    const JsonPropertyMapping* row, int64_t* value);
  // Object kinds (6, 7): the child pointer, which may be null.
  [[nodiscard]] static HRESULT SetObjectProperty(void* child, const JsonPropertyMapping* row,
                                                 void* record);
  [[nodiscard]] static HRESULT GetObjectProperty(const void* record, const JsonPropertyMapping* row,
                                                 void** child);
  // Array and map kinds (8 to 11): appends to, or gives the address of, the embedded
  // PointerArray. E_OUTOFMEMORY when the array cannot grow.
  [[nodiscard]] static HRESULT AddToArrayProperty(void* child, const JsonPropertyMapping* row,
                                                  void* record);
  [[nodiscard]] static HRESULT GetArrayProperty(const void* record, const JsonPropertyMapping* row,
                                                const PointerArray** array);

  // Creates a record with the row's create function (kinds 0, 6 to 11).
  // HRESULT_FROM_WIN32(ERROR_INVALID_STATE) when the row lacks its create or delete function.
  [[nodiscard]] static HRESULT CreateParsedObject(const JsonPropertyMapping* row, void** place);
  // Frees the record in `*place` with the row's delete function, when it has one, and always
  // leaves the place null.
  static void DeleteParsedObject(const JsonPropertyMapping* row, void** place);
  // The row's child table for kinds 0 and 6 to 11, null (with S_OK) for the others.
  [[nodiscard]] static HRESULT GetValueParsingData(const JsonPropertyMapping* row,
                                                   const JsonValueParsingData** table);
  // Creates a child record for a row of kinds 6 to 11 and attaches it to `parent` (into the
  // object field, or appended to the array field). `*child` points at it on success; on
  // failure it is destroyed and nothing stays attached.
  [[nodiscard]] static HRESULT CreateChildObject(const JsonPropertyMapping* row, void* parent,
                                                 void** child);

  // Fills `record` from `value` by `table`. A member that is absent or JSON null leaves its
  // field as it is; a member of the wrong type fails with E_INVALIDARG after an error trace.
  // The first failing row ends the walk; fields set so far stay in the record.
  [[nodiscard]] static HRESULT ParseObjectFromJsonValue(const Json::Value* value,
                                                        const JsonValueParsingData* table,
                                                        void* record);
  // Writes the fields of `record` by `table` into `*target`. Empty strings and null children
  // write no member; booleans and numbers are always written.
  [[nodiscard]] static HRESULT BuildJsonValueFromObject(const void* record,
                                                        const JsonValueParsingData* table,
                                                        Json::Value* target);
  // Parses the reader's whole stream, then fills `record` by `table`.
  [[nodiscard]] static HRESULT ParseObjectFromJsonReader(JsonReader* reader,
                                                         const JsonValueParsingData* table,
                                                         void* record);
};

// ---- Per-record functions -----------------------------------------------------------------

// What each record type T supplies. A record's own source file defines, as explicit
// specializations, GetPropertyTable and TypeName, and its header declares them:
//
//   template <> const JsonValueParsingData* JsonParsingMappingTable<Foo>::GetPropertyTable();
//   template <> const char* JsonParsingMappingTable<Foo>::TypeName();  // "class Foo"
//
// The root table, the creation and deletion hooks (a value-initialized T, and delete, so T's
// destructor frees what the record owns) and the two walks are the same for every type and
// are defined here; a type that needs other hooks specializes them as well.
template <typename T>
class JsonParsingMappingTable {
 public:
  // T's rows.
  static const JsonValueParsingData* GetPropertyTable();
  // One kRootObject row with an empty name that refers to T's property table.
  static const JsonValueParsingData* GetRootTable() {
    static constexpr JsonPropertyMapping kRootRow[] = {
        {kRootObject, "", &GetPropertyTable, &CreateInstanceForParsing, &DeleteParsedObject, 0}};
    static constexpr JsonValueParsingData kRootTable = {kRootRow, 1};
    return &kRootTable;
  }
  // Allocates an empty T (null pointers, zero numbers, or the type's own defaults) into
  // `*place` (a T**). E_INVALIDARG for a null place, E_OUTOFMEMORY.
  [[nodiscard]] static HRESULT CreateInstanceForParsing(void** place);
  // Frees the T in `*place` (a T**) and all it owns, and nulls the place. A place holding
  // null is accepted; a null place is E_INVALIDARG.
  [[nodiscard]] static HRESULT DeleteParsedObject(void** place);
  // The type as trace lines name it ("class Foo"), in "JsonParsingMappingTable<class
  // Foo>::ParseObjectFromJson".
  static const char* TypeName();

  // Typed forms of the two above.
  [[nodiscard]] static HRESULT Create(T** place) {
    return CreateInstanceForParsing(reinterpret_cast<void**>(place));
  }
  [[nodiscard]] static HRESULT Delete(T** place) {
    return DeleteParsedObject(reinterpret_cast<void**>(place));
  }

  // Creates a T and fills it from the reader's stream; `*place` receives it (the caller frees
  // it with Delete) or stays null on failure.
  [[nodiscard]] static HRESULT ParseObjectFromJson(JsonReader* reader, T** place);
  // Writes `record` as JSON text with `writer`.
  [[nodiscard]] static HRESULT BuildJsonFromObject(const T* record, JsonWriter* writer);
};

// A typed holder for a record, freed with its type's delete function.
template <typename T>
struct DeleteParsedRecord {
  void operator()(T* value) const { (void)JsonParsingMappingTable<T>::Delete(&value); }
};

template <typename T>
class ScopedRecord : public holders_internal::Holder<T, DeleteParsedRecord<T>> {
  using Base = holders_internal::Holder<T, DeleteParsedRecord<T>>;

 public:
  using Base::Base;
  T* operator->() const { return this->value_; }
};

// ---- Root entry points ------------------------------------------------------------------

class JsonParser {
 public:
  // Creates a record by the root table's one kRootObject row and fills it from the reader's
  // stream. `*place` is nulled first and receives the record only on success. Returns
  // E_INVALIDARG for a null argument or a root table that is not one kRootObject row, the
  // create function's failure, or the failure of the reader (E_FAIL for text that is not
  // JSON) or of the engine.
  [[nodiscard]] static HRESULT ParseRootValueFromJsonReader(JsonReader* reader,
                                                            const JsonValueParsingData* root_table,
                                                            void** place);
  // Builds `record` by the root table and writes it with `writer`. Returns E_INVALIDARG for a
  // null argument, a root table that is not one kRootObject row, or a record that builds an
  // empty value; the engine's or the writer's failure.
  [[nodiscard]] static HRESULT BuildJsonFromRootObject(const void* record,
                                                       const JsonValueParsingData* root_table,
                                                       JsonWriter* writer);

  // Reads a T from the whole of `stream` (rewound first) and runs its ParseAll check.
  // `*place` (nulled first) receives a record that the caller frees with
  // JsonParsingMappingTable<T>::Delete. Returns E_INVALIDARG for a null argument, the
  // stream's, reader's or engine's failure, or ParseAll's failure; failures are traced (the
  // stream's size, never its content, goes into the trace log).
  template <typename T>
  [[nodiscard]] static HRESULT ParseObjectFromJson(IStream* stream, T** place);

  // Writes `record` as JSON text into a new memory stream, which `*place` (nulled first)
  // receives with one reference, positioned at the end of the text. Returns E_INVALIDARG for
  // a null argument (or a record that builds nothing), the stream's, engine's or writer's
  // failure.
  template <typename T>
  [[nodiscard]] static HRESULT BuildJsonFromObject(const T* record, IStream** place);

  // Traces what is known of a JSON stream that failed to parse: its size in bytes, never its
  // content, since key files carry private keys.
  static void TraceFailedStream(TraceLevel level, TraceCategory category, IStream* stream);
};

// The JSON text of `record`, exactly as the writer lays it out, encoded as one base64url
// segment (no padding). `*place` (nulled first) receives a task-memory string that the caller
// frees with CoTaskMemFree. Returns E_INVALIDARG for a null argument, or the failure of the
// JSON building, the stream reading or the encoding.
template <typename T>
[[nodiscard]] HRESULT JsonToBase64url(const T* record, char** place);

// ---- Template definitions ---------------------------------------------------------------

// "JsonParsingMappingTable<class T>::operation", written once per type and operation into a
// static buffer, since tracers borrow function names for the life of the process.
template <typename T, size_t N>
const char* JsonTableTraceName(char (&buffer)[N], const char* operation) {
  (void)StringCchPrintfA(buffer, N, "JsonParsingMappingTable<%s>::%s",
                         JsonParsingMappingTable<T>::TypeName(), operation);
  return buffer;
}

template <typename T>
HRESULT JsonParsingMappingTable<T>::CreateInstanceForParsing(void** place) {
  static char name[160];
  static const char* const kName = JsonTableTraceName<T>(name, "CreateInstanceForParsing");
  FUNCTION_TRACER_IN(kName, "json\\json_parser.h", Json);
  T* record = nullptr;

  if (place != nullptr) *place = nullptr;
  CHECK_ARG(place != nullptr);
  record = new (std::nothrow) T();
  CHECK_ALLOC(record);
  *place = record;
exit:
  return function_tracer.result;
}

template <typename T>
HRESULT JsonParsingMappingTable<T>::DeleteParsedObject(void** place) {
  static char name[160];
  static const char* const kName = JsonTableTraceName<T>(name, "DeleteParsedObject");
  FUNCTION_TRACER_IN(kName, "json\\json_parser.h", Xml);
  CHECK_ARG(place != nullptr);
  delete static_cast<T*>(*place);
  *place = nullptr;
exit:
  return function_tracer.result;
}

template <typename T>
HRESULT JsonParsingMappingTable<T>::ParseObjectFromJson(JsonReader* reader, T** place) {
  static char name[160];
  static const char* const kName = JsonTableTraceName<T>(name, "ParseObjectFromJson");
  FUNCTION_TRACER_IN(kName, "json\\json_parser.h", Generic);
  CHECK_HR(JsonParser::ParseRootValueFromJsonReader(reader, GetRootTable(),
                                                    reinterpret_cast<void**>(place)));
exit:
  return function_tracer.result;
}

template <typename T>
HRESULT JsonParsingMappingTable<T>::BuildJsonFromObject(const T* record, JsonWriter* writer) {
  static char name[160];
  static const char* const kName = JsonTableTraceName<T>(name, "BuildJsonFromObject");
  FUNCTION_TRACER_IN(kName, "json\\json_parser.h", Generic);
  CHECK_HR(JsonParser::BuildJsonFromRootObject(record, GetRootTable(), writer));
exit:
  return function_tracer.result;
}

template <typename T>
HRESULT JsonParser::ParseObjectFromJson(IStream* stream, T** place) {
  FUNCTION_TRACER_IN("JsonParser::ParseObjectFromJson", "json\\json_parser.h", Parser);
  ComPtr<JsonReader> reader;
  ScopedRecord<T> record;
  LARGE_INTEGER start = {};
  HRESULT hr = S_OK;

  if (place != nullptr) *place = nullptr;
  CHECK_ARG(stream != nullptr);
  CHECK_ARG(place != nullptr);
  CHECK_HR(stream->Seek(start, STREAM_SEEK_SET, nullptr));
  CHECK_HR(JsonUtils::CreateJsonReaderOnStream(stream, reader.Receive()));

  hr = JsonParsingMappingTable<T>::ParseObjectFromJson(reader.Get(), record.Receive());
  if (FAILED(hr)) {
    TRACE(LEVEL_ERROR, Xml, WIDE("Unable to parse given json"));
    TraceFailedStream(LEVEL_ERROR, TraceCategory::Json, stream);
    FAIL_HR(hr);
  }
  hr = record->ParseAll();
  if (FAILED(hr)) {
    TRACE(LEVEL_ERROR, Json, WIDE("Unable to parse object from given json"));
    TraceFailedStream(LEVEL_ERROR, TraceCategory::Parser, stream);
    FAIL_HR(hr);
  }
  *place = record.Detach();
exit:
  return function_tracer.result;
}

template <typename T>
HRESULT JsonParser::BuildJsonFromObject(const T* record, IStream** place) {
  FUNCTION_TRACER_IN("JsonParser::BuildJsonFromObject", "json\\json_parser.h", Parser);
  ComPtr<IStream> stream;
  ComPtr<JsonWriter> writer;

  if (place != nullptr) *place = nullptr;
  CHECK_ARG(record != nullptr);
  CHECK_ARG(place != nullptr);
  CHECK_HR(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
  CHECK_HR(JsonWriter::CreateInstance(stream.Get(), writer.Receive()));
  CHECK_HR(JsonParsingMappingTable<T>::BuildJsonFromObject(record, writer.Get()));
  writer.Reset();
  *place = stream.Detach();
exit:
  return function_tracer.result;
}

template <typename T>
HRESULT JsonToBase64url(const T* record, char** place) {
  FUNCTION_TRACER_IN("JsonToBase64url", "json\\json_parser.h", Auth);
  ComPtr<IStream> stream;
  ScopedArray<BYTE> text;
  ScopedCoMem<char> base64;
  ScopedCoMem<char> base64url;

  if (place != nullptr) *place = nullptr;
  CHECK_ARG(record != nullptr);
  CHECK_ARG(place != nullptr);
  CHECK_HR(JsonParser::BuildJsonFromObject(record, stream.Receive()));
  CHECK_HR(ReadStreamToBuffer(stream.Get(), true, text.Receive()));
  CHECK_HR(StringAToBase64(reinterpret_cast<const char*>(text.Get()), base64.Receive()));
  CHECK_HR(Base64ToBase64url(base64.Get(), base64url.Receive()));
  *place = base64url.Detach();
exit:
  return function_tracer.result;
}
