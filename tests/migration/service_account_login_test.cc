/*
 * Checks ServiceAccountLogin::BuildJwt, which turns a user, scopes, issuer email, audience and RSA
 * private key into a signed assertion handed out as a CoTaskMem string. The assertion is taken
 * apart into its three dot-separated segments: the header must equal the fixed test segment, and
 * the decoded claim set must equal the writer's text for the same inputs, with times taken from
 * the call. The signature must verify with the public half of shared key 0 and fail with key 1.
 * Other tests check that output is repeatable within one second, and that null arguments or a
 * public-only key return an error and a null assertion.
 */
#include "migration/service_account_login.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <ctime>
#include <memory>
#include <string>

#include "support/case_names.h"
#include "support/rsa_test_keys.h"
#include "utilities/core/holders.h"
#include "utilities/core/openssl_ptr.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using test_keys::SharedRsaKey;

using RsaPtr = UniquePtr<RSA>;

// EVP_PKEY_get1_RSA returns its own reference to the RSA key inside the shared test key, so RsaPtr
// can release it without touching the shared key.
RsaPtr PrivateRsa(int which) { return RsaPtr(EVP_PKEY_get1_RSA(SharedRsaKey(which).key.get())); }

// Each row gives the inputs as UTF-16, as BuildJwt takes them, and the same text as UTF-8, the
// form the claim set text must contain.
struct JwtCase {
  const char* name;
  const char16_t* user;
  const char16_t* scopes;
  const char16_t* email;
  const char16_t* audience;
  const char* user_utf8;
  const char* scopes_utf8;
  const char* email_utf8;
  const char* audience_utf8;
};
// Lets gtest print a failing row by its name alone, not by its pointer fields.
void PrintTo(const JwtCase& row, std::ostream* out) { *out << row.name; }

const JwtCase kJwtCases[] = {
    {"all claims", u"user@example.com", u"https://mail.example.com/ https://cal.example.com/",
     u"svc@project.iam.example.com", u"https://oauth2.example.com/oauth2/v4/token",
     "user@example.com", "https://mail.example.com/ https://cal.example.com/",
     "svc@project.iam.example.com", "https://oauth2.example.com/oauth2/v4/token"},
    {"no user", u"", u"scope", u"svc@example.com", u"https://aud.example.com/", "", "scope",
     "svc@example.com", "https://aud.example.com/"},
    {"only times", u"", u"", u"", u"", "", "", "", ""},
};

class BuildJwtTest : public ::testing::TestWithParam<JwtCase> {};

