/*
 * Exercises the JSON layer end to end: JsonReader and JsonWriter over COM streams, the per-kind
 * field accessors in JsonParserUtils, PointerArray, the table-driven walk that fills records from
 * a Json::Value and builds one back, the root entry points in JsonParser, base64url output, and
 * the trace-log messages written on failure. The helpers at the top turn text into a rewound
 * memory stream and read a stream back into a string, so most cases run text, stream, reader,
 * value, record, or the reverse. JsonRecordTest compares the global count of live test records
 * before and after each test, so any record a failed parse leaves behind fails the test.
 * JsonTraceTest also points the tracer at a temporary folder through the registry and reads the
 * log files back.
 */
#include "json/json_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "component/version_information.h"
#include "core/holders.h"
#include "core/stream_helpers.h"
#include "json/json_test_records.h"
#include "support/debug_capture.h"
#include "support/fake_stream.h"
#include "support/temp_files.h"
#include "support/wide_text.h"

namespace {

// Makes an HGLOBAL memory stream that frees its own memory, writes all of `text`, then seeks back
// to offset 0 so a reader starts at the first byte. Without the rewind the stream would stand at
// its end. EXPECT is used rather than ASSERT because gtest's fatal assertions only work in
// functions returning void.
ComPtr<IStream> StreamOf(const std::string& text) {
  ComPtr<IStream> stream;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
  ULONG written = 0;
  EXPECT_EQ(stream->Write(text.data(), static_cast<ULONG>(text.size()), &written), S_OK);
  LARGE_INTEGER zero = {};
  EXPECT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  return stream;
}

// Copies exactly `size` bytes into the string, so embedded zero bytes are kept and no terminator
// is assumed. The writer tests call this right after writing, with the stream at its end, and
// still compare against the whole text.
std::string ContentOf(IStream* stream) {
  ScopedArray<BYTE> buffer;
  uint32_t size = 0;
  EXPECT_EQ(ReadStreamToBuffer(stream, false, buffer.Receive(), &size), S_OK);
  return std::string(reinterpret_cast<const char*>(buffer.Get()), size);
}

// Maps a null wide string to the visible marker <null>, so EXPECT_EQ can compare a missing field
// with an expected null without dereferencing it.
WString Text(const WCHAR* text) { return text != nullptr ? text : WIDE("<null>"); }

// Parses `text` with a fresh JsonReader into `value`.
HRESULT ReadJson(const std::string& text, Json::Value* value) {
  ComPtr<IStream> stream = StreamOf(text);
  ComPtr<JsonReader> reader;
  // A failure to create the reader is returned as is, and ParseAll never runs.
  HRESULT hr = JsonUtils::CreateJsonReaderOnStream(stream.Get(), reader.Receive());
  if (FAILED(hr)) return hr;
  return reader->ParseAll(value);
}

// Builds `record` through JsonParser::BuildJsonFromObject and returns the text, or the
// failure in `hr`.
template <typename T>
std::string BuildText(const T* record, HRESULT* hr) {
  // On failure the out stream must still be null, which is checked here. The empty string is
  // returned, so callers check the text and `hr` separately.
  ComPtr<IStream> stream;
  *hr = JsonParser::BuildJsonFromObject(record, stream.Receive());
  if (FAILED(*hr)) {
    EXPECT_EQ(stream.Get(), nullptr);
    return "";
  }
  return ContentOf(stream.Get());
}

// Parses `text` into a new T through JsonParser::ParseObjectFromJson.
template <typename T>
HRESULT ParseText(const std::string& text, T** place) {
  // Each call builds a fresh, rewound stream. On success `place` receives a newly made T; the
  // tests pass ScopedRecord::Receive, so the record is released at the end of the scope.
  ComPtr<IStream> stream = StreamOf(text);
  return JsonParser::ParseObjectFromJson(stream.Get(), place);
}

// The entries of a PointerArray as records of type T.
template <typename T>
std::vector<T*> Entries(const PointerArray& array) {
  // Reads only the first `count` slots; slots beyond it, up to capacity, are not looked at. The
  // vector does not own the records; the array's owner still frees them.
  std::vector<T*> entries;
  for (uint64_t i = 0; i < array.count; ++i) entries.push_back(static_cast<T*>(array.items[i]));
  return entries;
}

// Counts the test records alive at the start and checks at the end that every record the
// test made is gone again.
class JsonRecordTest : public ::testing::Test {
 protected:
  // Snapshots the global live-record counter. Every record made during the test must be released
  // before TearDown compares again, which is why the tests hold records in scoped holders.
  void SetUp() override { live_at_start_ = g_live_test_records; }
  void TearDown() override { EXPECT_EQ(g_live_test_records, live_at_start_); }
  int live_at_start_ = 0;
};

// The exact styled output for the version record: members sorted by name, a three-space indent, "
// : " between name and value, and a closing line feed. It is 59 bytes, a length that
// WritesTheStyledText and StreamStandsAtTheEndOfTheText both check.
constexpr char kVersionJson[] =
    "{\n"
    "   \"architecture\" : \"64 bit\",\n"
    "   \"version\" : \"1.3.0.0\"\n"
    "}\n";

}  // namespace

// ---- JsonReader -----------------------------------------------------------------------------

TEST(JsonReader, EmptyStreamSucceedsAndLeavesTheValueNull) {
  // Empty input is not a parse error. ParseAll returns S_OK and leaves the default null value,
  // which ParseObjectFromJson later turns into an empty record (see
  // EmptyStreamGivesAnEmptyRecord).
  Json::Value value;
  EXPECT_EQ(ReadJson("", &value), S_OK);
  EXPECT_TRUE(value.isNull());
}

// Each text here is refused with E_FAIL: a comment before or inside the value, a top-level value
// that is neither object nor array, a byte-order mark, a trailing comma, single quotes, a missing
// colon or brace, whitespace only, and a number too large for a double. A single space fails while
// the empty text succeeds.
TEST(JsonReader, StrictModeRefusals) {
  const char* texts[] = {
      "// comment\n{}",
      "/* comment */ {}",
      "{\"a\": /* comment */ 1}",
      "\"a string\"",
      "5",
      "true",
      "null",
      "\xEF\xBB\xBF{\"a\": 1}",  // a byte-order mark
      "{\"a\": 1,}",
      "{'a': 1}",
      "{\"a\" 1}",
      "{\"a\": 1",
      " ",
      "{\"a\": 1.5e400}",
  };
  for (const char* text : texts) {
    Json::Value value;
    EXPECT_EQ(ReadJson(text, &value), E_FAIL) << text;
  }
}

// Only the first value is read, so text after it, a trailing zero byte and a trailing comment are
// ignored, while a comment before it is refused in StrictModeRefusals. With a repeated name the
// later value replaces the earlier one: {"a": 1, "a": 3} reads a as 3. A top-level array is read
// and checked by index.
TEST(JsonReader, AcceptedDocuments) {
  struct Case {
    std::string text;
    const char* member;  // null: the document is an array
    int expected;
  } cases[] = {
      {"{\"a\": 1}", "a", 1},
      {"{\"a\": 1} and then anything", "a", 1},  // only the first value counts
      {std::string("{\"a\": 2}\0", 9), "a", 2},  // the zero byte after a loaded file
      {"{\"a\": 1} // a comment after the value", "a", 1},
      {"{\"a\": 1, \"a\": 3}", "a", 3},  // a repeated name: the later value wins
      {" \n\t{\"a\": 4}", "a", 4},
      {"[7, 8]", nullptr, 7},
  };
  // The case built with an explicit length of 9 keeps its zero byte, which a plain C-string
  // constructor would drop, so the reader really sees that byte.
  for (const Case& c : cases) {
    Json::Value value;
    ASSERT_EQ(ReadJson(c.text, &value), S_OK) << c.text;
    if (c.member != nullptr) {
      EXPECT_EQ(value[c.member].asInt(), c.expected) << c.text;
    } else {
      EXPECT_EQ(value[0].asInt(), c.expected) << c.text;
    }
  }
}

