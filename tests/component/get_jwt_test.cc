/*
 * Exercises the service account object's GetJwt through its interface, with key files written once
 * per suite into a temporary folder and a new object made for each test. Successful calls are
 * checked by splitting the returned assertion, decoding its claim set and verifying its signature
 * with OpenSSL against the matching public key. Failures are checked as error texts handed back
 * with S_OK; only a null out parameter gives a failing HRESULT. A derived fixture gives each test
 * its own trace log and checks that failure reports name the inputs while no key material or
 * assertion is written.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/rsa_test_keys.h"
#include "support/temp_files.h"
#include "support/trace_settings.h"
#include "support/wide_text.h"
#include "component/service_account.h"
#include "core/holders.h"
#include "core/tracer.h"

namespace {

namespace fs = std::filesystem;
using test_keys::SharedRsaKey;
using test_support::Narrow;
using test_support::Wide;

// The account name that the generated key files carry; the issuer checks and the log's service
// account line are compared against it.
constexpr char kServiceAccount[] = "svc-1@project.iam.example.com";

// Builds the JSON key file text around `pem`. Passing false gives an empty account, which is the
// file the "missing member" case reads.
std::string KeyFile(const std::string& pem, bool with_client_email = true) {
  return test_keys::ServiceAccountKeyJson(pem, with_client_email ? kServiceAccount : "");
}

// Writes shared key 0 as a PEM encrypted with AES-128-CBC under a 6-byte passphrase, so the file
// holds a key that cannot be read without it. Returns an empty text if the write fails.
std::string EncryptedPem() {
  BIO* memory = BIO_new(BIO_s_mem());
  std::string text;
  if (PEM_write_bio_PrivateKey(memory, SharedRsaKey(0).key.get(), EVP_aes_128_cbc(),
                               reinterpret_cast<const unsigned char*>("secret"), 6, nullptr,
                               nullptr) == 1) {
    char* data = nullptr;
    // The data pointer points into the memory BIO's own buffer, so it is copied into `text` before
    // BIO_free releases it.
    long length = BIO_get_mem_data(memory, &data);
    text.assign(data, static_cast<size_t>(length));
  }
  BIO_free(memory);
  return text;
}

// Key files made for the run; the GetJwt calls go through the IServiceAccount interface.
class GetJwtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test_support::TempDir();
    ASSERT_TRUE(folder_->ok());
    // A P-256 EC key, written as PKCS#8, for the case where the file parses but its key is not
    // RSA.
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    ASSERT_NE(nullptr, ec);
    const std::string ec_pem = test_keys::PemOf(test_keys::WritePkcs8, ec);
    // ec_pem already holds the text, so the key is freed at once.
    EVP_PKEY_free(ec);
    struct {
      const char* name;
      std::string content;
    } const files[] = {
        {"key.json", KeyFile(SharedRsaKey(0).pkcs8_pem)},
        {"traditional.json", KeyFile(SharedRsaKey(0).traditional_pem)},
        {"no-client-email.json", KeyFile(SharedRsaKey(0).pkcs8_pem, false)},
        {"not-pem.json", KeyFile("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC")},
        {"encrypted.json", KeyFile(EncryptedPem())},
        {"ec.json", KeyFile(ec_pem)},
        {"not-json.json", SharedRsaKey(0).pkcs8_pem},
    };
    for (const auto& file : files) {
      ASSERT_TRUE(test_support::WriteFile(folder_->File(file.name), file.content));
    }
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  // Each test gets its own new object, which is released along with the fixture.
  void SetUp() override { ASSERT_EQ(S_OK, CServiceAccount::CreateInstance(account_.Receive())); }

  // GetJwt takes paths as UTF-16 text, so the file's narrow path is widened here.
  static std::u16string Path(const char* name) { return Wide(folder_->File(name)); }

  // Calls GetJwt with BSTRs made from the texts (null for a null text) and returns the text
  // handed back.
  std::string GetJwt(const char16_t* user, const char16_t* scopes, const std::u16string* path,
                     const char16_t* url, HRESULT expected = S_OK) {
    ScopedBstr user_bstr(SysAllocString(user));
    ScopedBstr scopes_bstr(SysAllocString(scopes));
    // `path` points to a string rather than to characters, so its null case is tested separately.
    ScopedBstr path_bstr(path == nullptr ? nullptr : SysAllocString(path->c_str()));
    ScopedBstr url_bstr(SysAllocString(url));
    BSTR result = nullptr;
    // Uses EXPECT rather than ASSERT, so a wrong HRESULT is reported and the text handed back is
    // still returned.
    EXPECT_EQ(expected, account_->GetJwt(user_bstr.Get(), scopes_bstr.Get(), path_bstr.Get(),
                                         url_bstr.Get(), &result));
    ScopedBstr held(result);
    // Every outcome, failures included, must hand back a string. `held` frees it after it has been
    // narrowed below.
    EXPECT_NE(nullptr, result);
    return Narrow(result);
  }

  static test_support::TempDir* folder_;
  ComPtr<IServiceAccount> account_;
};
// Shared by all tests of this fixture and of its derived log fixture.
test_support::TempDir* GetJwtTest::folder_ = nullptr;

TEST_F(GetJwtTest, AssertionVerifiesAndCarriesTheClaims) {
  // The PKCS#8 form and the traditional form of key 0 must each give the same kind of verifiable
  // assertion.
  for (const char* file : {"key.json", "traditional.json"}) {
    SCOPED_TRACE(file);
    const std::u16string path = Path(file);
    // The clock readings before and after the call bound the iat claim, because iat is read from
    // the clock during the call.
    std::time_t before = std::time(nullptr);
    const std::string jwt = GetJwt(u"user@example.com", u"https://mail.example.com/ openid", &path,
                                   u"https://oauth2.example.com/oauth2/v4/token");
    std::time_t after = std::time(nullptr);

    std::vector<std::string> segments = test_keys::SplitJwt(jwt);
    ASSERT_EQ(3u, segments.size()) << jwt;
    EXPECT_EQ(test_keys::kHeaderSegment, segments[0]);

    const std::string claims = test_keys::Base64UrlDecode(segments[1]);
    size_t iat_at = claims.find("\"iat\" : ");
    ASSERT_NE(std::string::npos, iat_at) << claims;
    // The search text "\"iat\" : " is 8 characters long, so the number starts right after it.
    // stoll stops at the first character that is not a digit.
    long long iat = std::stoll(claims.substr(iat_at + 8));
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, after);
    // Once iat is known, the whole claim set must match exactly, with exp one hour later. For
    // example, an iat of 1000 gives an exp of 4600.
    EXPECT_EQ(test_keys::ClaimSetText("https://oauth2.example.com/oauth2/v4/token", iat + 3600, iat,
                                      kServiceAccount, "https://mail.example.com/ openid",
                                      "user@example.com"),
              claims);

    EXPECT_TRUE(test_keys::OpenSslVerifies(SharedRsaKey(0).public_pem,
                                           segments[0] + "." + segments[1],
                                           test_keys::Base64UrlDecode(segments[2])));
  }
}

// The key file is read for every call: rewritten in place with another account and key within
// the same second, it gives that account's assertions, signed with that key, at once, and
// written back the first account's again.
TEST_F(GetJwtTest, ARewrittenKeyFileGivesItsNewAccountAtOnce) {
  const std::string file = folder_->File("rewritten.json");
  const std::u16string path = Wide(file);
  // Runs two rounds, so the file is also rewritten back to key 0's account after it has held key
  // 1's.
  for (int round = 0; round < 2; ++round) {
    for (int key : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", key " << key);
      const std::string account = "svc-" + std::to_string(key) + "@project.iam.example.com";
      ASSERT_TRUE(test_support::WriteFile(
          file, test_keys::ServiceAccountKeyJson(SharedRsaKey(key).pkcs8_pem, account)));
      std::vector<std::string> segments =
          test_keys::SplitJwt(GetJwt(u"u@example.com", u"s", &path, u"https://aud.example.com/"));
      ASSERT_EQ(3u, segments.size());
      // The issuer claim must name the account just written, not one left over from an earlier
      // call.
      EXPECT_NE(std::string::npos,
                test_keys::Base64UrlDecode(segments[1]).find("\"iss\" : \"" + account + "\""));
      EXPECT_TRUE(test_keys::OpenSslVerifies(SharedRsaKey(key).public_pem,
                                             segments[0] + "." + segments[1],
                                             test_keys::Base64UrlDecode(segments[2])));
    }
  }
}

TEST_F(GetJwtTest, EmptyUserGivesAnAssertionWithoutSubject) {
  const std::u16string path = Path("key.json");
  std::vector<std::string> segments =
      test_keys::SplitJwt(GetJwt(u"", u"scope", &path, u"https://aud.example.com/"));
  ASSERT_EQ(3u, segments.size());
  const std::string claims = test_keys::Base64UrlDecode(segments[1]);
  // An empty user leaves out the sub member entirely.
  EXPECT_EQ(std::string::npos, claims.find("\"sub\"")) << claims;
  // The scope member, with its three-space indent, must be the last member and close the object.
  EXPECT_NE(std::string::npos, claims.find("   \"scope\" : \"scope\"\n}\n")) << claims;
  EXPECT_TRUE(test_keys::OpenSslVerifies(SharedRsaKey(0).public_pem,
                                         segments[0] + "." + segments[1],
                                         test_keys::Base64UrlDecode(segments[2])));
}

TEST_F(GetJwtTest, FailuresComeBackAsTheErrorTextWithSOk) {
  const std::u16string missing = Path("missing.json");
  const std::u16string in_missing_folder = Path("no-such-folder/key.json");
  const std::u16string key = Path("key.json");
  const std::u16string no_email = Path("no-client-email.json");
  const std::u16string not_pem = Path("not-pem.json");
  const std::u16string encrypted = Path("encrypted.json");
  const std::u16string ec = Path("ec.json");
  const std::u16string not_json = Path("not-json.json");
  // Each row names one failure and the exact text it must come back as.
  struct {
    const char* name;
    const char16_t* user;
    const char16_t* scopes;
    const std::u16string* path;
    const char16_t* url;
    const char* text;
  } const cases[] = {
      {"missing file", u"u", u"s", &missing, u"a", "ERROR generating JWT with hr=0x80070002"},
      {"missing folder", u"u", u"s", &in_missing_folder, u"a",
       "ERROR generating JWT with hr=0x80070003"},
      {"null user", nullptr, u"s", &key, u"a", "ERROR generating JWT with hr=0x80070057"},
      {"null scopes", u"u", nullptr, &key, u"a", "ERROR generating JWT with hr=0x80070057"},
      {"null path", u"u", u"s", nullptr, u"a", "ERROR generating JWT with hr=0x80070057"},
      {"null url", u"u", u"s", &key, nullptr, "ERROR generating JWT with hr=0x80070057"},
      {"missing member", u"u", u"s", &no_email, u"a", "ERROR generating JWT with hr=0x80004005"},
      {"not json", u"u", u"s", &not_json, u"a", "ERROR generating JWT with hr=0x80004005"},
      {"no pem key", u"u", u"s", &not_pem, u"a", "ERROR generating JWT with hr=0x8007000e"},
      {"encrypted key", u"u", u"s", &encrypted, u"a", "ERROR generating JWT with hr=0x8007000e"},
      {"ec key", u"u", u"s", &ec, u"a", "ERROR generating JWT with hr=0x8007000e"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // GetJwt's default expected value of S_OK holds for every row, because these failures never
    // change the HRESULT.
    EXPECT_EQ(row.text, GetJwt(row.user, row.scopes, row.path, row.url));
  }
}

// Without an out parameter there is nowhere to put an error text, so a failing HRESULT is returned
// instead. This holds even when every other argument is null as well.
TEST_F(GetJwtTest, NullOutParameterIsRejected) {
  ScopedBstr text(SysAllocString(u"x"));
  EXPECT_EQ(E_INVALIDARG,
            account_->GetJwt(text.Get(), text.Get(), text.Get(), text.Get(), nullptr));
  EXPECT_EQ(E_INVALIDARG, account_->GetJwt(nullptr, nullptr, nullptr, nullptr, nullptr));
}

// ---- The error report in the trace log --------------------------------------------------------

// A trace log of its own in a temporary folder, with every category and level enabled, so
// that anything the operation writes is seen.
class GetJwtLogTest : public GetJwtTest {
 protected:
  // The log folder and tracing settings are put in place before Tracer::Create. TearDown undoes
  // them in reverse order, destroying the tracer first.
  void SetUp() override {
    GetJwtTest::SetUp();
    ASSERT_TRUE(log_folder_.ok());
    test_support::SetLogFolder(log_folder_.path());
    test_support::EnableAllTracing();
    ASSERT_EQ(S_OK, Tracer::Create());
  }
  void TearDown() override {
    Tracer::Destroy();
    test_support::ClearTraceSettings();
  }

  // Everything written to the log so far.
  std::string Log() {
    std::string all;
    // Reads and joins every regular file below the folder, so the checks do not depend on how the
    // tracer names or splits its files.
    for (const auto& entry : fs::recursive_directory_iterator(log_folder_.path())) {
      if (entry.is_regular_file()) all += test_support::ReadFile(entry.path().string());
    }
    return all;
  }

  test_support::TempDir log_folder_;
};

TEST_F(GetJwtLogTest, ErrorReportNamesTheInputs) {
  const std::u16string no_email = Path("no-client-email.json");
  EXPECT_EQ(
      "ERROR generating JWT with hr=0x80004005",
      GetJwt(u"user@example.com", u"scope-a scope-b", &no_email, u"https://aud.example.com/"));
  const std::u16string not_pem = Path("not-pem.json");
  EXPECT_EQ("ERROR generating JWT with hr=0x8007000e",
            GetJwt(u"second@example.com", u"s", &not_pem, u"https://aud2.example.com/"));
  EXPECT_EQ("ERROR generating JWT with hr=0x80070057",
            GetJwt(u"third@example.com", nullptr, &not_pem, u"https://aud3.example.com/"));
  const std::string log = Log();

  // The first failure: the key file was not parsed, so no service account line.
  size_t first = log.find("Generating a JWT for user@example.com...");
  ASSERT_NE(std::string::npos, first) << log;
  // Searches from the first call's start line, so the report found belongs to that call or a later
  // one.
  size_t report = log.find("Failed to generate JWT. Details:", first);
  ASSERT_NE(std::string::npos, report) << log;
  const std::string first_details =
      "\r\n\tUser email: user@example.com\r\n"
      "\tScopes: scope-a scope-b\r\n"
      "\tJSON file: " +
      folder_->File("no-client-email.json") +
      "\r\n"
      "\tAuth URL: https://aud.example.com/\r\n";
  // "Failed to generate JWT. Details:" is 32 characters long, so report + 32 is where the details
  // must begin. This means the details directly follow the heading, with nothing between them.
  EXPECT_EQ(report + 32, log.find(first_details, report)) << log;

  // The second: parsed, so the account is named.
  size_t second = log.find("Failed to generate JWT. Details:", report + 1);
  ASSERT_NE(std::string::npos, second) << log;
  const std::string second_details =
      "\r\n\tUser email: second@example.com\r\n"
      "\tScopes: s\r\n"
      "\tJSON file: " +
      folder_->File("not-pem.json") +
      "\r\n"
      "\tAuth URL: https://aud2.example.com/\r\n"
      "\tService account email: " +
      std::string(kServiceAccount) + "\r\n";
  // The same rule applies here. The service account line comes last because this key file was
  // parsed.
  EXPECT_EQ(second + 32, log.find(second_details, second)) << log;

  // The third: a null argument prints as "(null)", and nothing was parsed.
  size_t third = log.find("Failed to generate JWT. Details:", second + 1);
  ASSERT_NE(std::string::npos, third) << log;
  const std::string third_details =
      "\r\n\tUser email: third@example.com\r\n"
      "\tScopes: (null)\r\n"
      "\tJSON file: " +
      folder_->File("not-pem.json") +
      "\r\n"
      "\tAuth URL: https://aud3.example.com/\r\n";
  EXPECT_EQ(third + 32, log.find(third_details, third)) << log;
  // Searches from the third report onward, so the second report's service account line is not
  // counted.
  EXPECT_EQ(std::string::npos, log.find("Service account email", third)) << log;
}

// Nothing secret reaches the log, whatever is enabled: not the key file's content (also when
// it fails to parse), not the assertion.
TEST_F(GetJwtLogTest, KeysAndAssertionsStayOutOfTheLog) {
  const std::u16string key = Path("key.json");
  // A successful call is made first, so that its signature can be looked for in the log below.
  const std::string jwt = GetJwt(u"u@example.com", u"s", &key, u"https://aud.example.com/");
  std::vector<std::string> segments = test_keys::SplitJwt(jwt);
  ASSERT_EQ(3u, segments.size());
  for (const char* file : {"no-client-email.json", "not-json.json", "not-pem.json"}) {
    const std::u16string path = Path(file);
    // The text must start with ERROR, whatever code follows it.
    EXPECT_EQ(0u, GetJwt(u"u@example.com", u"s", &path, u"https://aud.example.com/").find("ERROR"));
  }
  const std::string log = Log();
  // Makes sure the failing calls did write reports, so the absence checks below actually test
  // something.
  ASSERT_NE(std::string::npos, log.find("Failed to generate JWT. Details:"));
  const std::string& pem = SharedRsaKey(0).pkcs8_pem;
  // The PKCS#8 header line is 27 characters long, so searching for a newline from index 30 finds
  // the end of the first body line. key_line is therefore the second 64-character body line.
  const std::string key_line = pem.substr(pem.find('\n', 30) + 1, 64);
  EXPECT_EQ(std::string::npos, log.find("PRIVATE KEY")) << log;
  EXPECT_EQ(std::string::npos, log.find(key_line.substr(0, 24))) << log;
  EXPECT_EQ(std::string::npos, log.find("0123456789abcdef")) << log;
  EXPECT_EQ(std::string::npos, log.find(segments[2].substr(0, 24))) << log;
}

}  // namespace
