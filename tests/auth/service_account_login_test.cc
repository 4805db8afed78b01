#include "auth/service_account_login.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <ctime>
#include <memory>
#include <string>

#include "core/holders.h"
#include "core/openssl_ptr.h"
#include "core/stream_helpers.h"
#include "core/string_utils.h"
#include "support/case_names.h"
#include "support/rsa_test_keys.h"
#include "support/temp_files.h"
#include "support/token_endpoint.h"
#include "support/wide_text.h"

namespace {

using test_keys::SharedRsaKey;

using RsaPtr = UniquePtr<EVP_PKEY>;

// A reference of the test's own on one of the shared keys.
RsaPtr PrivateRsa(int which) {
  EVP_PKEY* key = SharedRsaKey(which).key.get();
  EVP_PKEY_up_ref(key);
  return RsaPtr(key);
}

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

  EXPECT_EQ(
      std::string::npos,
      jwt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."));
  std::vector<std::string> segments = test_keys::SplitJwt(jwt);
  ASSERT_EQ(3u, segments.size()) << jwt;
  EXPECT_EQ(test_keys::kHeaderSegment, segments[0]);
  EXPECT_EQ(342u, segments[2].size());

  // The claim set is the writer's text, byte for byte; its times are those of the call.
  const std::string claims = test_keys::Base64UrlDecode(segments[1]);
  size_t iat_at = claims.find("\"iat\" : ");
  ASSERT_NE(std::string::npos, iat_at) << claims;
  long long iat = std::stoll(claims.substr(iat_at + 8));
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  EXPECT_EQ(test_keys::ClaimSetText(row.audience_utf8, iat + 3600, iat, row.email_utf8,
                                    row.scopes_utf8, row.user_utf8),
            claims);

  const std::string signature = test_keys::Base64UrlDecode(segments[2]);
  ASSERT_EQ(256u, signature.size());
  const std::string signed_text = segments[0] + "." + segments[1];
  EXPECT_TRUE(test_keys::OpenSslVerifies(SharedRsaKey(0).public_pem, signed_text, signature));
  EXPECT_FALSE(test_keys::OpenSslVerifies(SharedRsaKey(1).public_pem, signed_text, signature));
}

INSTANTIATE_TEST_SUITE_P(Claims, BuildJwtTest, ::testing::ValuesIn(kJwtCases),
                         test_support::CaseName<JwtCase>);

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
    EVP_PKEY* key;
  } const cases[] = {
      {nullptr, s, s, s, key.get()}, {s, nullptr, s, s, key.get()}, {s, s, nullptr, s, key.get()},
      {s, s, s, nullptr, key.get()}, {s, s, s, s, nullptr},
  };
  for (const auto& row : cases) {
    char* assertion = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(E_INVALIDARG, ServiceAccountLogin::BuildJwt(row.user, row.scopes, row.email,
                                                          row.audience, row.key, &assertion));
    EXPECT_EQ(nullptr, assertion);
  }
  EXPECT_EQ(E_INVALIDARG, ServiceAccountLogin::BuildJwt(s, s, s, s, key.get(), nullptr));
}

TEST(BuildJwt, KeyThatCannotSignHandsOutNothing) {
  BIO* source = BIO_new_mem_buf(SharedRsaKey(0).public_pem.c_str(), -1);
  RsaPtr public_only(PEM_read_bio_PUBKEY(source, nullptr, nullptr, nullptr));
  BIO_free(source);
  ASSERT_NE(nullptr, public_only);
  char* assertion = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(E_FAIL,
            ServiceAccountLogin::BuildJwt(u"u", u"s", u"i", u"a", public_only.get(), &assertion));
  EXPECT_EQ(nullptr, assertion);
  ERR_clear_error();
}

// ---- The token request ------------------------------------------------------------------------

