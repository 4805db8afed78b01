/*
 * Tests the helpers that reserve, convert, join and base64-encode strings held in task-allocator
 * memory. BlockBytes asks the task allocator for a block's size, so exact capacities can be
 * checked. TaskString owns an in/out pointer that a function may replace, while ScopedCoMem holds
 * fresh outputs through Receive. Each group checks the success cases, then that refused arguments
 * return E_INVALIDARG and either leave the output alone or set it to null.
 */
#include "core/string_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/holders.h"

namespace {

// The block size the task allocator reports for `block`, in bytes.
SIZE_T BlockBytes(void* block) {
  // The allocator interface comes back with a reference of its own, which is released before
  // returning, so a call holds nothing afterwards. The first argument 1 selects the task
  // allocator.
  IMalloc* malloc = nullptr;
  EXPECT_EQ(CoGetMalloc(1, &malloc), S_OK);
  SIZE_T size = malloc->GetSize(block);
  malloc->Release();
  return size;
}

// Not a real string: a pointer that must come back untouched, or nulled.
char* const kSentinelA = reinterpret_cast<char*>(0x10);
// A non-null start value, so that a test can tell that a refused call wrote null into the output
// rather than leaving it alone.
WCHAR* const kSentinelW = reinterpret_cast<WCHAR*>(0x10);

// A task-memory string that the functions under test grow in place: ScopedCoMem hands out its
// address only while empty (Receive), so in/out places are plain pointers freed here.
template <typename Char>
struct TaskString {
  // Owned by this object and freed with CoTaskMemFree when it goes away; it stays null until a
  // call under test allocates it.
  Char* text = nullptr;
  TaskString() = default;
  // No copying, so two objects never free the same block.
  TaskString(const TaskString&) = delete;
  ~TaskString() { CoTaskMemFree(text); }
  // Unlike Receive, this hands out the address while a block is held, which the grow-in-place
  // calls need.
  Char** InOut() { return &text; }
  Char* Get() const { return text; }
  Char& operator[](size_t index) const { return text[index]; }
};

// Builds expected base64 text from one repeated group, such as "YWFh" twenty times for sixty input
// bytes.
std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

}  // namespace

TEST(ReserveStringBuffer, NewBlockSizes) {
  // Each row maps a required length to the capacity in characters chosen for a new block. That
  // capacity is always larger than the length: a power of two from 16 up to 512 (15 -> 16, 16 ->
  // 32, 256 -> 512), then the next multiple of 256 (512 -> 768, 1000 -> 1024).
  struct Case {
    size_t required;
    uint32_t capacity;
  } cases[] = {
      {1, 16},    {15, 16},   {16, 32},   {31, 32},   {32, 64},   {128, 256},
      {255, 256}, {256, 512}, {300, 512}, {511, 512}, {512, 768}, {1000, 1024},
  };
  for (const Case& c : cases) {
    ScopedCoMem<WCHAR> wide;
    uint32_t capacity = 0;
    // The keep flag is false because there is no old text to copy into a new block.
    ASSERT_EQ(ReserveStringBufferW(wide.Receive(), c.required, false, &capacity), S_OK);
    EXPECT_EQ(capacity, c.capacity) << c.required;
    // The wide block is capacity times sizeof(WCHAR) bytes, so capacity counts characters and not
    // bytes.
    EXPECT_EQ(BlockBytes(wide.Get()), c.capacity * sizeof(WCHAR)) << c.required;
    // A fresh block starts with a terminator, so it already holds an empty string.
    EXPECT_EQ(wide[0], 0);

    ScopedCoMem<char> narrow;
    ASSERT_EQ(ReserveStringBufferA(narrow.Receive(), c.required, false, &capacity), S_OK);
    EXPECT_EQ(capacity, c.capacity) << c.required;
    EXPECT_EQ(BlockBytes(narrow.Get()), c.capacity) << c.required;
    EXPECT_EQ(narrow[0], 0);
  }
}

