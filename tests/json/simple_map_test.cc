// The string-keyed maps: exact-key maps to strings and to bytes, and the case-insensitive view
// on a constant table.
#include "json/simple_map.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using StringMap = StringToValueMap<KeyValueStringWPair, const WCHAR*>;
using BytesMap = StringToValueMap<StringToByteArrayBlobPair, const BYTE*>;
using StaticMap = StaticStringNoCaseToValueMap<KeyValuePair<const WCHAR*>, const WCHAR*>;

std::u16string Text(const WCHAR* text) { return text == nullptr ? u"(null)" : text; }

TEST(StringToValueMap, ARepeatedKeyKeepsTheFirstValue) {
  StringMap map;
  EXPECT_EQ(map.TryAddKeyValuePair(u"Pacific", u"America/Los_Angeles"), S_OK);
  EXPECT_EQ(map.TryAddKeyValuePair(u"Pacific", u"America/Tijuana"), S_FALSE);
  EXPECT_EQ(map.AddKeyValuePair(u"Pacific", u"America/Vancouver"), E_FAIL);
  EXPECT_EQ(map.entries().count, 1u);
  const WCHAR* value = nullptr;
  ASSERT_EQ(map.TryGetValue(u"Pacific", &value), S_OK);
  EXPECT_EQ(Text(value), u"America/Los_Angeles");
  EXPECT_EQ(map.AddKeyValuePair(u"Mountain", u"America/Denver"), S_OK);
  EXPECT_EQ(map.entries().count, 2u);
}

TEST(StringToValueMap, KeysCompareExactlyAndValuesAreCopies) {
  StringMap map;
  WCHAR key[] = u"abc";
  WCHAR value[] = u"lower";
  ASSERT_EQ(map.TryAddKeyValuePair(key, value), S_OK);
  ASSERT_EQ(map.TryAddKeyValuePair(u"ABC", u"upper"), S_OK);
  key[0] = u'x';
  value[0] = u'X';  // the map holds its own copies
  const WCHAR* found = nullptr;
  ASSERT_EQ(map.TryGetValue(u"abc", &found), S_OK);
  EXPECT_EQ(Text(found), u"lower");
  ASSERT_EQ(map.TryGetValue(u"ABC", &found), S_OK);
  EXPECT_EQ(Text(found), u"upper");
  found = u"stale";
  EXPECT_EQ(map.TryGetValue(u"Abc", &found), S_FALSE);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(map.TryGetValue(u"ab", &found), S_FALSE);
  EXPECT_EQ(map.TryGetValue(u"abcd", &found), S_FALSE);
}

TEST(StringToValueMap, InvalidArguments) {
  StringMap map;
  const WCHAR* found = u"stale";
  EXPECT_EQ(map.TryAddKeyValuePair(nullptr, u"v"), E_INVALIDARG);
  EXPECT_EQ(map.TryAddKeyValuePair(u"k", nullptr), E_INVALIDARG);
  EXPECT_EQ(map.AddKeyValuePair(nullptr, u"v"), E_INVALIDARG);
  EXPECT_EQ(map.TryGetValue(nullptr, &found), E_INVALIDARG);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(map.TryGetValue(u"k", nullptr), E_INVALIDARG);
  EXPECT_EQ(map.entries().count, 0u);
  // An empty key is a key like any other.
  EXPECT_EQ(map.TryAddKeyValuePair(u"", u"empty"), S_OK);
  ASSERT_EQ(map.TryGetValue(u"", &found), S_OK);
  EXPECT_EQ(Text(found), u"empty");
}

TEST(StringToValueMap, GrowsByThirtyTwoEntries) {
  StringMap map;
  EXPECT_EQ(map.entries().capacity, 0u);
  for (int i = 0; i < 65; ++i) {
    std::u16string key = u"key" + std::u16string(1, static_cast<char16_t>(u'0' + i / 10)) +
                         std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
    ASSERT_EQ(map.AddKeyValuePair(key.c_str(), key.c_str()), S_OK);
    uint64_t expected = i < 32 ? 32 : (i < 64 ? 64 : 96);
    EXPECT_EQ(map.entries().capacity, expected) << i;
  }
  // Every entry survives the growth, in insertion order.
  for (uint64_t i = 0; i < map.entries().count; ++i) {
    const auto* pair = static_cast<const KeyValueStringWPair*>(map.entries().items[i]);
    const WCHAR* found = nullptr;
    ASSERT_EQ(map.TryGetValue(pair->key, &found), S_OK);
    EXPECT_EQ(Text(found), Text(pair->key));
  }
}