// 100000 opening brackets: the reader must return E_FAIL rather than recurse until the stack is
// exhausted.
TEST(JsonReader, DeepNestingFailsInsteadOfCrashing) {
  Json::Value value;
  EXPECT_EQ(ReadJson(std::string(100000, '['), &value), E_FAIL);
}

// The target must be non-null and hold a null value. A value already set to 1, or a null pointer,
// is refused with E_INVALIDARG. The fake stream's read counter staying at 0 shows the check
// happens before any read, and the value keeps its 1, so a refused call does not clear it.
TEST(JsonReader, TargetMustBeGivenAndNullBeforeTheStreamIsTouched) {
  auto* fake = new FakeStream("{\"a\": 1}");
  ComPtr<IStream> stream(fake);
  ComPtr<JsonReader> reader;
  ASSERT_EQ(JsonReader::CreateInstance(stream.Get(), reader.Receive()), S_OK);
  Json::Value value = 1;
  EXPECT_EQ(reader->ParseAll(&value), E_INVALIDARG);
  EXPECT_EQ(reader->ParseAll(nullptr), E_INVALIDARG);
  EXPECT_EQ(fake->reads, 0);
  EXPECT_EQ(value.asInt(), 1);
}

// Each row sets what the fake stream's Stat and Read return and the size Stat reports. A failing
// Stat or Read is passed through unchanged. A reported size of 4 GiB is refused as E_OUTOFMEMORY.
// A reported size of 20 for the 8-byte text gives E_UNEXPECTED because the read comes up short.
TEST(JsonReader, StreamFailures) {
  struct Case {
    HRESULT stat;
    HRESULT read;
    uint64_t reported_size;
    HRESULT expected;
  } cases[] = {
      {STG_E_INVALIDFUNCTION, S_OK, 8, STG_E_INVALIDFUNCTION},
      {S_OK, STG_E_MEDIUMFULL, 8, STG_E_MEDIUMFULL},
      {S_OK, S_OK, 0x100000000ull, E_OUTOFMEMORY},  // 4 GiB
      {S_OK, S_OK, 20, E_UNEXPECTED},               // fewer bytes than the size
  };
  for (const Case& c : cases) {
    auto* fake = new FakeStream("{\"a\": 1}");
    ComPtr<IStream> stream(fake);
    fake->stat_result = c.stat;
    fake->read_result = c.read;
    fake->SetReportedSize(c.reported_size);
    ComPtr<JsonReader> reader;
    ASSERT_EQ(JsonReader::CreateInstance(stream.Get(), reader.Receive()), S_OK);
    Json::Value value;
    EXPECT_EQ(reader->ParseAll(&value), c.expected);
  }
  // A memory stream read from the middle comes short as well: the caller positions it.
  ComPtr<IStream> stream = StreamOf("{\"a\": 1}");
  LARGE_INTEGER two = {};
  two.QuadPart = 2;
  // Seeking to offset 2 leaves 6 of the 8 bytes while the size still counts 8, so the reader hits
  // the short-read case. The reader does not rewind on its own, unlike ParseObjectFromJson (see
  // ParseObjectFromJsonRewindsTheStream).
  ASSERT_EQ(stream->Seek(two, STREAM_SEEK_SET, nullptr), S_OK);
  ComPtr<JsonReader> reader;
  ASSERT_EQ(JsonUtils::CreateJsonReaderOnStream(stream.Get(), reader.Receive()), S_OK);
  Json::Value value;
  EXPECT_EQ(reader->ParseAll(&value), E_UNEXPECTED);
}

// A failed creation overwrites the 0x10 marker with null, and a null out-parameter is refused. On
// success the reader starts with one reference and adds one to the stream, so the stream's count
// goes from 1 to 2, then back to 1 when the reader is released. The stream therefore lives as long
// as the reader holds it.
TEST(JsonReader, HoldsAReferenceOnItsStream) {
  auto* fake = new FakeStream("{}");
  ComPtr<IStream> stream(fake);
  JsonReader* reader = reinterpret_cast<JsonReader*>(0x10);
  EXPECT_EQ(JsonUtils::CreateJsonReaderOnStream(nullptr, &reader), E_INVALIDARG);
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(JsonUtils::CreateJsonReaderOnStream(stream.Get(), nullptr), E_INVALIDARG);
  ASSERT_EQ(JsonUtils::CreateJsonReaderOnStream(stream.Get(), &reader), S_OK);
  EXPECT_EQ(reader->GetRefCount(), 1u);
  EXPECT_EQ(fake->References(), 2u);
  reader->Release();
  EXPECT_EQ(fake->References(), 1u);
}

// ---- JsonWriter -----------------------------------------------------------------------------

TEST(JsonWriter, WritesTheStyledText) {
  // Members are written in name order, not insertion order: version is set before architecture,
  // yet architecture comes first in kVersionJson.
  ComPtr<IStream> stream = StreamOf("");
  ComPtr<JsonWriter> writer;
  ASSERT_EQ(JsonWriter::CreateInstance(stream.Get(), writer.Receive()), S_OK);
  Json::Value value;
  value["version"] = "1.3.0.0";
  value["architecture"] = "64 bit";
  ASSERT_EQ(writer->WriteAll(value), S_OK);
  EXPECT_EQ(ContentOf(stream.Get()), kVersionJson);
  EXPECT_EQ(std::string(kVersionJson).size(), 59u);
}

// The writer neither rewinds nor truncates between calls, so the second value follows the first
// and each ends in a line feed. A one-element array of a string is written on a single line as [
// "x" ].
TEST(JsonWriter, SuccessiveWritesAppend) {
  ComPtr<IStream> stream = StreamOf("");
  ComPtr<JsonWriter> writer;
  ASSERT_EQ(JsonWriter::CreateInstance(stream.Get(), writer.Receive()), S_OK);
  Json::Value first;
  first["a"] = 1;
  Json::Value second(Json::arrayValue);
  second.append("x");
  ASSERT_EQ(writer->WriteAll(first), S_OK);
  ASSERT_EQ(writer->WriteAll(second), S_OK);
  EXPECT_EQ(ContentOf(stream.Get()), "{\n   \"a\" : 1\n}\n[ \"x\" ]\n");
}

// A null value, an empty object and an empty array are each refused with E_INVALIDARG, and nothing
// reaches the stream. BuildJsonFromObject reports a record with nothing to write in the same way
// (see VersionRecordAndItsEmptyForm).
TEST(JsonWriter, EmptyValuesWriteNothing) {
  ComPtr<IStream> stream = StreamOf("");
  ComPtr<JsonWriter> writer;
  ASSERT_EQ(JsonWriter::CreateInstance(stream.Get(), writer.Receive()), S_OK);
  for (const Json::Value& empty :
       {Json::Value(), Json::Value(Json::objectValue), Json::Value(Json::arrayValue)}) {
    EXPECT_EQ(writer->WriteAll(empty), E_INVALIDARG);
  }
  EXPECT_EQ(ContentOf(stream.Get()), "");
}

// With short_write false, Write fails with STG_E_MEDIUMFULL, which is passed through. With
// short_write true, Write reports S_OK but writes fewer bytes than asked, and the writer turns
// that into ERROR_INVALID_STATE. CreateInstance needs both a stream and an out-parameter, and it
// nulls the out-parameter when the stream is missing.
TEST(JsonWriter, StreamFailures) {
  Json::Value value;
  value["a"] = 1;
  for (bool short_write : {false, true}) {
    auto* fake = new FakeStream();
    ComPtr<IStream> stream(fake);
    fake->write_result = short_write ? S_OK : STG_E_MEDIUMFULL;
    fake->short_write = short_write;
    ComPtr<JsonWriter> writer;
    ASSERT_EQ(JsonWriter::CreateInstance(stream.Get(), writer.Receive()), S_OK);
    EXPECT_EQ(writer->WriteAll(value),
              short_write ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : STG_E_MEDIUMFULL);
  }
  JsonWriter* writer = reinterpret_cast<JsonWriter*>(0x10);
  EXPECT_EQ(JsonWriter::CreateInstance(nullptr, &writer), E_INVALIDARG);
  EXPECT_EQ(writer, nullptr);
  ComPtr<IStream> stream = StreamOf("");
  EXPECT_EQ(JsonWriter::CreateInstance(stream.Get(), nullptr), E_INVALIDARG);
}

