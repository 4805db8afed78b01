/*
 * Tests StyledJsonWriter by comparing its output with JsonCpp's Json::StyledWriter on random and
 * hand-built values, and with exact expected text for string quoting and scalars. RandomValue
 * builds trees from a seeded Mersenne Twister, so every run feeds the same 400 values, and a
 * failure prints the reference text. Hand-built cases cover arrays near the one-line width limit,
 * empty containers, escaping of control bytes with UTF-8 passed through, and the spelling of
 * reals, which the random values never contain.
 */
#include "json/json_styled_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// A random value of plain ASCII strings, integers, booleans, nulls, arrays and objects, with
// arrays whose one-line form falls on both sides of the right margin.
Json::Value RandomValue(std::mt19937& random, int depth) {
  // Past depth 3 only kinds 0 to 4, the scalars, are drawn, which ends the recursion; shallower
  // levels choose among eight kinds, two of which (5 and 6) make arrays, so arrays come up twice
  // as often as objects.
  int kind = static_cast<int>(random() % (depth > 3 ? 5 : 8));
  switch (kind) {
    case 0:
      return Json::Value();
    case 1:
      return Json::Value(random() % 2 == 0);
    case 2:
      // mt19937 yields 0 to 4294967295, so subtracting 0x7FFFFFFF gives integers from -2147483647
      // to 2147483648, covering both signs.
      return Json::Value(static_cast<Json::Int64>(random()) - 0x7FFFFFFF);
    case 3:
      // Shifting by 20 gives unsigned values up to about 2^52, well beyond the 32-bit range.
      return Json::Value(static_cast<Json::UInt64>(random()) << 20);
    case 4: {
      // Length 0 to 13, so empty strings occur; the 'a' filler is overwritten on the next line.
      std::string text(random() % 14, 'a');
      for (char& c : text) c = static_cast<char>(' ' + random() % 95);  // printable ASCII
      return Json::Value(text);
    }
    case 5:
    case 6: {
      Json::Value array(Json::arrayValue);
      int size = static_cast<int>(random() % 30);
      for (int i = 0; i < size; ++i) array.append(RandomValue(random, depth + 1));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      int size = static_cast<int>(random() % 5);
      for (int i = 0; i < size; ++i) {
        // Keys come from k0 to k99, so a repeated draw overwrites an earlier member and the object
        // can end with fewer than size members.
        object["k" + std::to_string(random() % 100)] = RandomValue(random, depth + 1);
      }
      return object;
    }
  }
}

}  // namespace

// Within plain ASCII text and without reals the layout is exactly JsonCpp's StyledWriter.
TEST(StyledJsonWriter, MatchesStyledWriterLayout) {
  std::mt19937 random(20240613);
  StyledJsonWriter ours;
  Json::StyledWriter reference;
  for (int i = 0; i < 400; ++i) {
    Json::Value value = RandomValue(random, 0);
    // Streaming the reference output on failure shows the expected layout next to the mismatch.
    ASSERT_EQ(ours.write(value), reference.write(value)) << reference.write(value);
  }
}

TEST(StyledJsonWriter, ArraysAtTheRightMargin) {
  StyledJsonWriter writer;
  // "[ " + 17 elements of "1234" + 16 ", " + " ]" = 4 + 68 + 32 = 104: too long for one line.
  // 11 elements: 4 + 44 + 20 = 68, under 74.
  for (int size : {1, 11, 12, 13, 17, 24, 25, 30}) {
    Json::Value value(Json::arrayValue);
    for (int i = 0; i < size; ++i) value.append(1234);
    Json::StyledWriter reference;
    EXPECT_EQ(writer.write(value), reference.write(value)) << size;
  }
  // Empty array and object members print as [] and {} on the member's own line instead of opening
  // across lines.
  Json::Value value;
  value["a"] = Json::Value(Json::arrayValue);
  value["a"].append(1);
  value["a"].append("x");
  value["e"] = Json::Value(Json::arrayValue);
  value["o"] = Json::Value(Json::objectValue);
  EXPECT_EQ(writer.write(value),
            "{\n"
            "   \"a\" : [ 1, \"x\" ],\n"
            "   \"e\" : [],\n"
            "   \"o\" : {}\n"
            "}\n");
}

TEST(StyledJsonWriter, StringsKeepUtf8AndEscapeOnlyWhatJsonNeeds) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a/b", "\"a/b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"\x01\x1F\x0B", "\"\\u0001\\u001F\\u000B\""},
      {std::string("nul\0here", 8), "\"nul\\u0000here\""},
      {"\x7F", "\"\x7F\""},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xFF\xC3", "\"\xFF\xC3\""},  // bytes that are not UTF-8 pass as they are too
  };
  StyledJsonWriter writer;
  for (const Case& c : cases) {
    // Quote takes a pointer and a length, so the embedded NUL is counted by size and escaped
    // rather than ending the string.
    EXPECT_EQ(StyledJsonWriter::Quote(c.text.data(), c.text.size()), c.quoted);
    Json::Value value;
    // Using the text as both key and value checks that keys go through the same quoting as values.
    value[c.text] = c.text;
    EXPECT_EQ(writer.write(value), "{\n   " + c.quoted + " : " + c.quoted + "\n}\n");
  }
}

TEST(StyledJsonWriter, ScalarsAtTheTopAndReals) {
  struct Case {
    Json::Value value;
    const char* text;
  } cases[] = {
      {Json::Value(), "null\n"},
      {Json::Value(true), "true\n"},
      {Json::Value(-5), "-5\n"},
      {Json::Value(Json::UInt64(18446744073709551615ull)), "18446744073709551615\n"},
      {Json::Value(1.5), "1.5\n"},
      {Json::Value(2.0), "2.0\n"},
      {Json::Value(0.1), "0.1\n"},
      {Json::Value(1e300), "1e+300\n"},
      {Json::Value(1.0 / 3.0), "0.3333333333333333\n"},
  };
  StyledJsonWriter writer;
  // The expected texts show that integral reals keep a trailing .0, that 0.1 and 1/3 print without
  // extra trailing digits, and that 1e300 uses e+ notation.
  for (const Case& c : cases) EXPECT_EQ(writer.write(c.value), c.text);
}
