/*
 * Copies JSON text into plain records and back again, guided by tables of JsonPropertyMapping
 * rows; each row gives a kind, a member name, a byte offset into the record and, for nested kinds,
 * create, destroy and child-table functions. JsonReader reads a whole IStream and parses it in
 * strict mode into a Json::Value. ParseObjectFromJsonValue then walks a table row by row and
 * stores strings, scalars, child records and PointerArray entries at the rows' offsets.
 * BuildJsonValueFromObject walks the same tables to rebuild a Json::Value, which JsonWriter writes
 * as styled text. A child record belongs to its parent's field once it is attached; until then
 * ParsedObject destroys it on any failure.
 */
#include "utilities/json_parser.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "utilities/json_styled_writer.h"

TRACE_SOURCE_FILE("utilities\\json_parser.cc")

// The classic Reader is the parser whose strict mode this component is written against;
// JsonCpp marks it as superseded, so the warning is silenced for this file only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

bool IsStringKind(JsonPropertyKind kind) {
  return kind == kStringProperty || kind == kStringValue || kind == kMapKey;
}
bool IsObjectKind(JsonPropertyKind kind) {
  return kind == kStringObjectProperty || kind == kObjectProperty;
}
// The range test relies on the enum order: every kind declared from kObjectArrayProperty through
// kStringMapProperty counts as an array here, and their fields are read as PointerArray.
bool IsArrayKind(JsonPropertyKind kind) {
  return kind >= kObjectArrayProperty && kind <= kStringMapProperty;
}
// These are the kinds whose rows must provide get_parsing_data; GetValueParsingData and
// CreateParsedObject accept only them.
bool HasChildTable(JsonPropertyKind kind) {
  return kind == kRootObject || (kind >= kStringObjectProperty && kind <= kStringMapProperty);
}

// The field of `row` inside `record`.
template <typename Field>
Field* FieldOf(void* record, const JsonPropertyMapping* row) {
  // The offset is in bytes and is not checked: the row must point at a field whose type really is
  // Field, or the read or write lands on the wrong bytes.
  return reinterpret_cast<Field*>(static_cast<BYTE*>(record) + row->offset);
}
template <typename Field>
const Field* FieldOf(const void* record, const JsonPropertyMapping* row) {
  return reinterpret_cast<const Field*>(static_cast<const BYTE*>(record) + row->offset);
}

// The scalar accessors: one row kind each, the field at the row's offset. `name` is the
// accessor's own name, under which its tracer reports.
template <typename Value>
HRESULT SetScalarField(const char* name, JsonPropertyKind kind, Value value,
                       const JsonPropertyMapping* row, void* record) {
  FUNCTION_TRACER(name, Json);
  CHECK_ARG(row != nullptr);
  CHECK_ARG(record != nullptr);
  // The kind must match exactly, so a bool row can never be read or written as a 32-bit integer at
  // the same offset.
  CHECK_ARG(row->kind == kind);
  *FieldOf<Value>(record, row) = value;
exit:
  return function_tracer.result;
}

template <typename Value>
HRESULT GetScalarField(const char* name, JsonPropertyKind kind, const void* record,
                       const JsonPropertyMapping* row, Value* value) {
  FUNCTION_TRACER(name, Json);
  CHECK_ARG(record != nullptr);
  CHECK_ARG(row != nullptr);
  CHECK_ARG(value != nullptr);
  CHECK_ARG(row->kind == kind);
  *value = *FieldOf<Value>(record, row);
exit:
  return function_tracer.result;
}

// A missing name becomes "", which kRootObject rows take to mean "use the current value itself"
// rather than a member.
const char* NameOf(const JsonPropertyMapping* row) { return row->name != nullptr ? row->name : ""; }