// ---- Field accessors ------------------------------------------------------------------------

TEST(JsonParserUtils, AccessorsTakeOnlyTheirKinds) {
  // The record is a zeroed, 8-aligned 64-byte buffer. Every row uses offset 0, so each accessor
  // reads and writes the start of the buffer whatever its field type.
  alignas(8) BYTE record[64] = {};
  ChildRecord child_record;
  void* child = &child_record;
  // Each kind from 0 to 13 is tried against every accessor pair. A setter or getter must return
  // S_OK for its own kinds and E_INVALIDARG for all others. As this test expects them, 1, 5 and 12
  // take strings, 6 and 7 objects, 8 to 11 arrays, and 2, 3 and 4 the boolean, 32-bit and unsigned
  // accessors; 0 and 13 are taken by none of these.
  for (uint32_t kind = 0; kind <= 13; ++kind) {
    JsonPropertyMapping row = {
        static_cast<JsonPropertyKind>(kind), "x", nullptr, nullptr, nullptr, 0};
    bool string_kind = kind == 1 || kind == 5 || kind == 12;
    bool object_kind = kind == 6 || kind == 7;
    bool array_kind = kind >= 8 && kind <= 11;
    auto expect = [kind](bool accepted, HRESULT hr, const char* what) {
      EXPECT_EQ(hr, accepted ? S_OK : E_INVALIDARG) << what << " with kind " << kind;
    };
    // Reset between groups, so one accessor's leftovers cannot pass for another's value.
    memset(record, 0, sizeof(record));

    // The setter takes UTF-8 and stores a wide string, and the getter converts back, so the
    // multibyte text must come out byte for byte.
    expect(string_kind, JsonParserUtils::SetStringProperty("t\xC3\xA9", &row, record), "SetString");
    ScopedCoMem<char> text;
    HRESULT hr = JsonParserUtils::TryGetStringProperty(record, &row, text.Receive());
    expect(string_kind, hr, "TryGetString");
    if (string_kind) {
      EXPECT_STREQ(text.Get(), "t\xC3\xA9");
      // The stored wide string sits in the first pointer-sized slot. It comes from the COM task
      // allocator and is freed here because a plain byte buffer has no destructor.
      CoTaskMemFree(*reinterpret_cast<WCHAR**>(record));
      memset(record, 0, sizeof(record));
    }

    bool flag = false;
    expect(kind == 2, JsonParserUtils::SetBooleanProperty(true, &row, record), "SetBoolean");
    expect(kind == 2, JsonParserUtils::GetBooleanProperty(record, &row, &flag), "GetBoolean");
    // flag ends true only for kind 2: for every other kind the refused setter wrote nothing and
    // the refused getter left flag false.
    EXPECT_EQ(flag, kind == 2);
    int32_t integer = 0;
    expect(kind == 3, JsonParserUtils::SetIntegerProperty(-9, &row, record), "SetInteger");
    expect(kind == 3, JsonParserUtils::GetIntegerProperty(record, &row, &integer), "GetInteger");
    // Likewise the integer reads back -9 only for kind 3 and stays 0 when refused; the unsigned
    // check below works the same way for kind 4.
    EXPECT_EQ(integer, kind == 3 ? -9 : 0);
    uint32_t count = 0;
    expect(kind == 4, JsonParserUtils::SetUInt32Property(9, &row, record), "SetUInt32");
    expect(kind == 4, JsonParserUtils::GetUInt32Property(record, &row, &count), "GetUInt32");
    EXPECT_EQ(count, kind == 4 ? 9u : 0u);
    memset(record, 0, sizeof(record));

    void* got = nullptr;
    expect(object_kind, JsonParserUtils::SetObjectProperty(child, &row, record), "SetObject");
    expect(object_kind, JsonParserUtils::GetObjectProperty(record, &row, &got), "GetObject");
    // The object setter stores only the pointer, and the getter returns that same pointer for
    // kinds 6 and 7. The child is a stack object, not owned by the buffer, so nothing is freed.
    EXPECT_EQ(got, object_kind ? child : nullptr);
    memset(record, 0, sizeof(record));

    const PointerArray* array = nullptr;
    expect(array_kind, JsonParserUtils::AddToArrayProperty(child, &row, record), "AddToArray");
    expect(array_kind, JsonParserUtils::GetArrayProperty(record, &row, &array), "GetArray");
    if (array_kind) {
      // For array kinds the field at offset 0 is itself a PointerArray, so the getter returns the
      // buffer's own address, holding the one appended entry.
      ASSERT_EQ(array, reinterpret_cast<PointerArray*>(record));
      EXPECT_EQ(array->count, 1u);
      EXPECT_EQ(array->items[0], child);
      // The entry is a stack object, so no deleter is passed; FreeEntries resets the array as
      // GrowsBy32AndZeroesTheNewSlots shows.
      reinterpret_cast<PointerArray*>(record)->FreeEntries(nullptr);
    }
  }
}

// A null string field is not an error: TryGetStringProperty returns S_FALSE and overwrites the
// 0x10 marker with null.
TEST(JsonParserUtils, NullFieldReadsAsFalseResult) {
  WCHAR* field = nullptr;
  JsonPropertyMapping row = {kStringProperty, "x", nullptr, nullptr, nullptr, 0};
  char* text = reinterpret_cast<char*>(0x10);
  EXPECT_EQ(JsonParserUtils::TryGetStringProperty(&field, &row, &text), S_FALSE);
  EXPECT_EQ(text, nullptr);
}

// Each entry point refuses a null text, row, record, output, value or table with E_INVALIDARG.
TEST(JsonParserUtils, NullArgumentsAreRefused) {
  JsonPropertyMapping row = {kStringProperty, "x", nullptr, nullptr, nullptr, 0};
  BYTE record[16] = {};
  char* text = nullptr;
  EXPECT_EQ(JsonParserUtils::SetStringProperty(nullptr, &row, record), E_INVALIDARG);
  EXPECT_EQ(JsonParserUtils::SetStringProperty("a", nullptr, record), E_INVALIDARG);
  EXPECT_EQ(JsonParserUtils::SetStringProperty("a", &row, nullptr), E_INVALIDARG);
  EXPECT_EQ(JsonParserUtils::TryGetStringProperty(record, &row, nullptr), E_INVALIDARG);
  EXPECT_EQ(JsonParserUtils::TryGetStringProperty(nullptr, &row, &text), E_INVALIDARG);
  Json::Value value;
  const JsonValueParsingData* table = JsonParsingMappingTable<ScalarRecord>::GetPropertyTable();
  EXPECT_EQ(JsonParserUtils::ParseObjectFromJsonValue(nullptr, table, record), E_INVALIDARG);
  EXPECT_EQ(JsonParserUtils::ParseObjectFromJsonValue(&value, nullptr, record), E_INVALIDARG);
  EXPECT_EQ(JsonParserUtils::ParseObjectFromJsonValue(&value, table, nullptr), E_INVALIDARG);
  EXPECT_EQ(JsonParserUtils::BuildJsonValueFromObject(nullptr, table, &value), E_INVALIDARG);
  EXPECT_EQ(JsonParserUtils::BuildJsonValueFromObject(record, nullptr, &value), E_INVALIDARG);
  EXPECT_EQ(JsonParserUtils::BuildJsonValueFromObject(record, table, nullptr), E_INVALIDARG);
}