TEST(AppendUrlEncodedA, EncodesAllButTheUnreservedCharacters) {
  struct {
    const char* start;  // null: no text yet
    const char* source;
    const char* text;
  } const cases[] = {
      {nullptr, "a b~c/d", "a%20b~c%2Fd"},
      {"", "\xE9\x01\x7F\xFF", "%E9%01%7F%FF"},
      {"grant_type=", "urn:ietf:params:oauth:grant-type:jwt-bearer",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"},
      {nullptr, "AZaz09-._~", "AZaz09-._~"},
      {nullptr, "+&=%?#", "%2B%26%3D%25%3F%23"},
      {"kept", "", "kept"},
      {nullptr, "", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.source);
    ScopedCoMem<char> text;
    if (row.start != nullptr) {
      ASSERT_EQ(S_OK, ConcatStringsA(text.Receive(), false, 1, &row.start));
    }
    char* place = text.Detach();
    HRESULT hr = AppendUrlEncodedA(&place, row.source);
    text.Reset(place);
    ASSERT_EQ(S_OK, hr);
    ASSERT_NE(nullptr, text.Get());
    EXPECT_STREQ(row.text, text.Get());
  }
  char* place = nullptr;
  EXPECT_EQ(E_INVALIDARG, AppendUrlEncodedA(&place, nullptr));
  EXPECT_EQ(nullptr, place);
  EXPECT_EQ(E_INVALIDARG, AppendUrlEncodedA(nullptr, "x"));
}

// Against the loopback token endpoint over plain http, which checks the grant exactly: the
// form body, the content type, the signature with the key's public half, and the audience
// against the URL posted to.
class RequestAccessTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test_support::TempDir();
    ASSERT_TRUE(folder_->ok());
    ASSERT_TRUE(test_support::WriteFile(folder_->File("public.pem"), SharedRsaKey(0).public_pem));
    endpoint_ = new tovrel::test::TokenEndpointFixture();
    ASSERT_TRUE(endpoint_->Start(
        {.tls = false, .accounts = {"svc@example.com=" + folder_->File("public.pem")}}))
        << endpoint_->error();
  }
  static void TearDownTestSuite() {
    delete endpoint_;
    endpoint_ = nullptr;
    delete folder_;
    folder_ = nullptr;
  }

  struct Answer {
    HRESULT hr = E_UNEXPECTED;
    DWORD status = 0;
    std::string headers;
    std::string body;
  };
  static Answer Post(const char* assertion, const std::u16string& url) {
    Answer answer;
    ScopedCoMem<WCHAR> headers;
    ComPtr<IStream> body;
    answer.hr = ServiceAccountLogin::RequestAccessToken(assertion, url.c_str(), &answer.status,
                                                        headers.Receive(), body.Receive());
    answer.headers = test_support::Narrow(headers.Get());
    if (body) {
      ScopedArray<BYTE> bytes;
      uint32_t size = 0;
      EXPECT_EQ(S_OK, ReadStreamToBuffer(body.Get(), false, bytes.Receive(), &size));
      answer.body.assign(reinterpret_cast<const char*>(bytes.Get()), size);
    }
    return answer;
  }
  static std::string Assertion(const std::string& audience) {
    RsaPtr key = PrivateRsa(0);
    ScopedCoMem<char> assertion;
    EXPECT_EQ(S_OK, ServiceAccountLogin::BuildJwt(u"user@example.com", u"scope", u"svc@example.com",
                                                  test_support::Wide(audience).c_str(), key.get(),
                                                  assertion.Receive()));
    return assertion.Get() != nullptr ? assertion.Get() : "";
  }

  static test_support::TempDir* folder_;
  static tovrel::test::TokenEndpointFixture* endpoint_;
};
test_support::TempDir* RequestAccessTokenTest::folder_ = nullptr;
tovrel::test::TokenEndpointFixture* RequestAccessTokenTest::endpoint_ = nullptr;

// Any status is an answer: the grant goes out exactly as a form with the two fields, and the
// status, the headers and the body come back, a refusal's as much as a token's.
TEST_F(RequestAccessTokenTest, PostsTheGrantAndReturnsAnyAnswer) {
  for (const char* prefix : {"", "/invalid-grant", "/overloaded"}) {
    SCOPED_TRACE(prefix);
    const std::string url = endpoint_->Url(prefix);
    const std::string assertion = Assertion(url);
    size_t seen = endpoint_->Records().size();
    Answer answer = Post(assertion.c_str(), test_support::Wide(url));
    ASSERT_EQ(S_OK, answer.hr);
    std::vector<Json::Value> records = endpoint_->Records();
    ASSERT_EQ(seen + 1, records.size());
    const Json::Value& request = records.back();
    EXPECT_EQ("ok", request["verdict"].asString()) << request.toStyledString();
    EXPECT_EQ(assertion, request["assertion"].asString());
    EXPECT_EQ(static_cast<int>(std::string("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type"
                                           "%3Ajwt-bearer&assertion=")
                                   .size() +
                               assertion.size()),
              request["body_length"].asInt());
    EXPECT_EQ(static_cast<DWORD>(request["status"].asInt()), answer.status);
    EXPECT_EQ(request["answer"].asString(), answer.body);
    EXPECT_EQ(0u, answer.headers.find("HTTP/1.")) << answer.headers;
  }
}

TEST_F(RequestAccessTokenTest, NullArgumentsSendNothing) {
  const std::u16string url = test_support::Wide(endpoint_->Url());
  size_t seen = endpoint_->Records().size();
  struct {
    const char* assertion;
    const WCHAR* url;
    bool status, headers, body;
  } const cases[] = {
      {nullptr, url.c_str(), true, true, true},  {"a.b.c", nullptr, true, true, true},
      {"a.b.c", url.c_str(), false, true, true}, {"a.b.c", url.c_str(), true, false, true},
      {"a.b.c", url.c_str(), true, true, false},
  };
  for (const auto& row : cases) {
    DWORD status = 7;
    WCHAR* headers = reinterpret_cast<WCHAR*>(0x1);
    IStream* body = reinterpret_cast<IStream*>(0x1);
    EXPECT_EQ(E_INVALIDARG, ServiceAccountLogin::RequestAccessToken(
                                row.assertion, row.url, row.status ? &status : nullptr,
                                row.headers ? &headers : nullptr, row.body ? &body : nullptr));
    // Whatever outputs were given are cleared.
    if (row.status) {
      EXPECT_EQ(0u, status);
    }
    if (row.headers) {
      EXPECT_EQ(nullptr, headers);
    }
    if (row.body) {
      EXPECT_EQ(nullptr, body);
    }
  }
  EXPECT_EQ(seen, endpoint_->Records().size());
}

}  // namespace