// Null, or an object or array without elements: what the writer refuses and what the
// builders leave out.
bool IsEmptyValue(const Json::Value& value) {
  return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

// A record made by a row's create function, destroyed with the row's delete function unless
// it is handed on.
class ParsedObject {
 public:
  explicit ParsedObject(const JsonPropertyMapping* row) : row_(row) {}
  ParsedObject(const ParsedObject&) = delete;
  ParsedObject& operator=(const ParsedObject&) = delete;
  // DeleteParsedObject accepts a null row and a null object, so a ParsedObject that was never
  // filled, or that was already detached, destroys nothing.
  ~ParsedObject() { JsonParserUtils::DeleteParsedObject(row_, &object_); }
  void* Get() const { return object_; }
  // Overloading & lets `&created` be passed straight to CreateParsedObject's void** parameter, so
  // the created record lands in this holder.
  void** operator&() { return &object_; }
  // After Detach the destructor sees null and leaves the record alone; the caller or the parent's
  // field now owns it.
  [[nodiscard]] void* Detach() {
    void* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  const JsonPropertyMapping* row_;
  void* object_ = nullptr;
};

}  // namespace

// ---- PointerArray -------------------------------------------------------------------------

HRESULT PointerArray::Append(void* item) {
  // Grows only when the array is full. For example, with count == capacity == 4 the new block
  // holds 4 + kGrowth slots, the 4 old pointers are copied in and the rest are zeroed.
  if (count == capacity) {
    uint64_t grown = capacity + kGrowth;
    void** block = new (std::nothrow) void*[grown];
    // Fails before anything changes, so the old items, count and capacity remain valid.
    if (block == nullptr) return E_OUTOFMEMORY;
    if (count != 0) memcpy(block, items, count * sizeof(void*));
    memset(block + count, 0, (grown - count) * sizeof(void*));
    delete[] items;
    items = block;
    capacity = grown;
  }
  items[count++] = item;
  return S_OK;
}

void PointerArray::FreeEntries(JsonDeleteFunction destroy) {
  for (uint64_t i = 0; i < count; ++i) {
    // The delete function gets the slot's address, so it can clear the slot; null slots are
    // skipped.
    if (destroy != nullptr && items[i] != nullptr) (void)destroy(&items[i]);
  }
  // The block itself is freed even when no delete function is given, and the array is left empty
  // and ready to grow again.
  delete[] items;
  items = nullptr;
  count = 0;
  capacity = 0;
}

// ---- JsonReader ---------------------------------------------------------------------------

JsonReader::~JsonReader() {
  // Deleting null is a no-op, so a reader whose Json::Reader failed to allocate still destroys
  // cleanly.
  delete reader_;
  if (stream_ != nullptr) stream_->Release();
}

HRESULT JsonReader::CreateInstance(IStream* stream, JsonReader** reader) {
  FUNCTION_TRACER("JsonReader::CreateInstance", Json);
  JsonReader* created = nullptr;

  if (reader != nullptr) *reader = nullptr;
  CHECK_ARG(stream != nullptr);
  CHECK_ARG(reader != nullptr);
  created = new (std::nothrow) JsonReader();
  CHECK_ALLOC(created);
  // Json::Reader is built with throwing new, so allocation failure arrives as bad_alloc and is
  // turned into E_OUTOFMEMORY.
  try {
    created->reader_ = new Json::Reader(Json::Features::strictMode());
  } catch (const std::bad_alloc&) {
    // The half-built reader is released here because it is never handed to the caller.
    created->Release();
    FAIL_HR(E_OUTOFMEMORY);
  }
  // The reader holds its own reference to the stream and gives it up in the destructor.
  stream->AddRef();
  created->stream_ = stream;
  *reader = created;
exit:
  return function_tracer.result;
}

HRESULT JsonReader::ParseAll(Json::Value* value) {
  FUNCTION_TRACER("JsonReader::ParseAll", Json);
  STATSTG stat = {};
  ScopedArray<char> text;
  ULONG size = 0;
  ULONG read = 0;
  bool parsed = false;

  CHECK_ARG(value != nullptr);
  // Parsing writes into an untouched value only; a value already holding data is refused.
  CHECK_ARG(value->isNull());
  CHECK_HR(stream_->Stat(&stat, STATFLAG_NONAME));
  // Streams of 4 GiB or more cannot be read into one buffer whose size is a ULONG, so they are
  // reported as out of memory.
  CHECK_BOOL(stat.cbSize.u.HighPart == 0, E_OUTOFMEMORY);
  size = stat.cbSize.u.LowPart;
  // An empty stream is not an error at this level; the caller gets a null value, and table parsing
  // then treats every member as absent.
  if (size == 0) goto exit;  // nothing to parse: the value stays null
  text.Reset(new (std::nothrow) char[size]);
  CHECK_ALLOC(text.Get());
  CHECK_HR(stream_->Read(text.Get(), size, &read));
  // A short read, for example when the stream's seek pointer is not at its start, fails with
  // E_UNEXPECTED instead of parsing part of the text.
  CHECK_BOOL(read == size, E_UNEXPECTED);
  try {
    // The final false means comments are not collected; strict mode rejects text that is not pure
    // JSON.
    parsed = reader_->parse(text.Get(), text.Get() + size, *value, false);
    if (!parsed) {
      TRACE(LEVEL_ERROR, Json, u"JSON Reader Parse failed: %S",
            reader_->getFormattedErrorMessages().c_str());
    }
  } catch (const std::bad_alloc&) {
    FAIL_HR(E_OUTOFMEMORY);
  } catch (const std::exception& error) {
    // Nesting deeper than the reader allows ends here rather than in the caller.
    TRACE(LEVEL_ERROR, Json, u"JSON Reader Parse failed: %S", error.what());
  }
  // Parse failures and non-allocation exceptions have already been traced; both end here as
  // E_FAIL.
  CHECK_BOOL(parsed, E_FAIL);
exit:
  // The text may be a key file; only the parsed value keeps its content.
  if (text) SecureZeroMemory(text.Get(), size);
  return function_tracer.result;
}

HRESULT JsonUtils::CreateJsonReaderOnStream(IStream* stream, JsonReader** reader) {
  FUNCTION_TRACER("JsonUtils::CreateJsonReaderOnStream", Json);
  if (reader != nullptr) *reader = nullptr;
  CHECK_ARG(stream != nullptr);
  CHECK_ARG(reader != nullptr);
  // Creates the reader directly; the out pointer was set to null first, so it is null on every
  // failure.
  CHECK_HR(JsonReader::CreateInstance(stream, reader));
exit:
  return function_tracer.result;
}

// ---- JsonWriter ---------------------------------------------------------------------------

JsonWriter::~JsonWriter() {
  delete writer_;
  if (stream_ != nullptr) stream_->Release();
}

HRESULT JsonWriter::CreateInstance(IStream* stream, JsonWriter** writer) {
  FUNCTION_TRACER("JsonWriter::CreateInstance", Json);
  JsonWriter* created = nullptr;

  if (writer != nullptr) *writer = nullptr;
  CHECK_ARG(stream != nullptr);
  CHECK_ARG(writer != nullptr);
  created = new (std::nothrow) JsonWriter();
  CHECK_ALLOC(created);
  // StyledJsonWriter is allocated with non-throwing new, so failure is a null check rather than an
  // exception.
  created->writer_ = new (std::nothrow) StyledJsonWriter();
  if (created->writer_ == nullptr) {
    created->Release();
    FAIL_HR(E_OUTOFMEMORY);
  }
  stream->AddRef();
  created->stream_ = stream;
  *writer = created;
exit:
  return function_tracer.result;
}

HRESULT JsonWriter::WriteAll(const Json::Value& value) {
  FUNCTION_TRACER("JsonWriter::WriteAll", Json);
  std::string text;
  ULONG written = 0;

  // Null values and empty objects or arrays are refused, so a record that produced nothing never
  // reaches the stream as "null" or "{}".
  CHECK_ARG(!IsEmptyValue(value));
  try {
    text = writer_->write(value);
  } catch (const std::bad_alloc&) {
    FAIL_HR(E_OUTOFMEMORY);
  }
  // The text length must fit in the ULONG that Write takes.
  CHECK_BOOL(text.size() <= 0xFFFFFFFFull, E_OUTOFMEMORY);
  CHECK_HR(stream_->Write(text.data(), static_cast<ULONG>(text.size()), &written));
  // A partial write leaves truncated JSON in the stream and is reported as ERROR_INVALID_STATE.
  CHECK_BOOL(written == text.size(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
exit:
  return function_tracer.result;
}

// ---- Field accessors ----------------------------------------------------------------------

HRESULT JsonParserUtils::SetStringProperty(const char* text, const JsonPropertyMapping* row,
                                           void* record) {
  FUNCTION_TRACER("JsonParserUtils::SetStringProperty", Json);
  WCHAR* wide = nullptr;

  CHECK_ARG(text != nullptr);
  CHECK_ARG(row != nullptr);
  CHECK_ARG(record != nullptr);
  // Three kinds share one WCHAR* field layout: named string members, kStringValue (the value
  // itself) and kMapKey (a map entry's key).
  CHECK_ARG(IsStringKind(row->kind));
  CHECK_HR(StringAToStringW(text, &wide));
  *FieldOf<WCHAR*>(record, row) = wide;
exit:
  return function_tracer.result;
}

HRESULT JsonParserUtils::TryGetStringProperty(const void* record, const JsonPropertyMapping* row,
                                              char** text) {
  FUNCTION_TRACER("JsonParserUtils::TryGetStringProperty", Json);
  const WCHAR* field = nullptr;

  if (text != nullptr) *text = nullptr;
  CHECK_ARG(record != nullptr);
  CHECK_ARG(row != nullptr);
  CHECK_ARG(text != nullptr);
  CHECK_ARG(IsStringKind(row->kind));
  field = *FieldOf<WCHAR*>(record, row);
  // An unset string returns S_FALSE with *text left null; BuildJsonValueFromObject then leaves the
  // member out.
  if (field == nullptr) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  // The returned text is UTF-8 in a buffer the caller must free.
  CHECK_HR(StringWToStringA(CP_UTF8, field, text));
exit:
  return function_tracer.result;
}

HRESULT JsonParserUtils::SetBooleanProperty(bool value, const JsonPropertyMapping* row,
                                            void* record) {
  return SetScalarField("JsonParserUtils::SetBooleanProperty", kBooleanProperty, value, row,
                        record);
}

HRESULT JsonParserUtils::GetBooleanProperty(const void* record, const JsonPropertyMapping* row,
                                            bool* value) {
  return GetScalarField("JsonParserUtils::GetBooleanProperty", kBooleanProperty, record, row,
                        value);
}

HRESULT JsonParserUtils::SetIntegerProperty(int32_t value, const JsonPropertyMapping* row,
                                            void* record) {
  return SetScalarField("JsonParserUtils::SetIntegerProperty", kIntegerProperty, value, row,
                        record);
}

HRESULT JsonParserUtils::GetIntegerProperty(const void* record, const JsonPropertyMapping* row,
                                            int32_t* value) {
  return GetScalarField("JsonParserUtils::GetIntegerProperty", kIntegerProperty, record, row,
                        value);
}

HRESULT JsonParserUtils::SetUInt32Property(uint32_t value, const JsonPropertyMapping* row,
                                           void* record) {
  return SetScalarField("JsonParserUtils::SetUInt32Property", kUInt32Property, value, row, record);
}

HRESULT JsonParserUtils::GetUInt32Property(const void* record, const JsonPropertyMapping* row,
                                           uint32_t* value) {
  return GetScalarField("JsonParserUtils::GetUInt32Property", kUInt32Property, record, row, value);
}

HRESULT JsonParserUtils::SetObjectProperty(void* child, const JsonPropertyMapping* row,
                                           void* record) {
  FUNCTION_TRACER("JsonParserUtils::SetObjectProperty", Json);
  CHECK_ARG(child != nullptr);
  CHECK_ARG(row != nullptr);
  CHECK_ARG(record != nullptr);
  CHECK_ARG(IsObjectKind(row->kind));
  *FieldOf<void*>(record, row) = child;
exit:
  return function_tracer.result;
}

HRESULT JsonParserUtils::GetObjectProperty(const void* record, const JsonPropertyMapping* row,
                                           void** child) {
  FUNCTION_TRACER("JsonParserUtils::GetObjectProperty", Json);
  if (child != nullptr) *child = nullptr;
  CHECK_ARG(record != nullptr);
  CHECK_ARG(row != nullptr);
  CHECK_ARG(child != nullptr);
  CHECK_ARG(IsObjectKind(row->kind));
  *child = *FieldOf<void*>(record, row);
exit:
  return function_tracer.result;
}

HRESULT JsonParserUtils::AddToArrayProperty(void* child, const JsonPropertyMapping* row,
                                            void* record) {
  FUNCTION_TRACER("JsonParserUtils::AddToArrayProperty", Json);
  CHECK_ARG(child != nullptr);
  CHECK_ARG(row != nullptr);
  CHECK_ARG(record != nullptr);
  CHECK_ARG(IsArrayKind(row->kind));
  CHECK_HR(FieldOf<PointerArray>(record, row)->Append(child));
exit:
  return function_tracer.result;
}

HRESULT JsonParserUtils::GetArrayProperty(const void* record, const JsonPropertyMapping* row,
                                          const PointerArray** array) {
  FUNCTION_TRACER("JsonParserUtils::GetArrayProperty", Json);
  if (array != nullptr) *array = nullptr;
  CHECK_ARG(record != nullptr);
  CHECK_ARG(row != nullptr);
  CHECK_ARG(array != nullptr);
  CHECK_ARG(IsArrayKind(row->kind));
  *array = FieldOf<PointerArray>(record, row);
exit:
  return function_tracer.result;
}

// ---- Object life cycle --------------------------------------------------------------------

HRESULT JsonParserUtils::CreateParsedObject(const JsonPropertyMapping* row, void** place) {
  FUNCTION_TRACER("JsonParserUtils::CreateParsedObject", Json);
  if (place != nullptr) *place = nullptr;
  CHECK_ARG(row != nullptr);
  CHECK_ARG(place != nullptr);
  CHECK_ARG(HasChildTable(row->kind));
  // Both functions are required so that any record made here can also be destroyed later.
  CHECK_BOOL(row->create != nullptr && row->destroy != nullptr,
             HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  CHECK_HR(row->create(place));
exit:
  return function_tracer.result;
}

void JsonParserUtils::DeleteParsedObject(const JsonPropertyMapping* row, void** place) {
  if (place == nullptr) return;
  if (row != nullptr && row->destroy != nullptr && *place != nullptr) (void)row->destroy(place);
  *place = nullptr;
}

HRESULT JsonParserUtils::GetValueParsingData(const JsonPropertyMapping* row,
                                             const JsonValueParsingData** table) {
  FUNCTION_TRACER("JsonParserUtils::GetValueParsingData", Json);
  if (table != nullptr) *table = nullptr;
  CHECK_ARG(row != nullptr);
  CHECK_ARG(table != nullptr);
  // Kinds without a child table succeed with *table left null.
  if (!HasChildTable(row->kind)) goto exit;
  // A row that owns a child table without saying where it is: a broken table.
  CHECK_BOOL(row->get_parsing_data != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  *table = row->get_parsing_data();
  // A getter that returns null is a broken table too, so callers can use the returned table
  // without checking it.
  CHECK_BOOL(*table != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
exit:
  return function_tracer.result;
}

HRESULT JsonParserUtils::CreateChildObject(const JsonPropertyMapping* row, void* parent,
                                           void** child) {
  FUNCTION_TRACER("JsonParserUtils::CreateChildObject", Json);
  // The holder is declared before the checks so that every failure path, including a failed
  // attach, destroys the new record.
  ParsedObject created(row);

  if (child != nullptr) *child = nullptr;
  CHECK_ARG(row != nullptr);
  CHECK_ARG(parent != nullptr);
  CHECK_ARG(child != nullptr);
  // Map kinds get here only through the array test and are appended to the row's PointerArray like
  // array entries.
  CHECK_ARG(IsObjectKind(row->kind) || IsArrayKind(row->kind));
  CHECK_HR(CreateParsedObject(row, &created));
  if (IsArrayKind(row->kind)) {
    CHECK_HR(AddToArrayProperty(created.Get(), row, parent));
  } else {
    CHECK_HR(SetObjectProperty(created.Get(), row, parent));
  }
  *child = created.Detach();
exit:
  return function_tracer.result;
}

// ---- Filling a record ---------------------------------------------------------------------

HRESULT JsonParserUtils::ParseObjectFromJsonValue(const Json::Value* value,
                                                  const JsonValueParsingData* table, void* record) {
  FUNCTION_TRACER("JsonParserUtils::ParseObjectFromJsonValue", Json);
  // One shared null stands in for absent members, so member is never a null pointer and every
  // "absent" case follows the isNull path.
  static const Json::Value kNull;

  CHECK_ARG(value != nullptr);
  CHECK_ARG(table != nullptr);
  CHECK_ARG(record != nullptr);
  try {
    for (uint64_t i = 0; i < table->count; ++i) {
      const JsonPropertyMapping* row = &table->properties[i];
      const char* name = NameOf(row);
      const JsonValueParsingData* child_table = nullptr;
      void* child = nullptr;

      // kStringValue and kMapKey rows read no member; every other kind reads the member of
      // the row's name. Absent members, JSON null and a null current value all read as null;
      // a current value that is neither null nor an object has no members to read.
      const Json::Value* member = &kNull;
      // A kRootObject row with an empty name also reads no member; it fills the same record from
      // the current value.
      if (row->kind != kStringValue && row->kind != kMapKey &&
          !(row->kind == kRootObject && name[0] == 0)) {
        // A null current value is allowed and reads every member as absent; a string or number
        // here means the table expects an object the JSON does not have.
        if (!value->isNull() && !value->isObject()) {
          TRACE(LEVEL_ERROR, Json, u"Invalid json value looking up '%hs'. Object expected.", name);
          FAIL_HR(E_INVALIDARG);
        }
        // The lookup uses the name's length as well as its start, and a missing member leaves
        // member at kNull.
        const Json::Value* found = value->find(name, name + strlen(name));
        if (found != nullptr) member = found;
      }

      switch (row->kind) {
        case kRootObject:
          // A named root member must be an object, so an empty stream (null value) fails here when
          // the root is named but succeeds without setting any field when the root is unnamed.
          if (name[0] != 0 && !member->isObject()) {
            TRACE(LEVEL_ERROR, Json, u"Unable to find root object data in the given json.");
            FAIL_HR(E_INVALIDARG);
          }
          CHECK_HR(GetValueParsingData(row, &child_table));
          // The root's child table fills the same record; no separate child object is created.
          CHECK_HR(ParseObjectFromJsonValue(name[0] != 0 ? member : value, child_table, record));
          break;

        case kStringProperty:
          // A missing or null member leaves the field as it was.
          if (member->isNull()) break;
          if (!member->isString()) {
            TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. String property expected.",
                  name);
            FAIL_HR(E_INVALIDARG);
          }
          CHECK_HR(SetStringProperty(member->asCString(), row, record));
          break;

        case kBooleanProperty:
          if (member->isNull()) break;
          if (!member->isBool()) {
            TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. Boolean property expected.",
                  name);
            FAIL_HR(E_INVALIDARG);
          }
          CHECK_HR(SetBooleanProperty(member->asBool(), row, record));
          break;

        case kIntegerProperty:
          if (member->isNull()) break;
          // isInt also takes a real without fractional part inside the range.
          if (!member->isInt()) {
            TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. Integer property expected.",
                  name);
            FAIL_HR(E_INVALIDARG);
          }
          // Example: 5 and 5.0 are both stored as 5, while 5.5 or 3000000000 fail at the isInt
          // test above.
          CHECK_HR(SetIntegerProperty(member->asInt(), row, record));
          break;

        case kUInt32Property:
          if (member->isNull()) break;
          if (!member->isUInt()) {
            TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. UInt32 property expected.",
                  name);
            FAIL_HR(E_INVALIDARG);
          }
          CHECK_HR(SetUInt32Property(member->asUInt(), row, record));
          break;

        case kStringValue:
          // Here the current value itself is the string, as when a kStringObjectProperty child is
          // parsed: for "name": "abc" the child's kStringValue row stores "abc".
          if (value->isNull()) break;
          if (!value->isString()) {
            TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. String property expected.",
                  name);
            FAIL_HR(E_INVALIDARG);
          }
          CHECK_HR(SetStringProperty(value->asCString(), row, record));
          break;

        case kStringObjectProperty:
        case kObjectProperty: {
          if (member->isNull()) break;
          bool string_form = row->kind == kStringObjectProperty;
          // kStringObjectProperty expects a JSON string and hands it to the child's table, which
          // reads it through a kStringValue row; kObjectProperty expects a JSON object.
          if (string_form ? !member->isString() : !member->isObject()) {
            if (string_form) {
              TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. String property expected.",
                    name);
            } else {
              TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. Object property expected.",
                    name);
            }
            FAIL_HR(E_INVALIDARG);
          }
          // The child is attached to the record before it is parsed, so a failure while filling it
          // leaves a partly filled child that the record owns.
          CHECK_HR(CreateChildObject(row, record, &child));
          CHECK_HR(GetValueParsingData(row, &child_table));
          CHECK_HR(ParseObjectFromJsonValue(member, child_table, child));
          break;
        }

        case kObjectArrayProperty:
        case kStringArrayProperty: {
          if (member->isNull()) break;
          if (!member->isArray()) {
            TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. Array property expected.",
                  name);
            FAIL_HR(E_INVALIDARG);
          }
          CHECK_HR(GetValueParsingData(row, &child_table));
          if (row->kind == kStringArrayProperty) {
            // The entry's text goes through the first row of the entry's table.
            CHECK_BOOL(child_table->count > 0, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
          }
          for (Json::ArrayIndex index = 0; index < member->size(); ++index) {
            const Json::Value& element = (*member)[index];
            // Null elements are skipped; for [ "a", null, "b" ] two entries are appended.
            if (element.isNull()) continue;
            if (row->kind == kStringArrayProperty) {
              if (!element.isString()) {
                TRACE(LEVEL_ERROR, Json,
                      u"Invalid json value for '%hs'. String array propertyexpected.", name);
                FAIL_HR(E_INVALIDARG);
              }
              CHECK_HR(CreateChildObject(row, record, &child));
              // Each string element becomes its own child record, with the text stored through the
              // child table's first row.
              CHECK_HR(SetStringProperty(element.asCString(), &child_table->properties[0], child));
            } else {
              CHECK_HR(CreateChildObject(row, record, &child));
              CHECK_HR(ParseObjectFromJsonValue(&element, child_table, child));
            }
          }
          break;
        }

        case kObjectMapProperty:
        case kStringMapProperty: {
          if (member->isNull()) break;
          if (!member->isObject()) {
            TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. Object property expected.",
                  name);
            FAIL_HR(E_INVALIDARG);
          }
          bool object_entries = row->kind == kObjectMapProperty;
          // Member names come out in ascending byte order.
          for (const std::string& key : member->getMemberNames()) {
            const Json::Value& entry = (*member)[key];
            if (entry.isNull()) continue;
            if (object_entries ? !entry.isObject() : !entry.isString()) {
              if (object_entries) {
                TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. Object property expected.",
                      key.c_str());
              } else {
                TRACE(LEVEL_ERROR, Json, u"Invalid json value for '%hs'. String property expected.",
                      key.c_str());
              }
              FAIL_HR(E_INVALIDARG);
            }
            CHECK_HR(CreateChildObject(row, record, &child));
            CHECK_HR(GetValueParsingData(row, &child_table));
            // The key needs a kMapKey row in first place in the child table; any other layout
            // fails with E_FAIL after the child has already been attached.
            CHECK_BOOL(child_table->count > 0 && child_table->properties[0].kind == kMapKey,
                       E_FAIL);
            CHECK_HR(SetStringProperty(key.c_str(), &child_table->properties[0], child));
            // The entry's own members are read next; the kMapKey row reads nothing, so the key is
            // not looked up as a member.
            CHECK_HR(ParseObjectFromJsonValue(&entry, child_table, child));
          }
          break;
        }

        case kMapKey:
          // Reads nothing here; the key is stored by the map case of the parent table.
          break;

        default:
          TRACE(LEVEL_ERROR, Json, u"Invalid value type parsing value '%hs'.", name);
          FAIL_HR(E_INVALIDARG);
      }
    }
  } catch (const std::bad_alloc&) {
    FAIL_HR(E_OUTOFMEMORY);
  } catch (const std::exception&) {
    FAIL_HR(E_UNEXPECTED);
  }