// After 33 appends the capacity is 64, two steps of 32, and slots 33 to 63 hold null. A null entry
// counts like any other. FreeEntries returns the array to null items, count 0 and capacity 0.
TEST(PointerArray, GrowsBy32AndZeroesTheNewSlots) {
  PointerArray array;
  int values[40];
  for (int i = 0; i < 33; ++i) ASSERT_EQ(array.Append(&values[i]), S_OK);
  EXPECT_EQ(array.count, 33u);
  EXPECT_EQ(array.capacity, 64u);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(array.items[i], &values[i]);
  for (int i = 33; i < 64; ++i) EXPECT_EQ(array.items[i], nullptr);
  ASSERT_EQ(array.Append(nullptr), S_OK);  // null entries are allowed
  EXPECT_EQ(array.count, 34u);
  array.FreeEntries(nullptr);
  EXPECT_EQ(array.items, nullptr);
  EXPECT_EQ(array.count, 0u);
  EXPECT_EQ(array.capacity, 0u);
}

// ---- Object life cycle ----------------------------------------------------------------------

TEST_F(JsonRecordTest, LifeCycleRowRules) {
  // This row names ChildRecord's table, create and destroy functions. CreateParsedObject calls
  // create; DeleteParsedObject calls destroy and nulls the place, so the second delete on a null
  // place does nothing.
  JsonPropertyMapping complete = {kObjectProperty,
                                  "c",
                                  &JsonParsingMappingTable<ChildRecord>::GetPropertyTable,
                                  &JsonParsingMappingTable<ChildRecord>::CreateInstanceForParsing,
                                  &JsonParsingMappingTable<ChildRecord>::DeleteParsedObject,
                                  0};
  void* object = nullptr;
  ASSERT_EQ(JsonParserUtils::CreateParsedObject(&complete, &object), S_OK);
  EXPECT_NE(object, nullptr);
  JsonParserUtils::DeleteParsedObject(&complete, &object);
  EXPECT_EQ(object, nullptr);
  JsonParserUtils::DeleteParsedObject(&complete, &object);  // a null place content is fine

  JsonPropertyMapping no_create = complete;
  no_create.create = nullptr;
  JsonPropertyMapping no_delete = complete;
  no_delete.destroy = nullptr;
  // A row lacking either function is refused with ERROR_INVALID_STATE and the place is nulled.
  // Creation needs the destroy function too, since an object made without it could not be deleted
  // through the row.
  for (const JsonPropertyMapping* row : {&no_create, &no_delete}) {
    object = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(JsonParserUtils::CreateParsedObject(row, &object),
              HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    EXPECT_EQ(object, nullptr);
  }
  JsonPropertyMapping scalar = complete;
  scalar.kind = kStringProperty;
  // A string-kind row is refused with E_INVALIDARG even though it holds both functions.
  EXPECT_EQ(JsonParserUtils::CreateParsedObject(&scalar, &object), E_INVALIDARG);

  // Only rows that own a child table have one.
  const JsonValueParsingData* table = nullptr;
  // GetValueParsingData succeeds for both rows but gives a table only for the object row; for the
  // string row it gives null.
  ASSERT_EQ(JsonParserUtils::GetValueParsingData(&complete, &table), S_OK);
  EXPECT_EQ(table, JsonParsingMappingTable<ChildRecord>::GetPropertyTable());
  ASSERT_EQ(JsonParserUtils::GetValueParsingData(&scalar, &table), S_OK);
  EXPECT_EQ(table, nullptr);

  // A child of a row that cannot make one attaches nothing.
  ParentRecord parent;
  void* child = nullptr;
  // When creation is refused, nothing is attached to the parent and child stays null.
  EXPECT_EQ(JsonParserUtils::CreateChildObject(&no_create, &parent, &child),
            HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(JsonParserUtils::CreateChildObject(&scalar, &parent, &child), E_INVALIDARG);
}

// Entries 1 and 3 of ParentRecord's table are its child and children rows. For the single-object
// row the new child goes into the parent's pointer field; for the array row it is appended to the
// parent's PointerArray.
TEST_F(JsonRecordTest, CreateChildObjectAttachesToTheParent) {
  const JsonValueParsingData* table = JsonParsingMappingTable<ParentRecord>::GetPropertyTable();
  const JsonPropertyMapping* child_row = &table->properties[1];     // "child"
  const JsonPropertyMapping* children_row = &table->properties[3];  // "children"
  ScopedRecord<ParentRecord> parent;
  ASSERT_EQ(JsonParsingMappingTable<ParentRecord>::Create(parent.Receive()), S_OK);
  void* child = nullptr;
  ASSERT_EQ(JsonParserUtils::CreateChildObject(child_row, parent.Get(), &child), S_OK);
  EXPECT_EQ(static_cast<void*>(parent->child), child);
  ASSERT_EQ(JsonParserUtils::CreateChildObject(children_row, parent.Get(), &child), S_OK);
  ASSERT_EQ(parent->children.count, 1u);
  EXPECT_EQ(parent->children.items[0], child);
}

// ---- Filling records ------------------------------------------------------------------------

TEST_F(JsonRecordTest, ScalarKinds) {
  // Each JSON text is read, then pushed through ScalarRecord's table. The fields are checked even
  // when the walk fails, which shows what was written before it stopped.
  struct Case {
    const char* json;
    HRESULT expected;
    const WCHAR* text;
    bool flag;
    int32_t number;
    uint32_t count;
  } cases[] = {
      {R"({"text":"hi","flag":true,"number":-7,"count":4294967295})", S_OK, WIDE("hi"), true, -7,
       4294967295u},
      {R"({"text":"h\u00e9 \ud83d\ude00"})", S_OK, WIDE("h\u00e9 \U0001F600"), false, 0, 0},
      {R"({"text":null,"flag":null,"number":null,"count":null})", S_OK, nullptr, false, 0, 0},
      {R"({"Text":"x","other":[1,2],"number":3})", S_OK, nullptr, false, 3, 0},
      {R"({"number":5.0,"count":3.0})", S_OK, nullptr, false, 5, 3},
      {R"({"number":-2147483648,"count":0})", S_OK, nullptr, false, -2147483647 - 1, 0},
      {R"({"count":2147483648})", S_OK, nullptr, false, 0, 2147483648u},
      {R"({"number":5.5})", E_INVALIDARG, nullptr, false, 0, 0},
      {R"({"number":2147483648})", E_INVALIDARG, nullptr, false, 0, 0},
      {R"({"number":"5"})", E_INVALIDARG, nullptr, false, 0, 0},
      {R"({"number":true})", E_INVALIDARG, nullptr, false, 0, 0},
      {R"({"count":-1})", E_INVALIDARG, nullptr, false, 0, 0},
      {R"({"count":4294967296})", E_INVALIDARG, nullptr, false, 0, 0},
      {R"({"count":1.5})", E_INVALIDARG, nullptr, false, 0, 0},
      {R"({"text":5})", E_INVALIDARG, nullptr, false, 0, 0},
      {R"({"text":{}})", E_INVALIDARG, nullptr, false, 0, 0},
      {R"({"flag":1})", E_INVALIDARG, nullptr, false, 0, 0},
      {R"({"flag":"true"})", E_INVALIDARG, nullptr, false, 0, 0},
      // The first failing row ends the walk: earlier fields stay set, later ones are not read.
      {R"({"text":"kept","flag":"no","number":3})", E_INVALIDARG, WIDE("kept"), false, 0, 0},
  };
  // The cases show the rules: unknown members and differently cased names such as "Text" are
  // ignored; null leaves a field at its default; 5.0 reads as the integer 5 but 5.5 is refused;
  // -2147483648 fits the signed field and 2147483648 does not; the unsigned field takes 0 to
  // 4294967295 but not -1 or 4294967296; strings and booleans refuse every other JSON type; and a
  // surrogate pair becomes one character.
  const JsonValueParsingData* table = JsonParsingMappingTable<ScalarRecord>::GetPropertyTable();
  for (const Case& c : cases) {
    Json::Value value;
    ASSERT_EQ(ReadJson(c.json, &value), S_OK) << c.json;
    ScalarRecord record;
    EXPECT_EQ(JsonParserUtils::ParseObjectFromJsonValue(&value, table, &record), c.expected)
        << c.json;
    EXPECT_EQ(Text(record.text), Text(c.text)) << c.json;
    EXPECT_EQ(record.flag, c.flag) << c.json;
    EXPECT_EQ(record.number, c.number) << c.json;
    EXPECT_EQ(record.count, c.count) << c.json;
    // ScalarRecord does not free its text, so each iteration frees it here.
    CoTaskMemFree(record.text);
  }
}

// 64-bit numbers (times in seconds) are read and written whole, through their own field: the
// 32-bit field beside them is never touched, and 2038 and later come out as they are.
TEST_F(JsonRecordTest, Integer64Kind) {
  // small is preset to 77 and must survive every case, failures included, which shows the 64-bit
  // row touches only its own field. The int64 maximum parses and one more is refused; 5.0 reads as
  // 5; 5.5 and a quoted number are refused; null leaves 0.
  struct Case {
    const char* json;
    HRESULT expected;
    int64_t seconds;
  } const cases[] = {
      {R"({"seconds":0})", S_OK, 0},
      {R"({"seconds":2147483647})", S_OK, 2147483647},
      {R"({"seconds":2147483648})", S_OK, 2147483648ll},  // 2038-01-19 03:14:08 UTC
      {R"({"seconds":4102444800})", S_OK, 4102444800ll},  // 2100
      {R"({"seconds":-1})", S_OK, -1},
      {R"({"seconds":9223372036854775807})", S_OK, 9223372036854775807ll},
      {R"({"seconds":5.0})", S_OK, 5},
      {R"({"seconds":null})", S_OK, 0},
      {R"({"seconds":5.5})", E_INVALIDARG, 0},
      {R"({"seconds":9223372036854775808})", E_INVALIDARG, 0},
      {R"({"seconds":"5"})", E_INVALIDARG, 0},
  };
  const JsonValueParsingData* table = JsonParsingMappingTable<TimeRecord>::GetPropertyTable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Json::Value value;
    ASSERT_EQ(ReadJson(c.json, &value), S_OK);
    TimeRecord record;
    record.small = 77;
    EXPECT_EQ(JsonParserUtils::ParseObjectFromJsonValue(&value, table, &record), c.expected);
    EXPECT_EQ(record.seconds, c.seconds);
    EXPECT_EQ(record.small, 77);
  }

  // Building writes each value in full decimal, including values above 2147483647 and below
  // -2147483648. Members come out sorted, seconds before small.
  for (int64_t seconds : {int64_t{0}, int64_t{2147483647}, int64_t{2147483648}, int64_t{4102444800},
                          int64_t{-2147483649}}) {
    SCOPED_TRACE(seconds);
    TimeRecord record;
    record.seconds = seconds;
    record.small = -3;
    HRESULT hr = E_FAIL;
    EXPECT_EQ(BuildText(&record, &hr),
              "{\n   \"seconds\" : " + std::to_string(seconds) + ",\n   \"small\" : -3\n}\n");
    EXPECT_EQ(hr, S_OK);
  }
}

// A row's kind must fit its field's type, or the table does not compile.
static_assert(JsonFieldFits<int64_t>(kInteger64Property));
static_assert(!JsonFieldFits<int64_t>(kIntegerProperty));
static_assert(!JsonFieldFits<int32_t>(kInteger64Property));
static_assert(JsonFieldFits<int32_t>(kIntegerProperty));
static_assert(!JsonFieldFits<uint32_t>(kIntegerProperty));
static_assert(JsonFieldFits<uint32_t>(kUInt32Property));
static_assert(!JsonFieldFits<int>(kBooleanProperty) && JsonFieldFits<bool>(kBooleanProperty));
static_assert(JsonFieldFits<WCHAR*>(kStringProperty) && JsonFieldFits<const WCHAR*>(kMapKey));
static_assert(!JsonFieldFits<char*>(kStringProperty) && !JsonFieldFits<WCHAR*>(kIntegerProperty));
static_assert(JsonFieldFits<ChildRecord*, ChildRecord>(kObjectProperty));
static_assert(!JsonFieldFits<StringRecord*, ChildRecord>(kObjectProperty));
static_assert(JsonFieldFits<PointerArray, ChildRecord>(kObjectArrayProperty));
static_assert(!JsonFieldFits<PointerArray>(kObjectArrayProperty));
static_assert(!JsonFieldFits<ChildRecord*, ChildRecord>(kStringMapProperty));

// A table with no rows fills nothing and succeeds whatever the value is, even a string. A null
// value is read as an object whose every member is null, so the full ScalarRecord table also
// succeeds and text stays null.
TEST_F(JsonRecordTest, EmptyTableAndNullValue) {
  JsonValueParsingData empty = {nullptr, 0};
  Json::Value value = "anything";
  ScalarRecord record;
  EXPECT_EQ(JsonParserUtils::ParseObjectFromJsonValue(&value, &empty, &record), S_OK);
  // A null value reads as null for every name: nothing is filled, nothing fails.
  Json::Value null_value;
  EXPECT_EQ(JsonParserUtils::ParseObjectFromJsonValue(
                &null_value, JsonParsingMappingTable<ScalarRecord>::GetPropertyTable(), &record),
            S_OK);
  EXPECT_EQ(record.text, nullptr);
}

// WrappedRecord's root row names a member, data, whose object holds the fields, so the outer text
// is ignored. data must be present and be an object: a missing, null, string or array data is
// refused, and the record place stays null.
TEST_F(JsonRecordTest, NamedRootRow) {
  struct Case {
    const char* json;
    HRESULT expected;
    const WCHAR* text;
  } cases[] = {
      {R"({"data":{"text":"inside"},"text":"outside"})", S_OK, WIDE("inside")},
      {R"({"data":{}})", S_OK, nullptr},
      {R"({})", E_INVALIDARG, nullptr},
      {R"({"data":null})", E_INVALIDARG, nullptr},
      {R"({"data":"text"})", E_INVALIDARG, nullptr},
      {R"({"data":[{"text":"x"}]})", E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    ScopedRecord<WrappedRecord> record;
    EXPECT_EQ(ParseText(c.json, record.Receive()), c.expected) << c.json;
    if (c.expected == S_OK) {
      ASSERT_NE(record.Get(), nullptr);
      EXPECT_EQ(Text(record->text), Text(c.text)) << c.json;
    } else {
      EXPECT_EQ(record.Get(), nullptr);
    }
  }
}

// label is a plain string in the JSON but becomes a StringRecord child holding it in value.
// children, tags, objects and strings fill PointerArrays of child records.
TEST_F(JsonRecordTest, ChildRecordsArraysAndMaps) {
  const char* json = R"({
    "title": "t",
    "child": {"name": "c", "size": 3},
    "label": "L",
    "children": [{"name": "a", "size": 1}, null, {"name": "b"}],
    "tags": ["x", null, "y"],
    "objects": {"k2": {"name": "two", "size": 2}, "k1": {"name": "one"}, "skip": null},
    "strings": {"b": "B", "a": "A", "n": null}
  })";
  ScopedRecord<ParentRecord> record;
  ASSERT_EQ(ParseText(json, record.Receive()), S_OK);
  EXPECT_EQ(Text(record->title), WIDE("t"));
  ASSERT_NE(record->child, nullptr);
  EXPECT_EQ(Text(record->child->name), WIDE("c"));
  EXPECT_EQ(record->child->size, 3);
  ASSERT_NE(record->label, nullptr);
  EXPECT_EQ(Text(record->label->value), WIDE("L"));

  // Null elements and null map members make no child.
  auto children = Entries<ChildRecord>(record->children);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(Text(children[0]->name), WIDE("a"));
  EXPECT_EQ(children[0]->size, 1);
  EXPECT_EQ(Text(children[1]->name), WIDE("b"));
  auto tags = Entries<StringRecord>(record->tags);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(Text(tags[0]->value), WIDE("x"));
  EXPECT_EQ(Text(tags[1]->value), WIDE("y"));

  // Map entries come in byte order of their names, each holding its key.
  auto objects = Entries<ObjectMapEntry>(record->objects);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(Text(objects[0]->key), WIDE("k1"));
  EXPECT_EQ(Text(objects[0]->name), WIDE("one"));
  EXPECT_EQ(Text(objects[1]->key), WIDE("k2"));
  EXPECT_EQ(objects[1]->size, 2);
  auto strings = Entries<StringMapEntry>(record->strings);
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(Text(strings[0]->key), WIDE("a"));
  EXPECT_EQ(Text(strings[0]->value), WIDE("A"));
  EXPECT_EQ(Text(strings[1]->key), WIDE("b"));
  EXPECT_EQ(Text(strings[1]->value), WIDE("B"));
  // 1 parent, 1 child, 1 label, 2 children, 2 tags, 2 objects, 2 strings.
  EXPECT_EQ(g_live_test_records - live_at_start_, 11);
}

