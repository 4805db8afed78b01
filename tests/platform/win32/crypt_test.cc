#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr DWORD kBase64NoCrlf = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;

// Measures, then encodes into a buffer of exactly the measured size.
std::string Encode(const std::string& bytes, DWORD flags) {
  DWORD size = 0;
  const BYTE* data = reinterpret_cast<const BYTE*>(bytes.data());
  EXPECT_TRUE(CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size));
  std::vector<char> text(size, '#');
  DWORD written = size;
  EXPECT_TRUE(
      CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, text.data(), &written));
  // The measure counts the terminator, the fill does not.
  EXPECT_EQ(written + 1, size);
  EXPECT_EQ(text[size - 1], '\0');
  return std::string(text.data(), written);
}

}  // namespace

TEST(CryptBinaryToStringA, StandardVectorsWithoutLineBreaks) {
  struct Case {
    std::string bytes;
    const char* base64;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.bytes, kBase64NoCrlf), c.base64) << c.base64;
  }
}

TEST(CryptBinaryToStringA, LinesOf64CharactersEndWithCrLf) {
  std::string bytes(49, 'x');  // 49 bytes: 68 characters, one full line and one short one
  std::string body = Encode(bytes, kBase64NoCrlf);
  ASSERT_EQ(body.size(), 68u);
  EXPECT_EQ(Encode(bytes, CRYPT_STRING_BASE64),
            body.substr(0, 64) + "\r\n" + body.substr(64) + "\r\n");
  EXPECT_EQ(Encode(bytes, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR),
            body.substr(0, 64) + "\n" + body.substr(64) + "\n");
  // Exactly one full line: one break, not an empty second line.
  EXPECT_EQ(Encode(std::string(48, 'x'), CRYPT_STRING_BASE64), body.substr(0, 64) + "\r\n");
  EXPECT_EQ(Encode("", CRYPT_STRING_BASE64), "");
}

TEST(CryptBinaryToStringA, TooSmallBufferFailsWithMoreDataAndWritesNothing) {
  const BYTE bytes[] = {'f', 'o', 'o'};
  char text[4] = {'#', '#', '#', '#'};  // "Zm9v" needs 5 with its terminator
  DWORD size = sizeof(text);
  SetLastError(0);
  EXPECT_FALSE(CryptBinaryToStringA(bytes, 3, kBase64NoCrlf, text, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(text, 4), "####");
}

TEST(CryptBinaryToStringA, InvalidArguments) {
  const BYTE bytes[] = {1, 2, 3};
  DWORD size = 0;
  struct Case {
    const BYTE* bytes;
    DWORD count;
    DWORD flags;
    DWORD* size;
  } cases[] = {
      {bytes, 3, kBase64NoCrlf, nullptr},
      {nullptr, 3, kBase64NoCrlf, &size},
      {bytes, 3, 0x2 /* hex formats are not provided */, &size},
      {bytes, 3, CRYPT_STRING_NOCRLF, &size},
      {bytes, 3, kBase64NoCrlf | 0x100, &size},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(CryptBinaryToStringA(c.bytes, c.count, c.flags, nullptr, c.size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // No bytes at all is an empty text, even without a pointer.
  EXPECT_TRUE(CryptBinaryToStringA(nullptr, 0, kBase64NoCrlf, nullptr, &size));
  EXPECT_EQ(size, 1u);
}