exit:
  return function_tracer.result;
}

// ---- Building JSON ------------------------------------------------------------------------

HRESULT JsonParserUtils::BuildJsonValueFromObject(const void* record,
                                                  const JsonValueParsingData* table,
                                                  Json::Value* target) {
  FUNCTION_TRACER("JsonParserUtils::BuildJsonValueFromObject", Json);

  CHECK_ARG(record != nullptr);
  CHECK_ARG(table != nullptr);
  CHECK_ARG(target != nullptr);
  try {
    for (uint64_t i = 0; i < table->count; ++i) {
      const JsonPropertyMapping* row = &table->properties[i];
      const char* name = NameOf(row);
      const JsonValueParsingData* child_table = nullptr;
      ScopedCoMem<char> text;
      void* child = nullptr;
      const PointerArray* array = nullptr;
      bool flag = false;
      int32_t integer = 0;
      uint32_t unsigned_integer = 0;

      // Every kind but these two writes members, which only an object (or a null value that
      // becomes one) can hold.
      if (row->kind != kStringValue && row->kind != kMapKey) {
        // A value that the kStringValue row has already turned into a string cannot take members
        // afterwards, so a table that mixes the two fails with E_INVALIDARG.
        CHECK_BOOL(target->isNull() || target->isObject(), E_INVALIDARG);
      }

      switch (row->kind) {
        case kRootObject: {
          Json::Value* into = target;
          if (name[0] != 0) {
            // Indexing a named member creates it, and a member that is not an object is replaced
            // with an empty object before it is filled.
            into = &(*target)[name];
            if (!into->isObject()) *into = Json::Value(Json::objectValue);
          }
          CHECK_HR(GetValueParsingData(row, &child_table));
          CHECK_HR(BuildJsonValueFromObject(record, child_table, into));
          break;
        }

        case kStringProperty:
          CHECK_HR(TryGetStringProperty(record, row, text.Receive()));
          // Unset or empty strings are left out, so a round trip drops "" members.
          if (text.Get() != nullptr && text[0] != 0) (*target)[name] = text.Get();
          break;

        case kBooleanProperty:
          CHECK_HR(GetBooleanProperty(record, row, &flag));
          (*target)[name] = flag;
          break;

        case kIntegerProperty:
          CHECK_HR(GetIntegerProperty(record, row, &integer));
          (*target)[name] = Json::Value(static_cast<Json::Int>(integer));
          break;

        case kUInt32Property:
          CHECK_HR(GetUInt32Property(record, row, &unsigned_integer));
          (*target)[name] = Json::Value(static_cast<Json::UInt>(unsigned_integer));
          break;

        case kStringValue:
          CHECK_HR(TryGetStringProperty(record, row, text.Receive()));
          // Replaces the whole target with the string, as the counterpart of the kStringValue
          // parse case.
          if (text.Get() != nullptr && text[0] != 0) *target = text.Get();
          break;

        case kStringObjectProperty:
        case kObjectProperty:
          CHECK_HR(GetObjectProperty(record, row, &child));
          // An unset child pointer writes no member at all.
          if (child == nullptr) break;
          CHECK_HR(GetValueParsingData(row, &child_table));
          // A child that writes nothing stays in the text as null.
          CHECK_HR(BuildJsonValueFromObject(child, child_table, &(*target)[name]));
          break;

        case kObjectArrayProperty:
        case kStringArrayProperty:
          // The name is not indexed until an entry is appended, so an array with no usable entries
          // leaves no member behind.
          CHECK_HR(GetArrayProperty(record, row, &array));
          CHECK_HR(GetValueParsingData(row, &child_table));
          if (row->kind == kStringArrayProperty) {
            CHECK_BOOL(child_table->count > 0, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
          }
          for (uint64_t index = 0; index < array->count; ++index) {
            const void* entry = array->items[index];
            if (entry == nullptr) continue;
            if (row->kind == kStringArrayProperty) {
              ScopedCoMem<char> entry_text;
              CHECK_HR(
                  TryGetStringProperty(entry, &child_table->properties[0], entry_text.Receive()));
              if (entry_text.Get() != nullptr && entry_text[0] != 0) {
                (*target)[name].append(Json::Value(entry_text.Get()));
              }
            } else {
              Json::Value built;
              CHECK_HR(BuildJsonValueFromObject(entry, child_table, &built));
              // Entries that build to null, {} or [] are dropped, so the written array can be
              // shorter than the PointerArray.
              if (!IsEmptyValue(built)) (*target)[name].append(built);
            }
          }
          break;

        case kObjectMapProperty:
        case kStringMapProperty:
          CHECK_HR(GetArrayProperty(record, row, &array));
          CHECK_HR(GetValueParsingData(row, &child_table));
          for (uint64_t index = 0; index < array->count; ++index) {
            const void* entry = array->items[index];
            if (entry == nullptr) continue;
            CHECK_BOOL(child_table->count > 0 && child_table->properties[0].kind == kMapKey,
                       E_FAIL);
            ScopedCoMem<char> key;
            CHECK_HR(TryGetStringProperty(entry, &child_table->properties[0], key.Receive()));
            // Entries with an unset or empty key are skipped, because they cannot be member names.
            if (key.Get() == nullptr || key[0] == 0) continue;
            Json::Value built;
            CHECK_HR(BuildJsonValueFromObject(entry, child_table, &built));
            // Entries that build to nothing are left out; with two entries keyed "a", the later
            // one replaces the earlier.
            if (!IsEmptyValue(built)) (*target)[name][key.Get()] = built;
          }
          break;

        case kMapKey:
          break;

        default:
          TRACE(LEVEL_ERROR, Json, u"Invalid value type exporting value '%hs'.", name);
          FAIL_HR(E_INVALIDARG);
      }
    }
  } catch (const std::bad_alloc&) {
    FAIL_HR(E_OUTOFMEMORY);
  } catch (const std::exception&) {
    // Other library exceptions while building become E_UNEXPECTED; target may already hold part of
    // the output.
    FAIL_HR(E_UNEXPECTED);
  }
exit:
  return function_tracer.result;
}

HRESULT JsonParserUtils::ParseObjectFromJsonReader(JsonReader* reader,
                                                   const JsonValueParsingData* table,
                                                   void* record) {
  FUNCTION_TRACER("JsonParserUtils::ParseObjectFromJsonReader", Json);
  Json::Value value;

  CHECK_ARG(reader != nullptr);
  CHECK_ARG(table != nullptr);
  CHECK_ARG(record != nullptr);
  // Reads and parses the whole stream first, then fills the record, so a syntax error leaves the
  // record untouched.
  CHECK_HR(reader->ParseAll(&value));
  CHECK_HR(ParseObjectFromJsonValue(&value, table, record));
exit:
  return function_tracer.result;
}

// ---- Root entry points --------------------------------------------------------------------

namespace {

bool IsRootTable(const JsonValueParsingData* table) {
  // Only a table with exactly one row, of kind kRootObject, is accepted as a root.
  return table != nullptr && table->count == 1 && table->properties != nullptr &&
         table->properties[0].kind == kRootObject;
}

}  // namespace

HRESULT JsonParser::ParseRootValueFromJsonReader(JsonReader* reader,
                                                 const JsonValueParsingData* root_table,
                                                 void** place) {
  FUNCTION_TRACER("JsonParser::ParseRootValueFromJsonReader", Json);
  // The holder gets a null row for a bad table, so the early checks can fail without ever calling
  // a delete function.
  ParsedObject record(IsRootTable(root_table) ? &root_table->properties[0] : nullptr);

  if (place != nullptr) *place = nullptr;
  CHECK_ARG(reader != nullptr);
  CHECK_ARG(place != nullptr);
  CHECK_ARG(IsRootTable(root_table));
  // A new root record is created and filled; on any failure after this, the holder destroys it and
  // *place stays null.
  CHECK_HR(JsonParserUtils::CreateParsedObject(&root_table->properties[0], &record));
  CHECK_HR(JsonParserUtils::ParseObjectFromJsonReader(reader, root_table, record.Get()));
  *place = record.Detach();
exit:
  return function_tracer.result;
}

HRESULT JsonParser::BuildJsonFromRootObject(const void* record,
                                            const JsonValueParsingData* root_table,
                                            JsonWriter* writer) {
  FUNCTION_TRACER("JsonParser::BuildJsonFromRootObject", Json);
  Json::Value value;

  CHECK_ARG(record != nullptr);
  CHECK_ARG(writer != nullptr);
  CHECK_ARG(IsRootTable(root_table));
  // Builds into a null value; the root row decides whether output sits at the top level or under a
  // named member.
  CHECK_HR(JsonParserUtils::BuildJsonValueFromObject(record, root_table, &value));
  // A record that builds to nothing is refused by WriteAll with E_INVALIDARG, and nothing is
  // written.
  CHECK_HR(writer->WriteAll(value));
exit:
  return function_tracer.result;
}

// Key files carry private keys, so the content of a stream that failed to parse never goes
// into the trace log; its size is enough to tell an empty or cut file from a malformed one.
void JsonParser::TraceFailedStream(TraceLevel level, TraceCategory category, IStream* stream) {
  // Checking the trace level first avoids calling Stat when the message would be dropped anyway.
  if (stream == nullptr || !Tracer::IsTraced(category, level)) return;
  STATSTG stat = {};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return;
  // The message is reported under the name "JsonParser::ParseObjectFromJson" and carries only the
  // stream's byte count from Stat.
  Tracer::Trace(g_tracer.load(std::memory_order_acquire), "JsonParser::ParseObjectFromJson",
                static_cast<uint16_t>(__LINE__), level, category, false,
                u"JSON text not traced (it may hold key material): %I64u bytes",
                stat.cbSize.QuadPart);
}

#pragma GCC diagnostic pop