TEST(ReserveStringBuffer, LargeEnoughBlockStaysInPlace) {
  TaskString<char> text;
  // Asking for 20 gives a 32-character block, the same step as in NewBlockSizes.
  ASSERT_EQ(ReserveStringBufferA(text.InOut(), 20, false, nullptr), S_OK);
  strcpy(text.Get(), "kept");
  char* before = text.Get();
  uint32_t capacity = 0;
  // Requests from 0 up to 32 all leave the 32-character block where it is. A fresh block for 32
  // would be 64 wide.
  for (size_t required : {0, 5, 31, 32}) {
    ASSERT_EQ(ReserveStringBufferA(text.InOut(), required, false, &capacity), S_OK);
    EXPECT_EQ(text.Get(), before);
    EXPECT_EQ(capacity, 32u);
    EXPECT_STREQ(text.Get(), "kept");  // even without the keep flag: nothing happened
  }
  // A null place with no room asked for stays null.
  TaskString<char> none;
  // With nothing asked for and no block held, nothing is allocated and capacity reports 0.
  ASSERT_EQ(ReserveStringBufferA(none.InOut(), 0, false, &capacity), S_OK);
  EXPECT_EQ(none.Get(), nullptr);
  EXPECT_EQ(capacity, 0u);
}

TEST(ReserveStringBuffer, GrowthKeepsOrDropsTheText) {
  for (bool keep : {true, false}) {
    TaskString<WCHAR> text;
    // Asking for 4 gives a 16-character block, which the 15 letters and their terminator then
    // fill.
    ASSERT_EQ(ReserveStringBufferW(text.InOut(), 4, false, nullptr), S_OK);
    WString original = WIDE("abcdefghijklmno");  // 15 characters fill the 16-character block
    std::copy(original.begin(), original.end() + 1, text.Get());
    // Asking for 40 forces a new block of 64 characters. The keep flag decides whether the old
    // text is copied into it.
    ASSERT_EQ(ReserveStringBufferW(text.InOut(), 40, keep, nullptr), S_OK);
    EXPECT_EQ(BlockBytes(text.Get()), 64 * sizeof(WCHAR));
    // Without the keep flag the new block holds an empty string, not the old letters.
    EXPECT_EQ(WString(text.Get()), keep ? original : WIDE(""));
  }
}

TEST(ReserveStringBuffer, RefusedRequests) {
  uint32_t capacity = 7;
  // A null place is refused before anything is allocated, and capacity keeps its earlier value of
  // 7.
  EXPECT_EQ(ReserveStringBufferA(nullptr, 1, false, &capacity), E_INVALIDARG);
  TaskString<char> text;
  ASSERT_EQ(ReserveStringBufferA(text.InOut(), 3, false, nullptr), S_OK);
  char* before = text.Get();
  // The limit itself is refused even with a valid place and the keep flag set, and one past it is
  // refused too.
  EXPECT_EQ(ReserveStringBufferA(text.InOut(), kMaxStringLength, true, &capacity), E_INVALIDARG);
  EXPECT_EQ(ReserveStringBufferW(nullptr, kMaxStringLength + 1, true, &capacity), E_INVALIDARG);
  // Neither refused call replaced the held block or wrote capacity, which is still 7.
  EXPECT_EQ(text.Get(), before);
  EXPECT_EQ(capacity, 7u);
}

