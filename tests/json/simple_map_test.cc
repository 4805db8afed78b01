// The string-keyed maps: exact-key maps to strings and to bytes, and the case-insensitive view
// on a constant table.
#include "json/simple_map.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using StringMap = StringToValueMap<KeyValueStringWPair, const WCHAR*>;
using BytesMap = StringToValueMap<StringToByteArrayBlobPair, const BYTE*>;
using StaticMap = StaticStringNoCaseToValueMap<KeyValuePair<const WCHAR*>, const WCHAR*>;

// Turns a null value into "(null)", so EXPECT_EQ can compare it as a WString and a failure prints
// it plainly.
WString Text(const WCHAR* text) { return text == nullptr ? WIDE("(null)") : text; }

// Adding "Pacific" again keeps the first value and one entry: TryAddKeyValuePair answers S_FALSE,
// and AddKeyValuePair treats the repeat as an error and answers E_FAIL.
TEST(StringToValueMap, ARepeatedKeyKeepsTheFirstValue) {
  StringMap map;
  EXPECT_EQ(map.TryAddKeyValuePair(WIDE("Pacific"), WIDE("America/Los_Angeles")), S_OK);
  EXPECT_EQ(map.TryAddKeyValuePair(WIDE("Pacific"), WIDE("America/Tijuana")), S_FALSE);
  EXPECT_EQ(map.AddKeyValuePair(WIDE("Pacific"), WIDE("America/Vancouver")), E_FAIL);
  EXPECT_EQ(map.entries().count, 1u);
  const WCHAR* value = nullptr;
  ASSERT_EQ(map.TryGetValue(WIDE("Pacific"), &value), S_OK);
  EXPECT_EQ(Text(value), WIDE("America/Los_Angeles"));
  EXPECT_EQ(map.AddKeyValuePair(WIDE("Mountain"), WIDE("America/Denver")), S_OK);
  EXPECT_EQ(map.entries().count, 2u);
}

// "abc" and "ABC" become two entries because keys compare case by case; editing key and value
// after the add shows the map kept copies.
TEST(StringToValueMap, KeysCompareExactlyAndValuesAreCopies) {
  StringMap map;
  WCHAR key[] = WIDE("abc");
  WCHAR value[] = WIDE("lower");
  ASSERT_EQ(map.TryAddKeyValuePair(key, value), S_OK);
  ASSERT_EQ(map.TryAddKeyValuePair(WIDE("ABC"), WIDE("upper")), S_OK);
  key[0] = WIDE('x');
  value[0] = WIDE('X');  // the map holds its own copies
  const WCHAR* found = nullptr;
  ASSERT_EQ(map.TryGetValue(WIDE("abc"), &found), S_OK);
  EXPECT_EQ(Text(found), WIDE("lower"));
  ASSERT_EQ(map.TryGetValue(WIDE("ABC"), &found), S_OK);
  EXPECT_EQ(Text(found), WIDE("upper"));
  // Preset to a non-null value so the miss below is seen to reset it to nullptr.
  found = WIDE("stale");
  EXPECT_EQ(map.TryGetValue(WIDE("Abc"), &found), S_FALSE);
  EXPECT_EQ(found, nullptr);
  // A prefix or a longer string is no match: keys must be equal in full.
  EXPECT_EQ(map.TryGetValue(WIDE("ab"), &found), S_FALSE);
  EXPECT_EQ(map.TryGetValue(WIDE("abcd"), &found), S_FALSE);
}

