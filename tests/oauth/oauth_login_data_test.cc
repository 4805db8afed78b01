/*
 * Checks the JWT records used for OAuth login: JWTHeader, whose JSON text and base64url segment
 * must match fixed values, and JWTClaimSet, whose text must match the expected claim set for each
 * input row. Records are built through CreateInstance or through
 * JsonParsingMappingTable<T>::Create and are held by ScopedRecord. Text is produced by the JSON
 * writer into a stream and read back, so the comparisons cover the writer's exact spacing and line
 * breaks. Other tests cover null inputs, setter copies and the one-hour lifetime that
 * SetAssertionTime sets.
 */
#include "oauth/oauth_login_data.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "support/rsa_test_keys.h"
#include "utilities/core/holders.h"
#include "utilities/json_parser.h"
#include "utilities/stream_helpers.h"

namespace {

// The JSON text a record builds, exactly as the writer lays it out.
template <typename T>
std::string JsonTextOf(const T* record) {
  // Writes the record into a new stream and reads the whole stream back; the buffer is then read
  // as a NUL-terminated string.
  ComPtr<IStream> stream;
  // A failure returns a marker string, so the EXPECT_EQ that compares the text shows which step
  // failed.
  if (FAILED(JsonParser::BuildJsonFromObject(record, stream.Receive()))) return "(build failed)";
  BYTE* buffer = nullptr;
  if (FAILED(ReadStreamToBuffer(stream.Get(), true, &buffer))) return "(read failed)";
  std::string text(reinterpret_cast<char*>(buffer));
  delete[] buffer;
  return text;
}

std::string Base64urlOf(const JWTHeader* header) {
  ScopedCoMem<char> segment;
  if (FAILED(JsonToBase64url(header, segment.Receive()))) return "(encoding failed)";
  return segment.Get();
}

// Runs twice to show that a second, fresh header gives the same text and segment.
TEST(JWTHeader, TextAndSegmentAreFixed) {
  const std::string expected = "{\n   \"alg\" : \"RS256\",\n   \"typ\" : \"JWT\"\n}\n";
  for (int call = 0; call < 2; ++call) {
    ScopedRecord<JWTHeader> header;
    ASSERT_EQ(S_OK, JWTHeader::CreateInstance(header.Receive()));
    EXPECT_EQ(expected, JsonTextOf(header.Get()));
    // The text is 41 bytes: "{\n" is 2, the alg line is 20, the typ line is 17 and "}\n" is 2.
    EXPECT_EQ(41u, JsonTextOf(header.Get()).size());
    std::string segment = Base64urlOf(header.Get());
    EXPECT_EQ(test_keys::kHeaderSegment, segment);
    // 41 bytes in unpadded base64url make 13 groups of 3 bytes (52 characters), and the 2 bytes
    // left over add 3 more, so 55 in all.
    EXPECT_EQ(55u, segment.size());
    EXPECT_EQ(expected, test_keys::Base64UrlDecode(segment));
  }
  EXPECT_EQ(E_INVALIDARG, JWTHeader::CreateInstance(nullptr));
}

struct ClaimCase {
  const char* name;
  const char16_t* email;
  const char16_t* scopes;
  const char16_t* user;
  const char16_t* audience;
  const char* email_utf8;
  const char* scopes_utf8;
  const char* user_utf8;
  const char* audience_utf8;
};

// The last row checks UTF-16 to UTF-8 conversion: U+00F6 becomes the two bytes C3 B6 and U+00FC
// becomes C3 BC.
const ClaimCase kClaimCases[] = {
    {"all six", u"svc@project.iam.example.com", u"https://mail.example.com/", u"user@example.com",
     u"https://oauth2.example.com/token", "svc@project.iam.example.com",
     "https://mail.example.com/", "user@example.com", "https://oauth2.example.com/token"},
    {"no user: scope is the last member", u"svc@x", u"scope-a scope-b", u"", u"https://a/b/c",
     "svc@x", "scope-a scope-b", "", "https://a/b/c"},
    {"several scopes unchanged", u"svc@x", u"https://s/one https://s/two  three", u"u@x", u"aud",
     "svc@x", "https://s/one https://s/two  three", "u@x", "aud"},
    {"only the issuer", u"svc@x", u"", u"", u"", "svc@x", "", "", ""},
    {"non-ascii text comes out as utf-8", u"svc@x", u"sc\u00f6pe", u"j\u00fcrgen@x", u"aud",
     "svc@x", "sc\xc3\xb6pe", "j\xc3\xbcrgen@x", "aud"},
};

class JWTClaimSetTextTest : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(JWTClaimSetTextTest, WriterTextHoldsTheClaimsInNameOrder) {
  const ClaimCase& row = GetParam();
  std::time_t before = std::time(nullptr);
  ScopedRecord<JWTClaimSet> claims;
  ASSERT_EQ(S_OK, JWTClaimSet::CreateInstance(row.email, row.scopes, row.user, row.audience,
                                              claims.Receive()));
  std::time_t after = std::time(nullptr);
  ASSERT_NE(nullptr, claims.Get());
  // Bracketing iat between clock readings taken before and after the call shows it is set from the
  // current time.
  EXPECT_GE(claims->iat, before);
  EXPECT_LE(claims->iat, after);
  EXPECT_EQ(3600, claims->exp - claims->iat);
  EXPECT_EQ(test_keys::ClaimSetText(row.audience_utf8, claims->exp, claims->iat, row.email_utf8,
                                    row.scopes_utf8, row.user_utf8),
            JsonTextOf(claims.Get()));
}

// gtest parameter names may hold only letters, digits and underscores, so every other character
// becomes '_'; "no user: scope..." becomes "no_user__scope...".
INSTANTIATE_TEST_SUITE_P(Claims, JWTClaimSetTextTest, ::testing::ValuesIn(kClaimCases),
                         [](const ::testing::TestParamInfo<ClaimCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != 0; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

TEST(JWTClaimSet, NullInputHandsOutNothing) {
  const char16_t* const s = u"x";
  struct {
    const char16_t* email;
    const char16_t* scopes;
    const char16_t* user;
    const char16_t* audience;
  } const cases[] = {
      {nullptr, s, s, s},
      {s, nullptr, s, s},
      {s, s, nullptr, s},
      {s, s, s, nullptr},
  };
  // Each row makes one input null; the sentinel out-pointer must come back as nullptr.
  for (const auto& row : cases) {
    JWTClaimSet* claims = reinterpret_cast<JWTClaimSet*>(0x1);
    EXPECT_EQ(E_INVALIDARG,
              JWTClaimSet::CreateInstance(row.email, row.scopes, row.user, row.audience, &claims));
    EXPECT_EQ(nullptr, claims);
  }
  EXPECT_EQ(E_INVALIDARG, JWTClaimSet::CreateInstance(s, s, s, s, nullptr));
}

TEST(JWTClaimSet, SettersCopyAndLeaveTheFieldNullOnFailure) {
  ScopedRecord<JWTClaimSet> claims;
  // A record made by the mapping table has every string field null, so the failed setters below
  // are seen to leave them null.
  ASSERT_EQ(S_OK, JsonParsingMappingTable<JWTClaimSet>::Create(claims.Receive()));
  EXPECT_EQ(E_INVALIDARG, claims->SetServAcctEmail(nullptr));
  EXPECT_EQ(E_INVALIDARG, claims->SetScope(nullptr));
  EXPECT_EQ(E_INVALIDARG, claims->SetUser(nullptr));
  EXPECT_EQ(E_INVALIDARG, claims->SetAudienceURL(nullptr));
  EXPECT_EQ(nullptr, claims->iss);
  EXPECT_EQ(nullptr, claims->scope);
  EXPECT_EQ(nullptr, claims->sub);
  EXPECT_EQ(nullptr, claims->aud);

  // Changing the source after SetUser shows that sub holds its own copy.
  WCHAR source[] = u"copied";
  ASSERT_EQ(S_OK, claims->SetUser(source));
  source[0] = u'X';
  EXPECT_EQ(std::u16string(u"copied"), std::u16string(claims->sub));
  // An empty scope is stored as a non-null empty string, not as null.
  ASSERT_EQ(S_OK, claims->SetScope(u""));
  ASSERT_NE(nullptr, claims->scope);
  EXPECT_EQ(u'\0', claims->scope[0]);
}

TEST(JWTClaimSet, AssertionTimeIsNowPlusOneHour) {
  ScopedRecord<JWTClaimSet> claims;
  ASSERT_EQ(S_OK, JsonParsingMappingTable<JWTClaimSet>::Create(claims.Receive()));
  // Create leaves both times at zero; only SetAssertionTime fills them.
  EXPECT_EQ(0, claims->iat);
  EXPECT_EQ(0, claims->exp);
  std::time_t before = std::time(nullptr);
  ASSERT_EQ(S_OK, claims->SetAssertionTime());
  EXPECT_GE(claims->iat, before);
  EXPECT_LE(claims->iat, std::time(nullptr));
  EXPECT_EQ(claims->iat + 3600, claims->exp);
}

TEST(JWTHeader, RecordMadeForParsingPointsToTheConstants) {
  ScopedRecord<JWTHeader> header;
  // Create fills alg and typ even for a record made for parsing.
  ASSERT_EQ(S_OK, JsonParsingMappingTable<JWTHeader>::Create(header.Receive()));
  EXPECT_EQ(std::u16string(u"RS256"), std::u16string(header->alg));
  EXPECT_EQ(std::u16string(u"JWT"), std::u16string(header->typ));
}

}  // namespace