// Each case has one wrong type somewhere in the tree, sometimes in a later array element or map
// entry after a good one. The parse fails with E_INVALIDARG, the place stays null, and the
// live-record count is back at its start, so every child attached before the failure is freed with
// the parent.
TEST_F(JsonRecordTest, WrongTypesInChildKindsFailAndLeaveNothing) {
  const char* cases[] = {
      R"({"child":"text"})",
      R"({"child":[1]})",
      R"({"label":{}})",
      R"({"label":1})",
      R"({"children":{}})",
      R"({"children":["text"]})",
      R"({"children":[{"name":5}]})",
      R"({"children":[{"name":"ok"},{"size":"bad"}]})",
      R"({"tags":"x"})",
      R"({"tags":["a",1]})",
      R"({"tags":[["a"]]})",
      R"({"objects":[]})",
      R"({"objects":{"k":"text"}})",
      R"({"objects":{"k":{"size":"bad"}}})",
      R"({"strings":"x"})",
      R"({"strings":{"k":1}})",
      R"({"strings":{"k":{}}})",
  };
  for (const char* json : cases) {
    ScopedRecord<ParentRecord> record;
    EXPECT_EQ(ParseText(json, record.Receive()), E_INVALIDARG) << json;
    EXPECT_EQ(record.Get(), nullptr) << json;
    EXPECT_EQ(g_live_test_records, live_at_start_) << json;
  }
}