// A null key, value or out-pointer answers E_INVALIDARG and adds nothing; a rejected lookup still
// clears its out-value.
TEST(StringToValueMap, InvalidArguments) {
  StringMap map;
  const WCHAR* found = WIDE("stale");
  EXPECT_EQ(map.TryAddKeyValuePair(nullptr, WIDE("v")), E_INVALIDARG);
  EXPECT_EQ(map.TryAddKeyValuePair(WIDE("k"), nullptr), E_INVALIDARG);
  EXPECT_EQ(map.AddKeyValuePair(nullptr, WIDE("v")), E_INVALIDARG);
  EXPECT_EQ(map.TryGetValue(nullptr, &found), E_INVALIDARG);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(map.TryGetValue(WIDE("k"), nullptr), E_INVALIDARG);
  EXPECT_EQ(map.entries().count, 0u);
  // An empty key is a key like any other.
  EXPECT_EQ(map.TryAddKeyValuePair(WIDE(""), WIDE("empty")), S_OK);
  ASSERT_EQ(map.TryGetValue(WIDE(""), &found), S_OK);
  EXPECT_EQ(Text(found), WIDE("empty"));
}

// Capacity starts at 0 and grows in steps of 32: i from 0 to 31 gives 32, i = 32 (the 33rd entry)
// gives 64, and i = 64 gives 96.
TEST(StringToValueMap, GrowsByThirtyTwoEntries) {
  StringMap map;
  EXPECT_EQ(map.entries().capacity, 0u);
  for (int i = 0; i < 65; ++i) {
    // Builds "key00" to "key64" from the tens and units digits of i, so every key is distinct.
    WString key = WIDE("key") + WString(1, static_cast<WCHAR>(WIDE('0') + i / 10)) +
                  WString(1, static_cast<WCHAR>(WIDE('0') + i % 10));
    ASSERT_EQ(map.AddKeyValuePair(key.c_str(), key.c_str()), S_OK);
    uint64_t expected = i < 32 ? 32 : (i < 64 ? 64 : 96);
    EXPECT_EQ(map.entries().capacity, expected) << i;
  }
  // Every entry survives the growth, in insertion order.
  for (uint64_t i = 0; i < map.entries().count; ++i) {
    // entries().items holds the pair objects in insertion order, so each stored key must still
    // find itself after two reallocations.
    const auto* pair = static_cast<const KeyValueStringWPair*>(map.entries().items[i]);
    const WCHAR* found = nullptr;
    ASSERT_EQ(map.TryGetValue(pair->key, &found), S_OK);
    EXPECT_EQ(Text(found), Text(pair->key));
  }
}