TEST(StringConversion, RoundTripsThroughUtf8) {
  struct Case {
    WString wide;
    std::string utf8;
  } cases[] = {
      {WIDE(""), ""},
      {WIDE("plain"), "plain"},
      {WIDE("h\u00e9llo \u20ac"), "h\xC3\xA9llo \xE2\x82\xAC"},
      {WIDE("\U0001F600"), "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    ScopedCoMem<char> narrow;
    // Converts with CP_UTF8; the surrogate-pair row checks that a pair becomes one four-byte
    // sequence.
    ASSERT_EQ(StringWToStringA(CP_UTF8, c.wide.c_str(), narrow.Receive()), S_OK);
    EXPECT_EQ(std::string(narrow.Get()), c.utf8);
    // The result block has room for at least the text and its terminator.
    EXPECT_GE(BlockBytes(narrow.Get()), c.utf8.size() + 1);
    ScopedCoMem<WCHAR> wide;
    // StringAToStringW takes no code page; the UTF-8 text from the table converts back to the
    // original wide string.
    ASSERT_EQ(StringAToStringW(c.utf8.c_str(), wide.Receive()), S_OK);
    EXPECT_EQ(WString(wide.Get()), c.wide);
  }
  ScopedCoMem<char> ansi;
  // CP_ACP is accepted as well, checked here only with ASCII text.
  ASSERT_EQ(StringWToStringA(CP_ACP, WIDE("x"), ansi.Receive()), S_OK);
  EXPECT_STREQ(ansi.Get(), "x");
}

TEST(StringConversion, IllFormedInputIsReplacedNotRefused) {
  ScopedCoMem<WCHAR> wide;
  // An invalid byte in the input does not fail the conversion.
  ASSERT_EQ(StringAToStringW("a\xFF"
                             "b",
                             wide.Receive()),
            S_OK);
  // The bad byte becomes U+FFFD and the characters around it stay.
  EXPECT_EQ(WString(wide.Get()), WIDE("a\uFFFDb"));
  // 0xD800 is a high surrogate with no low surrogate after it.
  const WCHAR lone_surrogate[] = {WIDE('a'), 0xD800, WIDE('b'), 0};
  ScopedCoMem<char> narrow;
  ASSERT_EQ(StringWToStringA(CP_UTF8, lone_surrogate, narrow.Receive()), S_OK);
  EXPECT_STREQ(narrow.Get(),
               "a\xEF\xBF\xBD"
               "b");
}

TEST(StringConversion, RefusedArgumentsLeaveTheOutputNull) {
  char* narrow = kSentinelA;
  // A code page other than CP_UTF8 and CP_ACP is refused, and the output is set to null rather
  // than left at the sentinel.
  EXPECT_EQ(StringWToStringA(1252, WIDE("x"), &narrow), E_INVALIDARG);
  EXPECT_EQ(narrow, nullptr);
  narrow = kSentinelA;
  EXPECT_EQ(StringWToStringA(CP_UTF8, nullptr, &narrow), E_INVALIDARG);
  EXPECT_EQ(narrow, nullptr);
  // A null output pointer is refused; there is nothing to write null into.
  EXPECT_EQ(StringWToStringA(CP_UTF8, WIDE("x"), nullptr), E_INVALIDARG);
  WCHAR* wide = kSentinelW;
  // StringAToStringW also writes null into its output when it refuses a null input.
  EXPECT_EQ(StringAToStringW(nullptr, &wide), E_INVALIDARG);
  EXPECT_EQ(wide, nullptr);
  EXPECT_EQ(StringAToStringW("x", nullptr), E_INVALIDARG);
}

TEST(ConcatStrings, JoinsCopiesAndAppends) {
  // One row per call. `initial` is written into the place first, then `sources` are joined into
  // it, replacing or appending. Appending to an empty place copies, and an empty source list still
  // gives an empty string.
  struct Case {
    const char* initial;  // null: an empty place
    bool append;
    std::vector<const char*> sources;
    const char* expected;
  } cases[] = {
      {nullptr, false, {"abc"}, "abc"},
      {nullptr, true, {"abc"}, "abc"},  // appending to nothing copies
      {"old", false, {"new"}, "new"},
      {"old", true, {"new"}, "oldnew"},
      {"", true, {"x"}, "x"},
      {"a", true, {"b", "", "cd", "e"}, "abcde"},
      {nullptr, false, {}, ""},
      {nullptr, false, {"", ""}, ""},
      {"old", false, {""}, ""},
      {nullptr, true, {""}, ""},
      {"old", true, {"", ""}, "old"},
  };
  for (const Case& c : cases) {
    TaskString<char> place;
    // The starting text is put in place by a plain one-source copy, the same function used without
    // append.
    if (c.initial != nullptr) {
      const char* initial[] = {c.initial};
      ASSERT_EQ(ConcatStringsA(place.InOut(), false, 1, initial), S_OK);
    }
    // An array must be given even when it has no entries.
    const char* no_sources[1] = {nullptr};
    const char* const* sources = c.sources.empty() ? no_sources : c.sources.data();
    // The source count is a size_t; with no entries the one-slot array above is passed and never
    // read.
    ASSERT_EQ(ConcatStringsA(place.InOut(), c.append, c.sources.size(), sources), S_OK);
    // Every row leaves a block behind, even when the result is empty.
    ASSERT_NE(place.Get(), nullptr);
    EXPECT_STREQ(place.Get(), c.expected);
    // The block has room for at least the joined text plus its terminator.
    EXPECT_GE(BlockBytes(place.Get()), strlen(place.Get()) + 1);
  }
}

TEST(ConcatStrings, LongAppendGrowsAndKeepsText) {
  TaskString<WCHAR> place;
  WString expected;
  WString piece(100, WIDE('z'));
  const WCHAR* sources[] = {piece.c_str()};
  // Ten appends of 100 characters each make the block grow several times while keeping the text
  // already there.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(ConcatStringsW(place.InOut(), true, 1, sources), S_OK);
    expected += piece;
  }
  EXPECT_EQ(WString(place.Get()), expected);
  EXPECT_EQ(BlockBytes(place.Get()), 1024 * sizeof(WCHAR));  // 1001 characters: next 256 step
}