namespace {

// Rows that break the engine's table rules, for the checks that catch them.
struct MapHolder {
  // Gives the map row below a PointerArray at a real offset inside a record.
  PointerArray map;
};

// A map row whose entries use ChildRecord's table. Both the parse and the build end with E_FAIL
// for this table.
const JsonPropertyMapping kMapWithoutKeyRow[] = {
    {kObjectMapProperty, "m", &JsonParsingMappingTable<ChildRecord>::GetPropertyTable,
     &JsonParsingMappingTable<ChildRecord>::CreateInstanceForParsing,
     &JsonParsingMappingTable<ChildRecord>::DeleteParsedObject, offsetof(MapHolder, map)},
};
const JsonValueParsingData kMapWithoutKeyTable = {kMapWithoutKeyRow, 1};

// A kind past the last one the engine knows (kInteger64Property, 13).
const JsonPropertyMapping kUnknownKindRow[] = {
    {static_cast<JsonPropertyKind>(14), "odd", nullptr, nullptr, nullptr, 0},
};
// A one-row table holding the unknown kind.
const JsonValueParsingData kUnknownKindTable = {kUnknownKindRow, 1};

}  // namespace

TEST_F(JsonRecordTest, BrokenTablesAreCaught) {
  Json::Value value;
  ASSERT_EQ(ReadJson(R"({"m":{"k":{"name":"x"}},"odd":1})", &value), S_OK);
  MapHolder holder;
  EXPECT_EQ(JsonParserUtils::ParseObjectFromJsonValue(&value, &kMapWithoutKeyTable, &holder),
            E_FAIL);
  Json::Value built;
  EXPECT_EQ(JsonParserUtils::BuildJsonValueFromObject(&holder, &kMapWithoutKeyTable, &built),
            E_FAIL);
  // The parse may have attached entries before failing, so the holder's map is freed with
  // ChildRecord's deleter.
  holder.map.FreeEntries(&JsonParsingMappingTable<ChildRecord>::DeleteParsedObject);

  BYTE record[8] = {};
  // A kind the engine does not know is refused with E_INVALIDARG by both walks.
  EXPECT_EQ(JsonParserUtils::ParseObjectFromJsonValue(&value, &kUnknownKindTable, record),
            E_INVALIDARG);
  EXPECT_EQ(JsonParserUtils::BuildJsonValueFromObject(record, &kUnknownKindTable, &built),
            E_INVALIDARG);

  // Root entry points take only a one-row kRootObject table.
  ComPtr<IStream> stream = StreamOf("{}");
  ComPtr<JsonReader> reader;
  ASSERT_EQ(JsonUtils::CreateJsonReaderOnStream(stream.Get(), reader.Receive()), S_OK);
  const JsonValueParsingData* not_root = JsonParsingMappingTable<ScalarRecord>::GetPropertyTable();
  void* place = reinterpret_cast<void*>(0x10);
  // ScalarRecord's own table is not a one-row root table, so both root entry points refuse it, and
  // the parse overwrites the 0x10 marker with null.
  EXPECT_EQ(JsonParser::ParseRootValueFromJsonReader(reader.Get(), not_root, &place), E_INVALIDARG);
  EXPECT_EQ(place, nullptr);
  ComPtr<JsonWriter> writer;
  ASSERT_EQ(JsonWriter::CreateInstance(stream.Get(), writer.Receive()), S_OK);
  ScalarRecord scalars;
  EXPECT_EQ(JsonParser::BuildJsonFromRootObject(&scalars, not_root, writer.Get()), E_INVALIDARG);
}

// ---- Root entry points ----------------------------------------------------------------------

TEST_F(JsonRecordTest, ParseObjectFromJsonOutcomes) {
  // E_FAIL comes from the reader on malformed text, and from ScalarRecord's ParseAll when its text
  // member is missing, the empty document included. E_INVALIDARG comes from the engine, for a
  // wrong type or an array root. Only S_OK leaves a record.
  struct Case {
    std::string json;
    HRESULT expected;
  } cases[] = {
      {R"({"text":"here"})", S_OK},
      {std::string("{\"text\":\"here\"}\0", 16), S_OK},  // as LoadFileToIStream delivers it
      {"", E_FAIL},                                      // parses, but ParseAll wants "text"
      {R"({"number":1})", E_FAIL},
      {R"({"text":1})", E_INVALIDARG},  // the engine refuses
      {R"({"text":"here")", E_FAIL},    // not JSON
      {R"(["text"])", E_INVALIDARG},    // no members to look up
  };
  // The case built with an explicit length of 16 keeps its trailing zero byte and still parses.
  for (const Case& c : cases) {
    ScopedRecord<ScalarRecord> record;
    EXPECT_EQ(ParseText(c.json, record.Receive()), c.expected) << c.json;
    EXPECT_EQ(record.Get() != nullptr, c.expected == S_OK) << c.json;
    if (record.Get() != nullptr) {
      EXPECT_EQ(Text(record->text), WIDE("here"));
    }
  }
}

