#include "json/json_parser.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "json/json_styled_writer.h"

TRACE_SOURCE_FILE("json\\json_parser.cc")

// Error handling: every operation traces through the FunctionTracer idiom, except the few
// that return no HRESULT or must not trace (PointerArray's two, DeleteParsedObject, which
// runs on failure paths, and TraceFailedStream, which is itself a trace), which return early.
// The steps of the two table walks (FillWalk, BuildWalk) record into the tracer of the walk's
// public function instead of opening their own.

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
bool IsArrayKind(JsonPropertyKind kind) {
  return kind >= kObjectArrayProperty && kind <= kStringMapProperty;
}
bool HasChildTable(JsonPropertyKind kind) {
  return kind == kRootObject || (kind >= kStringObjectProperty && kind <= kStringMapProperty);
}

// The field of `row` inside `record`.
template <typename Field>
Field* FieldOf(void* record, const JsonPropertyMapping* row) {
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

const char* NameOf(const JsonPropertyMapping* row) { return row->name != nullptr ? row->name : ""; }

// Null, or an object or array without elements: what the writer refuses and what the
// builders leave out.
bool IsEmptyValue(const Json::Value& value) {
  return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

// A record made by a row's create function, freed with the row's delete function unless it
// is handed on.
struct DeleteWithRow {
  const JsonPropertyMapping* row;
  void operator()(void* record) const { JsonParserUtils::DeleteParsedObject(row, &record); }
};
using ParsedObject = std::unique_ptr<void, DeleteWithRow>;

}  // namespace

// ---- PointerArray -------------------------------------------------------------------------

HRESULT PointerArray::Append(void* item) {
  if (count == capacity) {
    uint64_t grown = capacity + kGrowth;
    void** block = new (std::nothrow) void*[grown];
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
    if (destroy != nullptr && items[i] != nullptr) (void)destroy(&items[i]);
  }
  delete[] items;
  items = nullptr;
  count = 0;
  capacity = 0;
}

// ---- JsonReader ---------------------------------------------------------------------------

HRESULT JsonReader::CreateInstance(IStream* stream, JsonReader** reader) {
  FUNCTION_TRACER("JsonReader::CreateInstance", Json);
  ComPtr<JsonReader> created;

  if (reader != nullptr) *reader = nullptr;
  CHECK_ARG(stream != nullptr);
  CHECK_ARG(reader != nullptr);
  created.Reset(new (std::nothrow) JsonReader());
  CHECK_ALLOC(created.Get());
  try {
    created->reader_ = std::make_unique<Json::Reader>(Json::Features::strictMode());
  } catch (const std::bad_alloc&) {
    FAIL_HR(E_OUTOFMEMORY);
  }
  created->stream_.Share(stream);
  *reader = created.Detach();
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
  CHECK_ARG(value->isNull());
  CHECK_HR(stream_->Stat(&stat, STATFLAG_NONAME));
  CHECK_BOOL(stat.cbSize.u.HighPart == 0, E_OUTOFMEMORY);
  size = stat.cbSize.u.LowPart;
  if (size == 0) goto exit;  // nothing to parse: the value stays null
  text.Reset(new (std::nothrow) char[size]);
  CHECK_ALLOC(text.Get());
  CHECK_HR(stream_->Read(text.Get(), size, &read));
  CHECK_BOOL(read == size, E_UNEXPECTED);
  try {
    parsed = reader_->parse(text.Get(), text.Get() + size, *value, false);
    if (!parsed) {
      TRACE(LEVEL_ERROR, Json, WIDE("JSON Reader Parse failed: %S"),
            reader_->getFormattedErrorMessages().c_str());
    }
  } catch (const std::bad_alloc&) {
    FAIL_HR(E_OUTOFMEMORY);
  } catch (const std::exception& error) {
    // Nesting deeper than the reader allows ends here rather than in the caller.
    TRACE(LEVEL_ERROR, Json, WIDE("JSON Reader Parse failed: %S"), error.what());
  }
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
  CHECK_HR(JsonReader::CreateInstance(stream, reader));
exit:
  return function_tracer.result;
}

// ---- JsonWriter ---------------------------------------------------------------------------

HRESULT JsonWriter::CreateInstance(IStream* stream, JsonWriter** writer) {
  FUNCTION_TRACER("JsonWriter::CreateInstance", Json);
  ComPtr<JsonWriter> created;

  if (writer != nullptr) *writer = nullptr;
  CHECK_ARG(stream != nullptr);
  CHECK_ARG(writer != nullptr);
  created.Reset(new (std::nothrow) JsonWriter());
  CHECK_ALLOC(created.Get());
  created->writer_.reset(new (std::nothrow) StyledJsonWriter());
  CHECK_ALLOC(created->writer_.get());
  created->stream_.Share(stream);
  *writer = created.Detach();
exit:
  return function_tracer.result;
}

HRESULT JsonWriter::WriteAll(const Json::Value& value) {
  FUNCTION_TRACER("JsonWriter::WriteAll", Json);
  std::string text;
  ULONG written = 0;

  CHECK_ARG(!IsEmptyValue(value));
  try {
    text = writer_->write(value);
  } catch (const std::bad_alloc&) {
    FAIL_HR(E_OUTOFMEMORY);
  }
  CHECK_BOOL(text.size() <= 0xFFFFFFFFull, E_OUTOFMEMORY);
  CHECK_HR(stream_->Write(text.data(), static_cast<ULONG>(text.size()), &written));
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
  if (field == nullptr) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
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

HRESULT JsonParserUtils::SetInteger64Property(int64_t value, const JsonPropertyMapping* row,
                                              void* record) {
  return SetScalarField("JsonParserUtils::SetInteger64Property", kInteger64Property, value, row,
                        record);
}

HRESULT JsonParserUtils::GetInteger64Property(const void* record, const JsonPropertyMapping* row,
                                              int64_t* value) {
  return GetScalarField("JsonParserUtils::GetInteger64Property", kInteger64Property, record, row,
                        value);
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
  if (!HasChildTable(row->kind)) goto exit;
  // A row that owns a child table without saying where it is: a broken table.
  CHECK_BOOL(row->get_parsing_data != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  *table = row->get_parsing_data();
  CHECK_BOOL(*table != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
exit:
  return function_tracer.result;
}

HRESULT JsonParserUtils::CreateChildObject(const JsonPropertyMapping* row, void* parent,
                                           void** child) {
  FUNCTION_TRACER("JsonParserUtils::CreateChildObject", Json);
  void* made = nullptr;
  ParsedObject created(nullptr, DeleteWithRow{row});

  if (child != nullptr) *child = nullptr;
  CHECK_ARG(row != nullptr);
  CHECK_ARG(parent != nullptr);
  CHECK_ARG(child != nullptr);
  CHECK_ARG(IsObjectKind(row->kind) || IsArrayKind(row->kind));
  CHECK_HR(CreateParsedObject(row, &made));
  created.reset(made);
  if (IsArrayKind(row->kind)) {
    CHECK_HR(AddToArrayProperty(created.get(), row, parent));
  } else {
    CHECK_HR(SetObjectProperty(created.get(), row, parent));
  }
  *child = created.release();
exit:
  return function_tracer.result;
}

// ---- Filling a record ---------------------------------------------------------------------

namespace {

// What the member of a row must hold, and the message that says it does not.
struct MemberRule {
  JsonPropertyKind kind;
  bool (Json::Value::*fits)() const;
  const WCHAR* message;
};

// The messages are traced exactly as they always have been, odd ones included: a string-form
// child and a string map entry are reported as a "String property", map entries are named by
// their key rather than the row's name, a 64-bit number is an "Integer property" too, and the
// string array's text lacks its space ("propertyexpected").
// Log readers and their scripts search for these texts, so they are deliberate; do not tidy
// them.
constexpr WCHAR kStringExpected[] = WIDE("Invalid json value for '%hs'. String property expected.");
constexpr WCHAR kBooleanExpected[] =
    WIDE("Invalid json value for '%hs'. Boolean property expected.");
constexpr WCHAR kIntegerExpected[] =
    WIDE("Invalid json value for '%hs'. Integer property expected.");
constexpr WCHAR kUInt32Expected[] = WIDE("Invalid json value for '%hs'. UInt32 property expected.");
constexpr WCHAR kObjectExpected[] = WIDE("Invalid json value for '%hs'. Object property expected.");
constexpr WCHAR kArrayExpected[] = WIDE("Invalid json value for '%hs'. Array property expected.");
constexpr WCHAR kStringElementExpected[] =
    WIDE("Invalid json value for '%hs'. String array propertyexpected.");

// Every kind that reads a member: a member that is absent or JSON null skips the row, one of
// another type fails it with the message. isInt, isUInt and isInt64 also take a real without
// fractional part inside their range.
constexpr MemberRule kMemberRules[] = {
    {kStringProperty, &Json::Value::isString, kStringExpected},
    {kBooleanProperty, &Json::Value::isBool, kBooleanExpected},
    {kIntegerProperty, &Json::Value::isInt, kIntegerExpected},
    {kUInt32Property, &Json::Value::isUInt, kUInt32Expected},
    {kInteger64Property, &Json::Value::isInt64, kIntegerExpected},
    {kStringValue, &Json::Value::isString, kStringExpected},
    {kStringObjectProperty, &Json::Value::isString, kStringExpected},
    {kObjectProperty, &Json::Value::isObject, kObjectExpected},
    {kObjectArrayProperty, &Json::Value::isArray, kArrayExpected},
    {kStringArrayProperty, &Json::Value::isArray, kArrayExpected},
    {kObjectMapProperty, &Json::Value::isObject, kObjectExpected},
    {kStringMapProperty, &Json::Value::isObject, kObjectExpected},
};

// The elements of a string array and the entries of the two maps; null ones are skipped.
constexpr MemberRule kStringArrayElement = {kStringArrayProperty, &Json::Value::isString,
                                            kStringElementExpected};
constexpr MemberRule kObjectMapEntry = {kObjectMapProperty, &Json::Value::isObject,
                                        kObjectExpected};
constexpr MemberRule kStringMapEntry = {kStringMapProperty, &Json::Value::isString,
                                        kStringExpected};

const MemberRule* MemberRuleOf(JsonPropertyKind kind) {
  for (const MemberRule& rule : kMemberRules) {
    if (rule.kind == kind) return &rule;
  }
  return nullptr;
}

// The steps of the two walks run under the tracer of the walk's public function, which they
// take by reference: their messages and failures carry that function's name, as log readers
// expect, and a step that failed has recorded and reported its failure already, so its
// caller only leaves.
#define CHECK_WALK_STEP(expression)    \
  do {                                 \
    if (FAILED(expression)) goto exit; \
  } while (0)

// Filling one record from one JSON value by one table, a step per kind of row.
class FillWalk {
 public:
  FillWalk(FunctionTracer& tracer, const Json::Value& value, void* record)
      : function_tracer(tracer), value_(value), record_(record) {}

  [[nodiscard]] HRESULT Row(const JsonPropertyMapping* row);

 private:
  [[nodiscard]] HRESULT FindMember(const JsonPropertyMapping* row, const Json::Value** member);
  [[nodiscard]] HRESULT Expect(const Json::Value& candidate, const MemberRule& rule,
                               const char* shown);
  // Each fills the row's field from `member`, which is of the kind's type.
  [[nodiscard]] HRESULT Root(const JsonPropertyMapping* row, const Json::Value& member);
  [[nodiscard]] HRESULT Scalar(const JsonPropertyMapping* row, const Json::Value& member);
  [[nodiscard]] HRESULT Child(const JsonPropertyMapping* row, const Json::Value& member);
  [[nodiscard]] HRESULT ObjectArray(const JsonPropertyMapping* row, const Json::Value& member);
  [[nodiscard]] HRESULT StringArray(const JsonPropertyMapping* row, const Json::Value& member);
  [[nodiscard]] HRESULT Map(const JsonPropertyMapping* row, const Json::Value& member);

  FunctionTracer& function_tracer;  // named as the check macros expect
  const Json::Value& value_;
  void* const record_;
};

HRESULT FillWalk::Row(const JsonPropertyMapping* row) {
  const Json::Value* member = nullptr;
  const MemberRule* rule = MemberRuleOf(row->kind);

  // A map entry's key is stored by the map's own step.
  if (row->kind == kMapKey) goto exit;
  CHECK_WALK_STEP(FindMember(row, &member));
  if (row->kind == kRootObject) {
    CHECK_WALK_STEP(Root(row, *member));
    goto exit;
  }
  if (rule == nullptr) {
    TRACE(LEVEL_ERROR, Json, WIDE("Invalid value type parsing value '%hs'."), NameOf(row));
    FAIL_HR(E_INVALIDARG);
  }
  if (member->isNull()) goto exit;
  CHECK_WALK_STEP(Expect(*member, *rule, NameOf(row)));
  switch (row->kind) {
    case kStringObjectProperty:
    case kObjectProperty:
      CHECK_WALK_STEP(Child(row, *member));
      break;
    case kObjectArrayProperty:
      CHECK_WALK_STEP(ObjectArray(row, *member));
      break;
    case kStringArrayProperty:
      CHECK_WALK_STEP(StringArray(row, *member));
      break;
    case kObjectMapProperty:
    case kStringMapProperty:
      CHECK_WALK_STEP(Map(row, *member));
      break;
    default:
      CHECK_WALK_STEP(Scalar(row, *member));
      break;
  }
exit:
  return function_tracer.result;
}

// What the row reads: the current value itself for a kStringValue row and for a root row
// without a name, else the member of the row's name. Absent members, JSON null and a null
// current value all read as null; a current value that is neither null nor an object has no
// members to read.
HRESULT FillWalk::FindMember(const JsonPropertyMapping* row, const Json::Value** member) {
  static const Json::Value kNull;
  const char* name = NameOf(row);
  const Json::Value* found = nullptr;

  *member = &kNull;
  if (row->kind == kStringValue || (row->kind == kRootObject && name[0] == 0)) {
    *member = &value_;
    goto exit;
  }
  if (!value_.isNull() && !value_.isObject()) {
    TRACE(LEVEL_ERROR, Json, WIDE("Invalid json value looking up '%hs'. Object expected."), name);
    FAIL_HR(E_INVALIDARG);
  }
  found = value_.find(name, name + strlen(name));
  if (found != nullptr) *member = found;
exit:
  return function_tracer.result;
}

// E_INVALIDARG, after the rule's message naming `shown` (the row's name, or a map entry's
// key), when `candidate` is not what `rule` asks for.
HRESULT FillWalk::Expect(const Json::Value& candidate, const MemberRule& rule, const char* shown) {
  if (!(candidate.*rule.fits)()) {
    TRACE(LEVEL_ERROR, Json, rule.message, shown);
    FAIL_HR(E_INVALIDARG);
  }
exit:
  return function_tracer.result;
}

// A root row: the row's table applied to the same record, with the member of the row's name,
// which must be an object, or the current value itself as the value.
HRESULT FillWalk::Root(const JsonPropertyMapping* row, const Json::Value& member) {
  const JsonValueParsingData* table = nullptr;

  if (NameOf(row)[0] != 0 && !member.isObject()) {
    TRACE(LEVEL_ERROR, Json, WIDE("Unable to find root object data in the given json."));
    FAIL_HR(E_INVALIDARG);
  }
  CHECK_HR(JsonParserUtils::GetValueParsingData(row, &table));
  CHECK_HR(JsonParserUtils::ParseObjectFromJsonValue(&member, table, record_));
exit:
  return function_tracer.result;
}

HRESULT FillWalk::Scalar(const JsonPropertyMapping* row, const Json::Value& member) {
  switch (row->kind) {
    case kStringProperty:
    case kStringValue:
      CHECK_HR(JsonParserUtils::SetStringProperty(member.asCString(), row, record_));
      break;
    case kBooleanProperty:
      CHECK_HR(JsonParserUtils::SetBooleanProperty(member.asBool(), row, record_));
      break;
    case kIntegerProperty:
      CHECK_HR(JsonParserUtils::SetIntegerProperty(member.asInt(), row, record_));
      break;
    case kUInt32Property:
      CHECK_HR(JsonParserUtils::SetUInt32Property(member.asUInt(), row, record_));
      break;
    case kInteger64Property:
      CHECK_HR(JsonParserUtils::SetInteger64Property(member.asInt64(), row, record_));
      break;
    default:
      break;  // Row hands on only the kinds above
  }
exit:
  return function_tracer.result;
}

// A child record in the object field, filled from the member: an object, or the string that
// the child's kStringValue row reads.
HRESULT FillWalk::Child(const JsonPropertyMapping* row, const Json::Value& member) {
  const JsonValueParsingData* table = nullptr;
  void* child = nullptr;

  CHECK_HR(JsonParserUtils::CreateChildObject(row, record_, &child));
  CHECK_HR(JsonParserUtils::GetValueParsingData(row, &table));
  CHECK_HR(JsonParserUtils::ParseObjectFromJsonValue(&member, table, child));
exit:
  return function_tracer.result;
}

// A child record appended to the array field for each element that is not null.
HRESULT FillWalk::ObjectArray(const JsonPropertyMapping* row, const Json::Value& member) {
  const JsonValueParsingData* table = nullptr;
  void* child = nullptr;

  CHECK_HR(JsonParserUtils::GetValueParsingData(row, &table));
  for (Json::ArrayIndex index = 0; index < member.size(); ++index) {
    const Json::Value& element = member[index];
    if (element.isNull()) continue;
    CHECK_HR(JsonParserUtils::CreateChildObject(row, record_, &child));
    CHECK_HR(JsonParserUtils::ParseObjectFromJsonValue(&element, table, child));
  }
exit:
  return function_tracer.result;
}

// A child record appended to the array field for each element that is not null, holding the
// element's text in the field of its table's first row.
HRESULT FillWalk::StringArray(const JsonPropertyMapping* row, const Json::Value& member) {
  const JsonValueParsingData* table = nullptr;
  void* child = nullptr;

  CHECK_HR(JsonParserUtils::GetValueParsingData(row, &table));
  CHECK_BOOL(table->count > 0, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  for (Json::ArrayIndex index = 0; index < member.size(); ++index) {
    const Json::Value& element = member[index];
    if (element.isNull()) continue;
    CHECK_WALK_STEP(Expect(element, kStringArrayElement, NameOf(row)));
    CHECK_HR(JsonParserUtils::CreateChildObject(row, record_, &child));
    CHECK_HR(JsonParserUtils::SetStringProperty(element.asCString(), &table->properties[0], child));
  }
exit:
  return function_tracer.result;
}

// A child record appended to the array field for each entry that is not null, holding the
// entry's key in the field of its table's first row, a kMapKey row, and filled from the
// entry's value.
HRESULT FillWalk::Map(const JsonPropertyMapping* row, const Json::Value& member) {
  const MemberRule& entry_rule =
      row->kind == kObjectMapProperty ? kObjectMapEntry : kStringMapEntry;
  const JsonValueParsingData* table = nullptr;
  void* child = nullptr;

  // Member names come out in ascending byte order.
  for (const std::string& key : member.getMemberNames()) {
    const Json::Value& entry = member[key];
    if (entry.isNull()) continue;
    CHECK_WALK_STEP(Expect(entry, entry_rule, key.c_str()));
    CHECK_HR(JsonParserUtils::CreateChildObject(row, record_, &child));
    CHECK_HR(JsonParserUtils::GetValueParsingData(row, &table));
    CHECK_BOOL(table->count > 0 && table->properties[0].kind == kMapKey, E_FAIL);
    CHECK_HR(JsonParserUtils::SetStringProperty(key.c_str(), &table->properties[0], child));
    CHECK_HR(JsonParserUtils::ParseObjectFromJsonValue(&entry, table, child));
  }
exit:
  return function_tracer.result;
}

}  // namespace

HRESULT JsonParserUtils::ParseObjectFromJsonValue(const Json::Value* value,
                                                  const JsonValueParsingData* table, void* record) {
  FUNCTION_TRACER("JsonParserUtils::ParseObjectFromJsonValue", Json);

  CHECK_ARG(value != nullptr);
  CHECK_ARG(table != nullptr);
  CHECK_ARG(record != nullptr);
  try {
    FillWalk walk(function_tracer, *value, record);
    for (uint64_t i = 0; i < table->count; ++i) CHECK_WALK_STEP(walk.Row(&table->properties[i]));
  } catch (const std::bad_alloc&) {
    FAIL_HR(E_OUTOFMEMORY);
  } catch (const std::exception&) {
    FAIL_HR(E_UNEXPECTED);
  }
exit:
  return function_tracer.result;
}

// ---- Building JSON ------------------------------------------------------------------------

namespace {

// Writing the fields of one record by one table into one JSON value, a step per kind of row.
class BuildWalk {
 public:
  BuildWalk(FunctionTracer& tracer, const void* record, Json::Value& target)
      : function_tracer(tracer), record_(record), target_(target) {}

  [[nodiscard]] HRESULT Row(const JsonPropertyMapping* row);

 private:
  // Each writes the row's field into the target.
  [[nodiscard]] HRESULT Root(const JsonPropertyMapping* row);
  [[nodiscard]] HRESULT String(const JsonPropertyMapping* row);
  [[nodiscard]] HRESULT Scalar(const JsonPropertyMapping* row);
  [[nodiscard]] HRESULT Child(const JsonPropertyMapping* row);
  [[nodiscard]] HRESULT ObjectArray(const JsonPropertyMapping* row);
  [[nodiscard]] HRESULT StringArray(const JsonPropertyMapping* row);
  [[nodiscard]] HRESULT Map(const JsonPropertyMapping* row);

  FunctionTracer& function_tracer;  // named as the check macros expect
  const void* const record_;
  Json::Value& target_;
};

HRESULT BuildWalk::Row(const JsonPropertyMapping* row) {
  // Every kind but these two writes members, which only an object (or a null value that
  // becomes one) can hold.
  if (row->kind != kStringValue && row->kind != kMapKey) {
    CHECK_BOOL(target_.isNull() || target_.isObject(), E_INVALIDARG);
  }
  switch (row->kind) {
    case kRootObject:
      CHECK_WALK_STEP(Root(row));
      break;
    case kStringProperty:
    case kStringValue:
      CHECK_WALK_STEP(String(row));
      break;
    case kBooleanProperty:
    case kIntegerProperty:
    case kUInt32Property:
    case kInteger64Property:
      CHECK_WALK_STEP(Scalar(row));
      break;
    case kStringObjectProperty:
    case kObjectProperty:
      CHECK_WALK_STEP(Child(row));
      break;
    case kObjectArrayProperty:
      CHECK_WALK_STEP(ObjectArray(row));
      break;
    case kStringArrayProperty:
      CHECK_WALK_STEP(StringArray(row));
      break;
    case kObjectMapProperty:
    case kStringMapProperty:
      CHECK_WALK_STEP(Map(row));
      break;
    case kMapKey:
      break;  // written by the map's own step
    default:
      TRACE(LEVEL_ERROR, Json, WIDE("Invalid value type exporting value '%hs'."), NameOf(row));
      FAIL_HR(E_INVALIDARG);
  }
exit:
  return function_tracer.result;
}

// A root row: the row's table built from the same record, into the target or into its member
// of the row's name (made an object).
HRESULT BuildWalk::Root(const JsonPropertyMapping* row) {
  const char* name = NameOf(row);
  const JsonValueParsingData* table = nullptr;
  Json::Value* into = &target_;

  if (name[0] != 0) {
    into = &target_[name];
    if (!into->isObject()) *into = Json::Value(Json::objectValue);
  }
  CHECK_HR(JsonParserUtils::GetValueParsingData(row, &table));
  CHECK_HR(JsonParserUtils::BuildJsonValueFromObject(record_, table, into));
exit:
  return function_tracer.result;
}

// A non-empty text as the member of the row's name, or for a kStringValue row as the target
// itself; a null or empty field writes nothing.
HRESULT BuildWalk::String(const JsonPropertyMapping* row) {
  ScopedCoMem<char> text;

  CHECK_HR(JsonParserUtils::TryGetStringProperty(record_, row, text.Receive()));
  if (text.Get() == nullptr || text[0] == 0) goto exit;
  if (row->kind == kStringValue) {
    target_ = text.Get();
  } else {
    target_[NameOf(row)] = text.Get();
  }
exit:
  return function_tracer.result;
}

// Booleans and numbers are always written, false and 0 included.
HRESULT BuildWalk::Scalar(const JsonPropertyMapping* row) {
  const char* name = NameOf(row);
  bool flag = false;
  int32_t integer = 0;
  uint32_t unsigned_integer = 0;
  int64_t integer64 = 0;

  switch (row->kind) {
    case kBooleanProperty:
      CHECK_HR(JsonParserUtils::GetBooleanProperty(record_, row, &flag));
      target_[name] = flag;
      break;
    case kIntegerProperty:
      CHECK_HR(JsonParserUtils::GetIntegerProperty(record_, row, &integer));
      target_[name] = Json::Value(static_cast<Json::Int>(integer));
      break;
    case kUInt32Property:
      CHECK_HR(JsonParserUtils::GetUInt32Property(record_, row, &unsigned_integer));
      target_[name] = Json::Value(static_cast<Json::UInt>(unsigned_integer));
      break;
    case kInteger64Property:
      CHECK_HR(JsonParserUtils::GetInteger64Property(record_, row, &integer64));
      target_[name] = Json::Value(static_cast<Json::Int64>(integer64));
      break;
    default:
      break;  // Row hands on only the kinds above
  }
exit:
  return function_tracer.result;
}

// The child record as the member of the row's name; none for a null child. A child that
// writes nothing stays in the text as null.
HRESULT BuildWalk::Child(const JsonPropertyMapping* row) {
  const JsonValueParsingData* table = nullptr;
  void* child = nullptr;

  CHECK_HR(JsonParserUtils::GetObjectProperty(record_, row, &child));
  if (child == nullptr) goto exit;
  CHECK_HR(JsonParserUtils::GetValueParsingData(row, &table));
  CHECK_HR(JsonParserUtils::BuildJsonValueFromObject(child, table, &target_[NameOf(row)]));
exit:
  return function_tracer.result;
}

// Each entry that builds a value that is not empty, appended to the member of the row's name;
// no member when none does.
HRESULT BuildWalk::ObjectArray(const JsonPropertyMapping* row) {
  const PointerArray* array = nullptr;
  const JsonValueParsingData* table = nullptr;

  CHECK_HR(JsonParserUtils::GetArrayProperty(record_, row, &array));
  CHECK_HR(JsonParserUtils::GetValueParsingData(row, &table));
  for (uint64_t index = 0; index < array->count; ++index) {
    const void* entry = array->items[index];
    if (entry == nullptr) continue;
    Json::Value built;
    CHECK_HR(JsonParserUtils::BuildJsonValueFromObject(entry, table, &built));
    if (!IsEmptyValue(built)) target_[NameOf(row)].append(built);
  }
exit:
  return function_tracer.result;
}

// Each entry's non-empty text (the field of its table's first row), appended to the member of
// the row's name; no member when there is none.
HRESULT BuildWalk::StringArray(const JsonPropertyMapping* row) {
  const PointerArray* array = nullptr;
  const JsonValueParsingData* table = nullptr;

  CHECK_HR(JsonParserUtils::GetArrayProperty(record_, row, &array));
  CHECK_HR(JsonParserUtils::GetValueParsingData(row, &table));
  CHECK_BOOL(table->count > 0, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  for (uint64_t index = 0; index < array->count; ++index) {
    const void* entry = array->items[index];
    if (entry == nullptr) continue;
    ScopedCoMem<char> text;
    CHECK_HR(JsonParserUtils::TryGetStringProperty(entry, &table->properties[0], text.Receive()));
    if (text.Get() != nullptr && text[0] != 0) {
      target_[NameOf(row)].append(Json::Value(text.Get()));
    }
  }
exit:
  return function_tracer.result;
}

// Each entry with a non-empty key (the field of its table's first row, a kMapKey row) whose
// value is not empty, stored under its key in the member of the row's name.
HRESULT BuildWalk::Map(const JsonPropertyMapping* row) {
  const PointerArray* array = nullptr;
  const JsonValueParsingData* table = nullptr;

  CHECK_HR(JsonParserUtils::GetArrayProperty(record_, row, &array));
  CHECK_HR(JsonParserUtils::GetValueParsingData(row, &table));
  for (uint64_t index = 0; index < array->count; ++index) {
    const void* entry = array->items[index];
    if (entry == nullptr) continue;
    CHECK_BOOL(table->count > 0 && table->properties[0].kind == kMapKey, E_FAIL);
    ScopedCoMem<char> key;
    CHECK_HR(JsonParserUtils::TryGetStringProperty(entry, &table->properties[0], key.Receive()));
    if (key.Get() == nullptr || key[0] == 0) continue;
    Json::Value built;
    CHECK_HR(JsonParserUtils::BuildJsonValueFromObject(entry, table, &built));
    if (!IsEmptyValue(built)) target_[NameOf(row)][key.Get()] = built;
  }
exit:
  return function_tracer.result;
}

}  // namespace

HRESULT JsonParserUtils::BuildJsonValueFromObject(const void* record,
                                                  const JsonValueParsingData* table,
                                                  Json::Value* target) {
  FUNCTION_TRACER("JsonParserUtils::BuildJsonValueFromObject", Json);

  CHECK_ARG(record != nullptr);
  CHECK_ARG(table != nullptr);
  CHECK_ARG(target != nullptr);
  try {
    BuildWalk walk(function_tracer, record, *target);
    for (uint64_t i = 0; i < table->count; ++i) CHECK_WALK_STEP(walk.Row(&table->properties[i]));
  } catch (const std::bad_alloc&) {
    FAIL_HR(E_OUTOFMEMORY);
  } catch (const std::exception&) {
    FAIL_HR(E_UNEXPECTED);
  }
exit:
  return function_tracer.result;
}

#undef CHECK_WALK_STEP

HRESULT JsonParserUtils::ParseObjectFromJsonReader(JsonReader* reader,
                                                   const JsonValueParsingData* table,
                                                   void* record) {
  FUNCTION_TRACER("JsonParserUtils::ParseObjectFromJsonReader", Json);
  Json::Value value;

  CHECK_ARG(reader != nullptr);
  CHECK_ARG(table != nullptr);
  CHECK_ARG(record != nullptr);
  CHECK_HR(reader->ParseAll(&value));
  CHECK_HR(ParseObjectFromJsonValue(&value, table, record));
exit:
  return function_tracer.result;
}

// ---- Root entry points --------------------------------------------------------------------

namespace {

bool IsRootTable(const JsonValueParsingData* table) {
  return table != nullptr && table->count == 1 && table->properties != nullptr &&
         table->properties[0].kind == kRootObject;
}

}  // namespace

HRESULT JsonParser::ParseRootValueFromJsonReader(JsonReader* reader,
                                                 const JsonValueParsingData* root_table,
                                                 void** place) {
  FUNCTION_TRACER("JsonParser::ParseRootValueFromJsonReader", Json);
  void* made = nullptr;
  ParsedObject record(
      nullptr, DeleteWithRow{IsRootTable(root_table) ? &root_table->properties[0] : nullptr});

  if (place != nullptr) *place = nullptr;
  CHECK_ARG(reader != nullptr);
  CHECK_ARG(place != nullptr);
  CHECK_ARG(IsRootTable(root_table));
  CHECK_HR(JsonParserUtils::CreateParsedObject(&root_table->properties[0], &made));
  record.reset(made);
  CHECK_HR(JsonParserUtils::ParseObjectFromJsonReader(reader, root_table, record.get()));
  *place = record.release();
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
  CHECK_HR(JsonParserUtils::BuildJsonValueFromObject(record, root_table, &value));
  CHECK_HR(writer->WriteAll(value));
exit:
  return function_tracer.result;
}

// Key files carry private keys, so the content of a stream that failed to parse never goes
// into the trace log; its size is enough to tell an empty or cut file from a malformed one.
void JsonParser::TraceFailedStream(TraceLevel level, TraceCategory category, IStream* stream) {
  if (stream == nullptr || !Tracer::IsTraced(category, level)) return;
  STATSTG stat = {};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return;
  Tracer::Trace(g_tracer.load(std::memory_order_acquire), "JsonParser::ParseObjectFromJson",
                static_cast<uint16_t>(__LINE__), level, category, false,
                WIDE("JSON text not traced (it may hold key material): %I64u bytes"),
                stat.cbSize.QuadPart);
}

#pragma GCC diagnostic pop