TEST(StringToByteArrayBlobPair, BytesAreCopiedAndNeverEmpty) {
  BytesMap map;
  BYTE bytes[] = {1, 2, 3, 0, 5};
  ASSERT_EQ(map.TryAddKeyValuePair(u"blob", bytes, sizeof(bytes)), S_OK);
  bytes[0] = 9;
  const BYTE* found = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(map.TryGetValue(u"blob", &found, &size), S_OK);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(found[0], 1);
  EXPECT_EQ(found[4], 5);
  EXPECT_EQ(map.TryAddKeyValuePair(u"blob", bytes, 1), S_FALSE);
  EXPECT_EQ(map.TryAddKeyValuePair(u"empty", bytes, 0), E_INVALIDARG);
  EXPECT_EQ(map.TryAddKeyValuePair(u"null", nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(map.TryGetValue(u"blob", &found, nullptr), E_INVALIDARG);
  EXPECT_EQ(map.TryGetValue(u"missing", &found, &size), S_FALSE);
  EXPECT_EQ(found, nullptr);

  StringToByteArrayBlobPair* pair = reinterpret_cast<StringToByteArrayBlobPair*>(1);
  EXPECT_EQ(StringToByteArrayBlobPair::CreateInstance(u"k", bytes, 0, &pair), E_INVALIDARG);
  EXPECT_EQ(pair, nullptr);
}

TEST(KeyValueStringWPair, CreateAndMatch) {
  KeyValueStringWPair* pair = nullptr;
  EXPECT_EQ(KeyValueStringWPair::CreateInstance(u"k", nullptr, &pair), E_INVALIDARG);
  EXPECT_EQ(pair, nullptr);
  ASSERT_EQ(KeyValueStringWPair::CreateInstance(u"Key", u"Value", &pair), S_OK);
  const WCHAR* value = nullptr;
  EXPECT_EQ(pair->TryGetValueIfKeyMatches(u"key", &value), S_FALSE);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(pair->TryGetValueIfKeyMatches(u"Key", &value), S_OK);
  EXPECT_EQ(value, pair->value);  // the entry's own storage
  delete pair;
}

constexpr KeyValuePair<const WCHAR*> kTable[] = {
    {u"Pacific Standard Time", u"America/Los_Angeles"},
    {u"ABC", u"first"},
    {u"abc", u"second"},
    {u"\u00C9t\u00E9", u"accented"},
};
constexpr KeyValuePair<const WCHAR*> kOtherTable[] = {{u"Other", u"other"}};

TEST(StaticStringNoCaseToValueMap, FoldsOnlyAToZAndTheFirstRowWins) {
  StaticMap map;
  const WCHAR* value = u"stale";
  EXPECT_EQ(map.TryGetValue(u"ABC", &value), E_FAIL);  // not initialised
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(map.InitIfNeeded(nullptr, 1), E_INVALIDARG);
  ASSERT_EQ(map.InitIfNeeded(kTable, std::size(kTable)), S_OK);

  struct Case {
    const WCHAR* key;
    HRESULT result;
    const WCHAR* value;
  } cases[] = {
      {u"pacific standard time", S_OK, u"America/Los_Angeles"},
      {u"PACIFIC STANDARD TIME", S_OK, u"America/Los_Angeles"},
      {u"abc", S_OK, u"first"},
      {u"aBc", S_OK, u"first"},
      {u"\u00C9t\u00E9", S_OK, u"accented"},
      {u"\u00E9t\u00E9", S_FALSE, nullptr},  // letters beyond A to Z do not fold
      {u"Pacific Standard Time ", S_FALSE, nullptr},
      {u"", S_FALSE, nullptr},
  };
  for (const Case& c : cases) {
    value = u"stale";
    EXPECT_EQ(map.TryGetValue(c.key, &value), c.result) << std::string(c.key, c.key + 3);
    EXPECT_EQ(Text(value), Text(c.value));
  }
  EXPECT_EQ(map.TryGetValue(nullptr, &value), E_INVALIDARG);
  EXPECT_EQ(map.TryGetValue(u"abc", nullptr), E_INVALIDARG);

  // The first table stays, whatever a later call passes.
  EXPECT_EQ(map.InitIfNeeded(kOtherTable, std::size(kOtherTable)), S_OK);
  EXPECT_EQ(map.InitIfNeeded(nullptr, 0), S_OK);
  EXPECT_EQ(map.table(), kTable);
  EXPECT_EQ(map.TryGetValue(u"Other", &value), S_FALSE);
}

}  // namespace