// ParseObjectFromJson seeks to the start first, so a stream left at its end is read whole. A
// failing Seek is returned unchanged and the place is nulled; a null stream or null place is
// refused.
TEST_F(JsonRecordTest, ParseObjectFromJsonRewindsTheStream) {
  ComPtr<IStream> stream = StreamOf(R"({"text":"from the start"})");
  LARGE_INTEGER move = {};
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_END, nullptr), S_OK);
  ScopedRecord<ScalarRecord> record;
  ASSERT_EQ(JsonParser::ParseObjectFromJson(stream.Get(), record.Receive()), S_OK);
  EXPECT_EQ(Text(record->text), WIDE("from the start"));

  ScalarRecord* place = reinterpret_cast<ScalarRecord*>(0x10);
  EXPECT_EQ(JsonParser::ParseObjectFromJson(static_cast<IStream*>(nullptr), &place), E_INVALIDARG);
  EXPECT_EQ(place, nullptr);
  EXPECT_EQ(JsonParser::ParseObjectFromJson<ScalarRecord>(stream.Get(), nullptr), E_INVALIDARG);

  auto* fake = new FakeStream(R"({"text":"x"})");
  ComPtr<IStream> failing(fake);
  fake->seek_result = STG_E_INVALIDFUNCTION;
  place = reinterpret_cast<ScalarRecord*>(0x10);
  EXPECT_EQ(JsonParser::ParseObjectFromJson(failing.Get(), &place), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(place, nullptr);
}

// An empty stream reads as a null value, which parses into a newly made record with every field at
// its initial state instead of failing.
TEST_F(JsonRecordTest, EmptyStreamGivesAnEmptyRecord) {
  ScopedRecord<ParentRecord> record;
  ASSERT_EQ(ParseText("", record.Receive()), S_OK);
  EXPECT_EQ(record->title, nullptr);
  EXPECT_EQ(record->child, nullptr);
  EXPECT_EQ(record->children.count, 0u);
}

// ---- Building JSON --------------------------------------------------------------------------

TEST(JsonBuild, ScalarsAreAlwaysWrittenEmptyStringsNever) {
  // Integer, unsigned and boolean fields are written even at zero or false, while a null or empty
  // string is left out. Quotes, backslashes and line feeds are escaped, a slash is kept as is, and
  // non-ASCII characters are written as raw UTF-8.
  struct Case {
    const WCHAR* text;
    bool flag;
    int32_t number;
    uint32_t count;
    const char* json;
  } cases[] = {
      {WIDE("hi"), false, 0, 0,
       "{\n   \"count\" : 0,\n   \"flag\" : false,\n   \"number\" : 0,\n   \"text\" : \"hi\"\n}\n"},
      {nullptr, true, -2147483647 - 1, 4294967295u,
       "{\n   \"count\" : 4294967295,\n   \"flag\" : true,\n   \"number\" : -2147483648\n}\n"},
      {WIDE(""), false, 1, 2, "{\n   \"count\" : 2,\n   \"flag\" : false,\n   \"number\" : 1\n}\n"},
      {WIDE("a/b \"q\" \\ \u00e9\n"), false, 0, 0,
       "{\n   \"count\" : 0,\n   \"flag\" : false,\n   \"number\" : 0,\n"
       "   \"text\" : \"a/b \\\"q\\\" \\\\ \xC3\xA9\\n\"\n}\n"},
  };
  for (const Case& c : cases) {
    // record.text points into this WString, which lives until the end of the iteration; nothing
    // frees it through the record.
    WString text = c.text != nullptr ? c.text : WIDE("");
    ScalarRecord record;
    record.text = c.text != nullptr ? text.data() : nullptr;
    record.flag = c.flag;
    record.number = c.number;
    record.count = c.count;
    HRESULT hr = E_FAIL;
    EXPECT_EQ(BuildText(&record, &hr), c.json);
    EXPECT_EQ(hr, S_OK);
  }
}

// CreateInstance fills the version record so that it builds to kVersionJson. A default-constructed
// record has only missing strings and builds an empty value, which the writer refuses, so the
// result is E_INVALIDARG with no stream. A null record is refused and nulls the out stream.
TEST(JsonBuild, VersionRecordAndItsEmptyForm) {
  ScopedRecord<DllVersionInformation> version;
  ASSERT_EQ(DllVersionInformation::CreateInstance(version.Receive()), S_OK);
  HRESULT hr = E_FAIL;
  EXPECT_EQ(BuildText(version.Get(), &hr), kVersionJson);
  EXPECT_EQ(hr, S_OK);

  // A record whose only rows are strings, all missing, builds nothing to write.
  DllVersionInformation empty;
  EXPECT_EQ(BuildText(&empty, &hr), "");
  EXPECT_EQ(hr, E_INVALIDARG);
  IStream* stream = reinterpret_cast<IStream*>(0x10);
  EXPECT_EQ(JsonParser::BuildJsonFromObject<DllVersionInformation>(nullptr, &stream), E_INVALIDARG);
  EXPECT_EQ(stream, nullptr);
}

// BuildJsonFromObject leaves the stream at the end of the 59 bytes it wrote, not rewound to the
// start.
TEST(JsonBuild, StreamStandsAtTheEndOfTheText) {
  ScopedRecord<DllVersionInformation> version;
  ASSERT_EQ(DllVersionInformation::CreateInstance(version.Receive()), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(JsonParser::BuildJsonFromObject(version.Get(), stream.Receive()), S_OK);
  LARGE_INTEGER zero = {};
  ULARGE_INTEGER position = {};
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_CUR, &position), S_OK);
  EXPECT_EQ(position.QuadPart, 59u);
}

// Parsing and then building gives members in name order at every level. Null array elements and
// null map members are dropped, a missing integer is written as 0 (b's size), map entries are
// written under their stored keys, and label goes back out as a plain string.
TEST_F(JsonRecordTest, ChildKindsRoundTrip) {
  const char* json = R"({
    "title": "t",
    "child": {"name": "c", "size": 3},
    "label": "L",
    "children": [{"name": "a", "size": 1}, null, {"name": "b"}],
    "tags": ["x", null, "y"],
    "objects": {"k2": {"name": "two", "size": 2}, "k1": {"name": "one"}},
    "strings": {"b": "B", "a": "A"}
  })";
  ScopedRecord<ParentRecord> record;
  ASSERT_EQ(ParseText(json, record.Receive()), S_OK);
  HRESULT hr = E_FAIL;
  EXPECT_EQ(BuildText(record.Get(), &hr),
            "{\n"
            "   \"child\" : {\n"
            "      \"name\" : \"c\",\n"
            "      \"size\" : 3\n"
            "   },\n"
            "   \"children\" : [\n"
            "      {\n"
            "         \"name\" : \"a\",\n"
            "         \"size\" : 1\n"
            "      },\n"
            "      {\n"
            "         \"name\" : \"b\",\n"
            "         \"size\" : 0\n"
            "      }\n"
            "   ],\n"
            "   \"label\" : \"L\",\n"
            "   \"objects\" : {\n"
            "      \"k1\" : {\n"
            "         \"name\" : \"one\",\n"
            "         \"size\" : 0\n"
            "      },\n"
            "      \"k2\" : {\n"
            "         \"name\" : \"two\",\n"
            "         \"size\" : 2\n"
            "      }\n"
            "   },\n"
            "   \"strings\" : {\n"
            "      \"a\" : \"A\",\n"
            "      \"b\" : \"B\"\n"
            "   },\n"
            "   \"tags\" : [ \"x\", \"y\" ],\n"
            "   \"title\" : \"t\"\n"
            "}\n");
  EXPECT_EQ(hr, S_OK);
}

