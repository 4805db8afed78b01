/*
 * Checks the platform's UTF-8 and UTF-16 conversions, its bounded printf and concatenation, system
 * and module message lookup, and the Win32-to-HRESULT mapping. Each test calls the functions
 * directly and compares the output, the return value and, where the call fails, the last error.
 * Tests that read the last error clear it first, so the value they check comes from the call under
 * test. ToWide wraps MultiByteToWideChar so one input can be converted with and without strict
 * checking and both outcomes compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

// Returns only the units the call reports, so a failed call (result 0) yields an empty string. The
// input length is passed explicitly, so no terminator is converted or counted. The 64-unit buffer
// is larger than any case here needs.
std::u16string ToWide(const std::string& bytes, DWORD flags, int* result, DWORD* error) {
  WCHAR buffer[64] = {};
  SetLastError(0);
  *result =
      MultiByteToWideChar(CP_UTF8, flags, bytes.data(), static_cast<int>(bytes.size()), buffer, 64);
  *error = GetLastError();
  return std::u16string(buffer, *result > 0 ? static_cast<size_t>(*result) : 0);
}

}  // namespace

// The replaced column expects one U+FFFD for each maximal ill-formed piece. The truncated E2 82 is
// one piece, so it gives one mark. C0 can never start a sequence, so C0 AF gives two. ED A0 80 and
// F4 90 80 80 fail at their second byte, so each of their bytes gives one mark: three and four.
TEST(MultiByteToWideChar, ConvertsAndReplacesIllFormedInput) {
  struct Case {
    const char* name;
    std::string input;
    std::u16string replaced;  // without MB_ERR_INVALID_CHARS
    bool valid;
  } cases[] = {
      {"ascii", "abc", u"abc", true},
      {"two-byte", "\xC3\xA9", u"\u00E9", true},
      {"three-byte", "\xE2\x82\xAC", u"\u20AC", true},
      {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"lone continuation", "a\x80z", u"a\uFFFDz", false},
      {"truncated sequence", "a\xE2\x82", u"a\uFFFD", false},
      {"overlong", "\xC0\xAF", u"\uFFFD\uFFFD", false},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
  };
  for (const Case& c : cases) {
    int result = 0;
    DWORD error = 0;
    EXPECT_EQ(ToWide(c.input, 0, &result, &error), c.replaced) << c.name;
    // With MB_ERR_INVALID_CHARS, valid input must convert exactly as without the flag, and any
    // ill-formed byte must fail the whole call.
    std::u16string strict = ToWide(c.input, MB_ERR_INVALID_CHARS, &result, &error);
    if (c.valid) {
      EXPECT_EQ(strict, c.replaced) << c.name;
    } else {
      EXPECT_EQ(result, 0) << c.name;
      EXPECT_EQ(error, ERROR_NO_UNICODE_TRANSLATION) << c.name;
    }
  }
}

TEST(MultiByteToWideChar, CountsTerminatorAndChecksBuffer) {
  // A length of -1 reads up to the NUL and counts it. "h", the two-byte é and the terminator make
  // 3 units.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  WCHAR small[2];
  SetLastError(0);
  // "abc" with its terminator needs 4 units, but only 2 are offered.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetLastError(0);
  // Only CP_UTF8 is accepted; code page 1252 is refused as a parameter error.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An empty input converts to nothing, so the count is 0.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, nullptr, 0), 0);
}

TEST(WideCharToMultiByte, ConvertsPairsAndReplacesLoneSurrogates) {
  char buffer[16] = {};
  // The pair becomes one 4-byte sequence; with the counted terminator, that makes 5.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", -1, buffer, 16, nullptr, nullptr), 5);
  EXPECT_STREQ(buffer, "\xF0\x9F\x98\x80");
  const WCHAR lone[] = {u'a', 0xD800, u'b', 0};
  // The lone high surrogate becomes the 3-byte U+FFFD. "a", those 3 bytes, "b" and the NUL make 6.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, buffer, 16, nullptr, nullptr), 6);
  EXPECT_STREQ(buffer,
               "a\xEF\xBF\xBD"
               "b");
  SetLastError(0);
  EXPECT_EQ(
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, buffer, 16, nullptr, nullptr),
      0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  BOOL used = FALSE;
  // A used-default flag pointer is refused with CP_UTF8, even though the input is plain ASCII.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", -1, buffer, 16, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(StringCchPrintf, WideFormatsFollowThePlatformRules) {
  struct Case {
    const char* name;
    std::u16string expected;
    HRESULT hr;
    std::u16string actual;
  };
  // This generic lambda forwards any arguments to StringCchPrintfW. It returns the HRESULT
  // together with the text written into a 128-unit buffer.
  auto format = [](const WCHAR* f, auto... args) {
    WCHAR buffer[128];
    HRESULT hr = StringCchPrintfW(buffer, 128, f, args...);
    return std::make_pair(hr, std::u16string(buffer));
  };
  auto check = [](const char* name, std::pair<HRESULT, std::u16string> got,
                  const std::u16string& expected) {
    EXPECT_EQ(got.first, S_OK) << name;
    EXPECT_EQ(got.second, expected) << name;
  };
  // In a wide format, %s and %ls take wide strings, while %S and %hs take 8-bit strings decoded as
  // UTF-8, so the bytes C3 A9 become é.
  check("wide %s", format(u"[%s]", u"w\u00E9"), u"[w\u00E9]");
  check("8-bit %S", format(u"[%S]", "n\xC3\xA9"), u"[n\u00E9]");
  check("8-bit %hs", format(u"[%hs]", "abc"), u"[abc]");
  check("wide %ls", format(u"[%ls]", u"abc"), u"[abc]");
  check("null string", format(u"[%s]", static_cast<const WCHAR*>(nullptr)), u"[(null)]");
  check("%08x", format(u"0x%08x", 0x8007000Eu), u"0x8007000e");
  // A negative HRESULT prints as its unsigned 32-bit pattern.
  check("%x negative", format(u"%x", static_cast<HRESULT>(0x80070057)), u"80070057");
  check("%d", format(u"%d|%5d|%-5d|%05d", -42, 7, 7, -7), u"-42|    7|7    |-0007");
  // The width counts the sign: %+03d of 5 gives "+05", and of 0 gives "+00".
  check("%+03d", format(u"%+03d:%02d|%+03d", 5, 30, -1), u"+05:30|-01");
  check("%+03d zero", format(u"%+03d", 0), u"+00");
  check("%4x", format(u"%4x|%4x", 0x1a, 0x12345), u"  1a|12345");
  check("%I64u", format(u"%I64u|%I64d", 18446744073709551615ull, -5ll), u"18446744073709551615|-5");
  check("%llu", format(u"%llu", 1ull << 40), u"1099511627776");
  check("%u", format(u"%u", 4294967295u), u"4294967295");
  check("%c", format(u"%c%c", u'x', u'\u00E9'), u"x\u00E9");
  check("%%", format(u"100%%"), u"100%");
  check("%.3s", format(u"%.3s|%5s|%-5s|", u"abcdef", u"ab", u"ab"), u"abc|   ab|ab   |");
  // %p prints 16 hex digits, zero-padded.
  check("%p", format(u"%p", reinterpret_cast<void*>(0x1234)), u"0000000000001234");
  check("%03d:%02d", format(u"%4d-%02d-%02dT%02d", 2026, 1, 9, 7), u"2026-01-09T07");
}

TEST(StringCchPrintf, TruncatesAndRefuses) {
  WCHAR wide[6];
  // A buffer of 6 holds 5 characters and the NUL. The text is cut there and terminated, and the
  // call reports the shortfall.
  EXPECT_EQ(StringCchPrintfW(wide, 6, u"%s", u"abcdefgh"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(wide), u"abcde");
  // A character outside the basic plane is never cut in half.
  EXPECT_EQ(StringCchPrintfW(wide, 6, u"abcd%s", u"\U0001F600"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(wide), u"abcd");
  char narrow[5];
  EXPECT_EQ(StringCchPrintfA(narrow, 5, "%d", 123456), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(narrow, "1234");
  // "ab" leaves 2 of the 4 usable bytes, too few for the 3-byte euro sign, so the sign is dropped
  // whole.
  EXPECT_EQ(StringCchPrintfA(narrow, 5, "ab\xE2\x82\xAC"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(narrow, "ab");
  EXPECT_EQ(StringCchPrintfA(narrow, 0, "x"), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(StringCchPrintfA(nullptr, 5, "x"), STRSAFE_E_INVALID_PARAMETER);
  // %n is refused, and the buffer is left as an empty string.
  EXPECT_EQ(StringCchPrintfA(narrow, 5, "%n", nullptr), STRSAFE_E_INVALID_PARAMETER);
  EXPECT_STREQ(narrow, "");
  char eight_bit[32];
  // In a narrow format, %S and %ls take wide strings, which are written as UTF-8.
  EXPECT_EQ(StringCchPrintfA(eight_bit, 32, "%s|%S|%ls", "a", u"\u00E9", u"w"), S_OK);
  EXPECT_STREQ(eight_bit, "a|\xC3\xA9|w");
  EXPECT_EQ(StringCchCatA(eight_bit, 32, "+tail"), S_OK);
  EXPECT_STREQ(eight_bit, "a|\xC3\xA9|w+tail");
  char tiny[4] = "ab";
  // "ab" plus "cd" needs 5 bytes but only 4 are given, so the result is truncated to "abc".
  EXPECT_EQ(StringCchCatA(tiny, 4, "cd"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(tiny, "abc");
}

TEST(FormatMessageA, SystemTextsEndWithCrLfAndUnknownCodesHaveNone) {
  char buffer[256];
  // The count returned excludes the terminator, which is why each expected text is built from
  // buffer and written.
  DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                 static_cast<DWORD>(E_INVALIDARG), 0, buffer, 256, nullptr);
  EXPECT_EQ(std::string(buffer, written), "The parameter is incorrect.\r\n");
  written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer,
                           256, nullptr);
  EXPECT_EQ(std::string(buffer, written), "The system cannot find the file specified.\r\n");
  written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(E_FAIL), 0,
                           buffer, 256, nullptr);
  EXPECT_EQ(std::string(buffer, written), "Unspecified error\r\n");
  // This code has no system text, so the call returns 0.
  EXPECT_EQ(
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x80041234u, 0, buffer, 256, nullptr),
      0u);
  // The text does not fit in 8 bytes, so the call fails instead of truncating.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer, 8,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(FormatMessageA, HttpLibraryTextsComeFromItsModuleOnly) {
  char buffer[256];
  HMODULE winhttp = GetModuleHandleW(u"winhttp.dll");
  ASSERT_NE(winhttp, nullptr);
  constexpr DWORD kFromBoth = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
  // The message table belongs to the HTTP library's module, looked up by its handle.
  DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, winhttp, ERROR_WINHTTP_CANNOT_CONNECT,
                                 0, buffer, 256, nullptr);
  EXPECT_EQ(std::string(buffer, written),
            "A connection with the server could not be established\r\n");
  // The system does not know the HTTP library's numbers, nor the library their HRESULTs.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_WINHTTP_CANNOT_CONNECT, 0,
                           buffer, 256, nullptr),
            0u);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, winhttp,
                           static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT)), 0,
                           buffer, 256, nullptr),
            0u);
  // With both sources, a code the library lacks falls through to the system.
  written = FormatMessageA(kFromBoth, winhttp, ERROR_FILE_NOT_FOUND, 0, buffer, 256, nullptr);
  EXPECT_EQ(std::string(buffer, written), "The system cannot find the file specified.\r\n");
  // Another module has no such table.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, nullptr, ERROR_WINHTTP_CANNOT_CONNECT, 0,
                           buffer, 256, nullptr),
            0u);
}

// Positive codes become 0x8007 in the high half with the code in the low 16 bits, so 2 gives
// 0x80070002. Zero stays S_OK, and a value that is already a failure HRESULT passes through
// unchanged.
TEST(Results, HresultFromWin32) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), static_cast<HRESULT>(0x8007139F));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(HRESULT_FROM_WIN32(0x80004005u), E_FAIL);
}