// Stores a copy of the bytes with their length; a zero length or null data answers E_INVALIDARG,
// and so does a lookup without a size pointer.
TEST(StringToByteArrayBlobPair, BytesAreCopiedAndNeverEmpty) {
  BytesMap map;
  BYTE bytes[] = {1, 2, 3, 0, 5};
  ASSERT_EQ(map.TryAddKeyValuePair(WIDE("blob"), bytes, sizeof(bytes)), S_OK);
  bytes[0] = 9;
  const BYTE* found = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(map.TryGetValue(WIDE("blob"), &found, &size), S_OK);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(found[0], 1);
  EXPECT_EQ(found[4], 5);
  // A repeated key answers S_FALSE and keeps the first five bytes.
  EXPECT_EQ(map.TryAddKeyValuePair(WIDE("blob"), bytes, 1), S_FALSE);
  EXPECT_EQ(map.TryAddKeyValuePair(WIDE("empty"), bytes, 0), E_INVALIDARG);
  EXPECT_EQ(map.TryAddKeyValuePair(WIDE("null"), nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(map.TryGetValue(WIDE("blob"), &found, nullptr), E_INVALIDARG);
  EXPECT_EQ(map.TryGetValue(WIDE("missing"), &found, &size), S_FALSE);
  EXPECT_EQ(found, nullptr);

  // The non-null sentinel shows that CreateInstance sets its out-pointer to nullptr when it fails.
  StringToByteArrayBlobPair* pair = reinterpret_cast<StringToByteArrayBlobPair*>(1);
  EXPECT_EQ(StringToByteArrayBlobPair::CreateInstance(WIDE("k"), bytes, 0, &pair), E_INVALIDARG);
  EXPECT_EQ(pair, nullptr);
}

// A single pair also matches case by case, and on a match it hands out a pointer to its own stored
// value, not a copy; the caller deletes the pair.
TEST(KeyValueStringWPair, CreateAndMatch) {
  KeyValueStringWPair* pair = nullptr;
  EXPECT_EQ(KeyValueStringWPair::CreateInstance(WIDE("k"), nullptr, &pair), E_INVALIDARG);
  EXPECT_EQ(pair, nullptr);
  ASSERT_EQ(KeyValueStringWPair::CreateInstance(WIDE("Key"), WIDE("Value"), &pair), S_OK);
  const WCHAR* value = nullptr;
  EXPECT_EQ(pair->TryGetValueIfKeyMatches(WIDE("key"), &value), S_FALSE);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(pair->TryGetValueIfKeyMatches(WIDE("Key"), &value), S_OK);
  EXPECT_EQ(value, pair->value);  // the entry's own storage
  delete pair;
}

// "ABC" comes before "abc", so any casing of "abc" finds "first"; the accented row shows letters
// outside A to Z must match exactly.
constexpr KeyValuePair<const WCHAR*> kTable[] = {
    {WIDE("Pacific Standard Time"), WIDE("America/Los_Angeles")},
    {WIDE("ABC"), WIDE("first")},
    {WIDE("abc"), WIDE("second")},
    {WIDE("\u00C9t\u00E9"), WIDE("accented")},
};
constexpr KeyValuePair<const WCHAR*> kOtherTable[] = {{WIDE("Other"), WIDE("other")}};

TEST(StaticStringNoCaseToValueMap, FoldsOnlyAToZAndTheFirstRowWins) {
  StaticMap map;
  const WCHAR* value = WIDE("stale");
  // Before InitIfNeeded there is no table: lookups answer E_FAIL and clear the value.
  EXPECT_EQ(map.TryGetValue(WIDE("ABC"), &value), E_FAIL);  // not initialised
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(map.InitIfNeeded(nullptr, 1), E_INVALIDARG);
  ASSERT_EQ(map.InitIfNeeded(kTable, std::size(kTable)), S_OK);

  struct Case {
    const WCHAR* key;
    HRESULT result;
    const WCHAR* value;
  } cases[] = {
      {WIDE("pacific standard time"), S_OK, WIDE("America/Los_Angeles")},
      {WIDE("PACIFIC STANDARD TIME"), S_OK, WIDE("America/Los_Angeles")},
      {WIDE("abc"), S_OK, WIDE("first")},
      {WIDE("aBc"), S_OK, WIDE("first")},
      {WIDE("\u00C9t\u00E9"), S_OK, WIDE("accented")},
      {WIDE("\u00E9t\u00E9"), S_FALSE, nullptr},  // letters beyond A to Z do not fold
      {WIDE("Pacific Standard Time "), S_FALSE, nullptr},
      {WIDE(""), S_FALSE, nullptr},
  };
  // Each lookup starts from a stale value, so a miss is seen to reset it to nullptr.
  for (const Case& c : cases) {
    value = WIDE("stale");
    EXPECT_EQ(map.TryGetValue(c.key, &value), c.result) << std::string(c.key, c.key + 3);
    EXPECT_EQ(Text(value), Text(c.value));
  }
  EXPECT_EQ(map.TryGetValue(nullptr, &value), E_INVALIDARG);
  EXPECT_EQ(map.TryGetValue(WIDE("abc"), nullptr), E_INVALIDARG);

  // The first table stays, whatever a later call passes.
  EXPECT_EQ(map.InitIfNeeded(kOtherTable, std::size(kOtherTable)), S_OK);
  EXPECT_EQ(map.InitIfNeeded(nullptr, 0), S_OK);
  EXPECT_EQ(map.table(), kTable);
  EXPECT_EQ(map.TryGetValue(WIDE("Other"), &value), S_FALSE);
}

}  // namespace
