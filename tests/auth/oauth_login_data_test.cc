#include "auth/oauth_login_data.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "support/case_names.h"
#include "support/rsa_test_keys.h"
#include "core/holders.h"
#include "json/json_parser.h"
#include "core/stream_helpers.h"

namespace {

// The JSON text a record builds, exactly as the writer lays it out.
template <typename T>
std::string JsonTextOf(const T* record) {
  ComPtr<IStream> stream;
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

TEST(JWTHeader, TextAndSegmentAreFixed) {
  const std::string expected = "{\n   \"alg\" : \"RS256\",\n   \"typ\" : \"JWT\"\n}\n";
  for (int call = 0; call < 2; ++call) {
    ScopedRecord<JWTHeader> header;
    ASSERT_EQ(S_OK, JWTHeader::CreateInstance(header.Receive()));
    EXPECT_EQ(expected, JsonTextOf(header.Get()));
    EXPECT_EQ(41u, JsonTextOf(header.Get()).size());
    std::string segment = Base64urlOf(header.Get());
    EXPECT_EQ(test_keys::kHeaderSegment, segment);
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
void PrintTo(const ClaimCase& row, std::ostream* out) { *out << row.name; }

const ClaimCase kClaimCases[] = {
    {"all six", u"svc@project.iam.example.com", u"https://mail.example.com/", u"user@example.com",
     u"https://oauth2.example.com/token", "svc@project.iam.example.com",
     "https://mail.example.com/", "user@example.com", "https://oauth2.example.com/token"},
    {"no user: scope is the last member", u"svc@example.com", u"scope-a scope-b", u"",
     u"https://a.example.com/b/c", "svc@example.com", "scope-a scope-b", "",
     "https://a.example.com/b/c"},
    {"several scopes unchanged", u"svc@example.com",
     u"https://s.example.com/one https://s.example.com/two  three", u"u@example.com", u"aud",
     "svc@example.com", "https://s.example.com/one https://s.example.com/two  three",
     "u@example.com", "aud"},
    {"only the issuer", u"svc@example.com", u"", u"", u"", "svc@example.com", "", "", ""},
    {"non-ascii text comes out as utf-8", u"svc@example.com", u"sc\u00f6pe",
     u"j\u00fcrgen@example.com", u"aud", "svc@example.com", "sc\xc3\xb6pe",
     "j\xc3\xbcrgen@example.com", "aud"},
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
  EXPECT_GE(claims->iat, before);
  EXPECT_LE(claims->iat, after);
  EXPECT_EQ(3600, claims->exp - claims->iat);
  EXPECT_EQ(test_keys::ClaimSetText(row.audience_utf8, claims->exp, claims->iat, row.email_utf8,
                                    row.scopes_utf8, row.user_utf8),
            JsonTextOf(claims.Get()));
}

INSTANTIATE_TEST_SUITE_P(Claims, JWTClaimSetTextTest, ::testing::ValuesIn(kClaimCases),
                         test_support::CaseName<ClaimCase>);

// The times are 64-bit and are written whole: an assertion made on or after
// 2038-01-19 03:14:08 UTC still says when it was issued and when it expires, and every time
// before that gives the text it always gave.
TEST(JWTClaimSet, TimesAreWrittenWholeBeyond2038) {
  const int64_t issued_at[] = {
      1700000000,   // 2023
      2147480047,   // the last hour whose expiry fits in 32 bits
      2147483647,   // the last second that does
      2147483648,   // 2038-01-19 03:14:08 UTC
      4102444800,   // 2100-01-01
      32535244799,  // the last second the clock accepts
  };
  for (int64_t iat : issued_at) {
    SCOPED_TRACE(iat);
    ScopedRecord<JWTClaimSet> claims;
    ASSERT_EQ(S_OK,
              JWTClaimSet::CreateInstance(u"svc@example.com", u"scope", u"user@example.com",
                                          u"https://oauth2.example.com/token", claims.Receive()));
    claims->iat = iat;
    claims->exp = iat + JWTClaimSet::kLifetimeSeconds;
    std::string text = JsonTextOf(claims.Get());
    EXPECT_NE(std::string::npos, text.find("\"exp\" : " + std::to_string(iat + 3600) + ",\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("\"iat\" : " + std::to_string(iat) + ",\n")) << text;
    EXPECT_EQ(test_keys::ClaimSetText("https://oauth2.example.com/token", iat + 3600, iat,
                                      "svc@example.com", "scope", "user@example.com"),
              text);
  }
}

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
  ASSERT_EQ(S_OK, JsonParsingMappingTable<JWTClaimSet>::Create(claims.Receive()));
  EXPECT_EQ(E_INVALIDARG, claims->SetServAcctEmail(nullptr));
  EXPECT_EQ(E_INVALIDARG, claims->SetScope(nullptr));
  EXPECT_EQ(E_INVALIDARG, claims->SetUser(nullptr));
  EXPECT_EQ(E_INVALIDARG, claims->SetAudienceURL(nullptr));
  EXPECT_EQ(nullptr, claims->iss);
  EXPECT_EQ(nullptr, claims->scope);
  EXPECT_EQ(nullptr, claims->sub);
  EXPECT_EQ(nullptr, claims->aud);

  WCHAR source[] = u"copied";
  ASSERT_EQ(S_OK, claims->SetUser(source));
  source[0] = u'X';
  EXPECT_EQ(std::u16string(u"copied"), std::u16string(claims->sub));
  ASSERT_EQ(S_OK, claims->SetScope(u""));
  ASSERT_NE(nullptr, claims->scope);
  EXPECT_EQ(u'\0', claims->scope[0]);
}

TEST(JWTClaimSet, AssertionTimeIsNowPlusOneHour) {
  ScopedRecord<JWTClaimSet> claims;
  ASSERT_EQ(S_OK, JsonParsingMappingTable<JWTClaimSet>::Create(claims.Receive()));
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
  ASSERT_EQ(S_OK, JsonParsingMappingTable<JWTHeader>::Create(header.Receive()));
  EXPECT_EQ(std::u16string(u"RS256"), std::u16string(header->alg));
  EXPECT_EQ(std::u16string(u"JWT"), std::u16string(header->typ));
}

}  // namespace