TEST(ConcatStrings, EmptyAppendLeavesAnExistingStringInPlace) {
  TaskString<char> place;
  const char* text[] = {"same"};
  // The first copy allocates the block whose address is then compared.
  ASSERT_EQ(ConcatStringsA(place.InOut(), false, 1, text), S_OK);
  char* before = place.Get();
  const char* empty[] = {""};
  // Appending one empty source needs no more room, so the same block is kept.
  ASSERT_EQ(ConcatStringsA(place.InOut(), true, 1, empty), S_OK);
  EXPECT_EQ(place.Get(), before);
  EXPECT_STREQ(place.Get(), "same");
}

TEST(ConcatStrings, RefusedArgumentsLeaveThePlaceAlone) {
  TaskString<char> place;
  const char* text[] = {"kept"};
  ASSERT_EQ(ConcatStringsA(place.InOut(), false, 1, text), S_OK);
  char* before = place.Get();
  // Seventeen sources, one more than the largest count accepted.
  const char* seventeen[17];
  for (const char*& source : seventeen) source = "a";
  const char* with_null[] = {"a", nullptr};
  // Too many sources is refused before any text is touched.
  EXPECT_EQ(ConcatStringsA(place.InOut(), true, 17, seventeen), E_INVALIDARG);
  // A null entry anywhere in the array is refused.
  EXPECT_EQ(ConcatStringsA(place.InOut(), true, 2, with_null), E_INVALIDARG);
  EXPECT_EQ(ConcatStringsA(place.InOut(), true, 1, nullptr), E_INVALIDARG);
  // A null place is refused like a null array.
  EXPECT_EQ(ConcatStringsA(nullptr, true, 1, text), E_INVALIDARG);
  // None of the four refused calls replaced the block or changed its text.
  EXPECT_EQ(place.Get(), before);
  EXPECT_STREQ(place.Get(), "kept");
  // Sixteen sources are still accepted.
  ASSERT_EQ(ConcatStringsA(place.InOut(), false, 16, seventeen), S_OK);
  EXPECT_STREQ(place.Get(), "aaaaaaaaaaaaaaaa");
}

TEST(Base64, StringAToBase64EncodesWithoutTerminatorOrLineBreaks) {
  struct Case {
    std::string text;
    std::string base64;
  } cases[] = {
      {"", ""},
      {"foobar", "Zm9vYmFy"},
      {"\xC3\xA9", "w6k="},
      {std::string(60, 'a'), Repeat("YWFh", 20)},  // 80 characters: no line break at 64
  };
  for (const Case& c : cases) {
    ScopedCoMem<char> base64;
    // An empty input gives an empty string, not a null output.
    ASSERT_EQ(StringAToBase64(c.text.c_str(), base64.Receive()), S_OK);
    EXPECT_EQ(std::string(base64.Get()), c.base64);
  }
  char* out = kSentinelA;
  // A null input is refused and the output set to null; a null output pointer is refused too.
  EXPECT_EQ(StringAToBase64(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(StringAToBase64("x", nullptr), E_INVALIDARG);
}

TEST(Base64, Base64urlDropsPaddingAndSwapsTwoCharacters) {
  struct Case {
    // The conversion cuts at the first "=", even in the middle, and turns "+" into "-" and "/"
    // into "_". Every other character is copied unchanged, and the input is not checked for being
    // valid base64.
    const char* base64;
    const char* base64url;
  } cases[] = {
      {"", ""},
      {"Zg==", "Zg"},
      {"Zm8=", "Zm8"},
      {"Zm9v", "Zm9v"},
      {"+/+/", "-_-_"},
      {"a+b/c", "a-b_c"},
      {"ab=cd", "ab"},  // stops at the first "=" wherever it
                        // is
      {"=", ""},
      {"-_.~", "-_.~"},  // anything else passes unchanged
  };
  for (const Case& c : cases) {
    ScopedCoMem<char> url;
    // The empty row shows that an empty input gives an empty string.
    ASSERT_EQ(Base64ToBase64url(c.base64, url.Receive()), S_OK);
    EXPECT_STREQ(url.Get(), c.base64url) << c.base64;
  }
  char* out = kSentinelA;
  // Refused like the base64 encoder: null input nulls the output, and a null output pointer is
  // refused.
  EXPECT_EQ(Base64ToBase64url(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Base64ToBase64url("x", nullptr), E_INVALIDARG);
}