TEST_F(JsonRecordTest, EmptyChildrenAndEntries) {
  // Entries that build nothing, an empty key, null entries and a child that writes nothing.
  ScopedRecord<ParentRecord> record;
  // A record filled by hand: a title, a label with no text, two empty tags and a null one, a map
  // entry with a value but no key, and a null child entry.
  ASSERT_EQ(JsonParsingMappingTable<ParentRecord>::Create(record.Receive()), S_OK);
  WString title = WIDE("t");
  record->title = nullptr;
  ASSERT_EQ(
      ConcatStringsW(&record->title, false, 1, std::vector<const WCHAR*>{title.c_str()}.data()),
      S_OK);
  ASSERT_EQ(JsonParsingMappingTable<StringRecord>::Create(&record->label), S_OK);  // no text
  for (int i = 0; i < 2; ++i) {
    StringRecord* tag = nullptr;
    ASSERT_EQ(JsonParsingMappingTable<StringRecord>::Create(&tag), S_OK);  // empty tags
    ASSERT_EQ(record->tags.Append(tag), S_OK);
  }
  ASSERT_EQ(record->tags.Append(nullptr), S_OK);
  StringMapEntry* keyless = nullptr;
  ASSERT_EQ(JsonParsingMappingTable<StringMapEntry>::Create(&keyless), S_OK);
  ASSERT_EQ(record->strings.Append(keyless), S_OK);
  // Entry 1 of StringMapEntry's table is its value row, so the entry gets a value but keeps a null
  // key.
  ASSERT_EQ(
      JsonParserUtils::SetStringProperty(
          "value", &JsonParsingMappingTable<StringMapEntry>::GetPropertyTable()->properties[1],
          keyless),
      S_OK);
  ASSERT_EQ(record->children.Append(nullptr), S_OK);
  HRESULT hr = E_FAIL;
  // Only two members survive: the textless label is written as null, while the empty tags, the
  // keyless entry and the null entries build nothing, so tags, strings and children are left out
  // entirely.
  EXPECT_EQ(BuildText(record.Get(), &hr),
            "{\n"
            "   \"label\" : null,\n"
            "   \"title\" : \"t\"\n"
            "}\n");
  EXPECT_EQ(hr, S_OK);
}

// The expected text is the fixed base64url form of the writer's output for the version record,
// with no padding characters. Errors follow BuildJsonFromObject: a null record or output is
// refused, and an empty record gives E_INVALIDARG with the place nulled.
TEST(JsonToBase64url, EncodesTheWritersTextExactly) {
  ScopedRecord<DllVersionInformation> version;
  ASSERT_EQ(DllVersionInformation::CreateInstance(version.Receive()), S_OK);
  ScopedCoMem<char> encoded;
  ASSERT_EQ(JsonToBase64url(version.Get(), encoded.Receive()), S_OK);
  EXPECT_STREQ(encoded.Get(),
               "ewogICAiYXJjaGl0ZWN0dXJlIiA6ICI2NCBiaXQiLAogICAidmVyc2lvbiIgOiAiMS4zLjAuMCIKfQo");

  char* place = reinterpret_cast<char*>(0x10);
  EXPECT_EQ(JsonToBase64url<DllVersionInformation>(nullptr, &place), E_INVALIDARG);
  EXPECT_EQ(place, nullptr);
  EXPECT_EQ(JsonToBase64url(version.Get(), nullptr), E_INVALIDARG);
  DllVersionInformation empty;
  place = reinterpret_cast<char*>(0x10);
  EXPECT_EQ(JsonToBase64url(&empty, &place), E_INVALIDARG);
  EXPECT_EQ(place, nullptr);
}

// ---- What failures put into the trace log ---------------------------------------------------

namespace {

// A trace log of the default settings (errors of every category) in a folder of its own.
class JsonTraceTest : public JsonRecordTest {
 protected:
  // The tracer is destroyed first, so it is made again only after LogFolder points at this test's
  // folder; a tracer made earlier would keep its old place. The value is written under the current
  // user's key before Tracer::Create runs.
  void SetUp() override {
    JsonRecordTest::SetUp();
    Tracer::Destroy();
    ASSERT_TRUE(folder_.ok());
    WString wide = test_support::Wide(folder_.path());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, WIDE("Software\\Corvane\\Tessel"), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, WIDE("LogFolder"), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(wide.c_str()),
                             static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(Tracer::Create(), S_OK);
  }

  // Destroys the tracer before removing LogFolder. The value is deleted only if the key opens, and
  // the base TearDown still runs for the record count.
  void TearDown() override {
    Tracer::Destroy();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, WIDE("Software\\Corvane\\Tessel"), 0, KEY_WRITE, &key) ==
        ERROR_SUCCESS) {
      (void)RegDeleteValueW(key, WIDE("LogFolder"));
      RegCloseKey(key);
    }
    JsonRecordTest::TearDown();
  }

  // Everything the log files hold.
  std::string Log() const {
    // The error_code overload makes a missing or unreadable folder give an empty string instead of
    // throwing. Every regular file under the folder is appended in binary.
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path(), error)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

  // The folder is made when the fixture is constructed, before SetUp checks ok().
  test_support::TempDir folder_{"tovrel-json-log-"};
  DebugOutputCapture quiet_;  // the failures' assertion reports are not under test here
};

// Distinctive content that must never appear in the log; the tests search the log for it verbatim.
constexpr char kSecret[] = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";

}  // namespace

// 5.5 fails the walk after text was read. The log must name the member and the kind expected,
// report the failure and the input length in bytes, and still not contain the string value.
TEST_F(JsonTraceTest, EngineFailureNamesTheMemberAndKeepsTheContentOut) {
  std::string json = std::string(R"({"text":")") + kSecret + R"(","number":5.5})";
  ScopedRecord<ScalarRecord> record;
  EXPECT_EQ(ParseText(json, record.Receive()), E_INVALIDARG);
  std::string log = Log();
  EXPECT_NE(log.find("Invalid json value for 'number'. Integer property expected."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Unable to parse given json"), std::string::npos) << log;
  // The length is json.size(), the full byte count of the text handed to the stream.
  EXPECT_NE(log.find(std::to_string(json.size()) + " bytes"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
}

TEST_F(JsonTraceTest, ParseAllFailureAndReaderMessages) {
  std::string json = std::string(R"({"number":1,"other":")") + kSecret + R"("})";
  ScopedRecord<ScalarRecord> record;
  // The first text parses but lacks text, so ParseAll's message appears. The second has an
  // unquoted token starting at column 10, after the 9 characters of {"text": and a space, and
  // brings the reader's own message with that position. Neither copies the content into the log.
  EXPECT_EQ(ParseText(json, record.Receive()), E_FAIL);  // ParseAll wants "text"
  EXPECT_EQ(ParseText(std::string("{\"text\": ") + kSecret + "}", record.Receive()), E_FAIL);
  std::string log = Log();
  EXPECT_NE(log.find("Unable to parse object from given json"), std::string::npos) << log;
  EXPECT_NE(log.find("JSON Reader Parse failed: * Line 1, Column 10"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
}

// Messages name the JSON member that failed. For map entries that is the entry's own name, here
// entry, not the map's.
TEST_F(JsonTraceTest, WrongTypesInChildKindsAreNamed) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"tags":["a",1]})", "Invalid json value for 'tags'. String array propertyexpected."},
      {R"({"children":{}})", "Invalid json value for 'children'. Array property expected."},
      {R"({"child":"x"})", "Invalid json value for 'child'. Object property expected."},
      {R"({"label":{}})", "Invalid json value for 'label'. String property expected."},
      {R"({"strings":{"entry":1}})", "Invalid json value for 'entry'. String property expected."},
      {R"({"objects":{"entry":1}})", "Invalid json value for 'entry'. Object property expected."},
  };
  for (const Case& c : cases) {
    ScopedRecord<ParentRecord> record;
    EXPECT_EQ(ParseText(c.json, record.Receive()), E_INVALIDARG) << c.json;
    EXPECT_NE(Log().find(c.message), std::string::npos) << c.json;
  }
}