TEST_P(BuildJwtTest, AssertionIsTheSignedHeaderAndClaimSet) {
  const JwtCase& row = GetParam();
  RsaPtr key = PrivateRsa(0);
  std::time_t before = std::time(nullptr);
  char* assertion = nullptr;
  ASSERT_EQ(S_OK, ServiceAccountLogin::BuildJwt(row.user, row.scopes, row.email, row.audience,
                                                key.get(), &assertion));
  std::time_t after = std::time(nullptr);
  ScopedCoMem<char> held(assertion);
  const std::string jwt = assertion;

  // Only the base64url alphabet and the two separating dots may appear, so no '=' padding and no
  // '+' or '/'.
  EXPECT_EQ(
      std::string::npos,
      jwt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."));
  std::vector<std::string> segments = test_keys::SplitJwt(jwt);
  ASSERT_EQ(3u, segments.size()) << jwt;
  EXPECT_EQ(test_keys::kHeaderSegment, segments[0]);
  // A 256-byte signature in unpadded base64url takes 342 characters: 255 bytes make 85 groups of
  // 4, and the last byte adds 2.
  EXPECT_EQ(342u, segments[2].size());

  // The claim set is the writer's text, byte for byte; its times are those of the call.
  const std::string claims = test_keys::Base64UrlDecode(segments[1]);
  // The text "\"iat\" : " is 8 characters long, so the number starts at iat_at + 8, and stoll
  // stops at the comma after it.
  size_t iat_at = claims.find("\"iat\" : ");
  ASSERT_NE(std::string::npos, iat_at) << claims;
  long long iat = std::stoll(claims.substr(iat_at + 8));
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  // Matching the whole text checks every claim, and exp = iat + 3600 places the expiry one hour
  // after issue.
  EXPECT_EQ(test_keys::ClaimSetText(row.audience_utf8, iat + 3600, iat, row.email_utf8,
                                    row.scopes_utf8, row.user_utf8),
            claims);

  const std::string signature = test_keys::Base64UrlDecode(segments[2]);
  ASSERT_EQ(256u, signature.size());
  const std::string signed_text = segments[0] + "." + segments[1];
  EXPECT_TRUE(test_keys::OpenSslVerifies(SharedRsaKey(0).public_pem, signed_text, signature));
  // A signature that fails with key 1 shows the assertion was signed with the key passed in, not
  // just any key.
  EXPECT_FALSE(test_keys::OpenSslVerifies(SharedRsaKey(1).public_pem, signed_text, signature));
}

INSTANTIATE_TEST_SUITE_P(Claims, BuildJwtTest, ::testing::ValuesIn(kJwtCases),
                         test_support::CaseName<JwtCase>);

// Two calls in the same second get the same iat and exp, so equal strings show the signing step
// adds no randomness.
TEST(BuildJwt, SameInputsInTheSameSecondGiveTheSameAssertion) {
  RsaPtr key = PrivateRsa(0);
  // Retried when the clock ticks between the two calls.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::time_t second = std::time(nullptr);
    char* first = nullptr;
    char* again = nullptr;
    ASSERT_EQ(S_OK, ServiceAccountLogin::BuildJwt(u"u", u"s", u"i", u"a", key.get(), &first));
    ASSERT_EQ(S_OK, ServiceAccountLogin::BuildJwt(u"u", u"s", u"i", u"a", key.get(), &again));
    ScopedCoMem<char> first_held(first);
    ScopedCoMem<char> again_held(again);
    // A tick between the calls may change iat, so the pair is thrown away and retried, three times
    // at most.
    if (std::time(nullptr) != second) continue;
    EXPECT_STREQ(first, again);
    return;
  }
  FAIL() << "the clock kept ticking between calls";
}

TEST(BuildJwt, NullArgumentsHandOutNothing) {
  RsaPtr key = PrivateRsa(0);
  const char16_t* const s = u"x";
  struct {
    const char16_t* user;
    const char16_t* scopes;
    const char16_t* email;
    const char16_t* audience;
    RSA* key;
  } const cases[] = {
      {nullptr, s, s, s, key.get()}, {s, nullptr, s, s, key.get()}, {s, s, nullptr, s, key.get()},
      {s, s, s, nullptr, key.get()}, {s, s, s, s, nullptr},
  };
  // Each row makes one argument null; the out-pointer starts as a non-null sentinel so the test
  // sees it reset to nullptr.
  for (const auto& row : cases) {
    char* assertion = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(E_INVALIDARG, ServiceAccountLogin::BuildJwt(row.user, row.scopes, row.email,
                                                          row.audience, row.key, &assertion));
    EXPECT_EQ(nullptr, assertion);
  }
  EXPECT_EQ(E_INVALIDARG, ServiceAccountLogin::BuildJwt(s, s, s, s, key.get(), nullptr));
}

// A key read from the public PEM has no private part, so signing fails and BuildJwt answers E_FAIL
// with a null assertion.
TEST(BuildJwt, KeyThatCannotSignHandsOutNothing) {
  BIO* source = BIO_new_mem_buf(SharedRsaKey(0).public_pem.c_str(), -1);
  RsaPtr public_only(PEM_read_bio_RSA_PUBKEY(source, nullptr, nullptr, nullptr));
  BIO_free(source);
  ASSERT_NE(nullptr, public_only);
  char* assertion = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(E_FAIL,
            ServiceAccountLogin::BuildJwt(u"u", u"s", u"i", u"a", public_only.get(), &assertion));
  EXPECT_EQ(nullptr, assertion);
  // Clears the OpenSSL error queue left by the failed signing, so later tests start with no stale
  // errors.
  ERR_clear_error();
}

}  // namespace

#pragma GCC diagnostic pop
