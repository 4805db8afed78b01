#include "auth/encryption_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "auth/service_account_key.h"
#include "core/holders.h"
#include "core/openssl_ptr.h"
#include "core/stream_helpers.h"
#include "support/case_names.h"
#include "support/fifo_wait.h"
#include "support/rsa_test_keys.h"
#include "support/shell_run.h"

namespace {

using test_keys::OpenSslVerifies;
using test_keys::Quote;
using test_keys::RunQuiet;
using test_keys::SharedRsaKey;
using test_support::TempDir;

using test_support::ReturnsWithoutWaitingOn;

using RsaPtr = UniquePtr<EVP_PKEY>;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Encrypted(const test_keys::RsaKey& key, bool traditional) {
  static const char kPassPhrase[] = "secret";
  BIO* memory = BIO_new(BIO_s_mem());
  std::string text;
  int written = traditional
                    ? PEM_write_bio_PrivateKey_traditional(
                          memory, key.key.get(), EVP_aes_128_cbc(),
                          reinterpret_cast<const unsigned char*>(kPassPhrase), 6, nullptr, nullptr)
                    : PEM_write_bio_PrivateKey(memory, key.key.get(), EVP_aes_128_cbc(),
                                               reinterpret_cast<const unsigned char*>(kPassPhrase),
                                               6, nullptr, nullptr);
  if (written == 1) {
    char* data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    text.assign(data, static_cast<size_t>(length));
  }
  BIO_free(memory);
  return text;
}

// A PEM block written from parts: the DER of `pem`'s first block with `extra` bytes behind
// it, under `name`, with `header` lines.
std::string Reblocked(const std::string& pem, const char* name, const char* header,
                      const std::string& extra) {
  BIO* source = BIO_new_mem_buf(pem.c_str(), -1);
  char* old_name = nullptr;
  char* old_header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  std::string text;
  if (PEM_read_bio(source, &old_name, &old_header, &der, &length) == 1) {
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    bytes += extra;
    BIO* out = BIO_new(BIO_s_mem());
    if (PEM_write_bio(out, name, header, reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<long>(bytes.size())) > 0) {
      char* data = nullptr;
      long written = BIO_get_mem_data(out, &data);
      text.assign(data, static_cast<size_t>(written));
    }
    BIO_free(out);
  }
  OPENSSL_free(old_name);
  OPENSSL_free(old_header);
  OPENSSL_free(der);
  BIO_free(source);
  return text;
}

const test_keys::RsaKey& EcKey() {
  static const std::unique_ptr<test_keys::RsaKey> key = [] {
    auto made = std::make_unique<test_keys::RsaKey>();
    made->key.reset(EVP_EC_gen("P-256"));
    made->pkcs8_pem = test_keys::PemOf(test_keys::WritePkcs8, made->key.get());
    made->traditional_pem = test_keys::PemOf(test_keys::WriteTraditional, made->key.get());
    return made;
  }();
  return *key;
}

// An RSA-PSS key, free to sign with any PSS parameters, or (`restricted`) bound to PSS with
// SHA-256, which refuses PKCS#1 v1.5 padding outright.
test_keys::RsaKey* MakeRsaPssKey(bool restricted) {
  auto* made = new test_keys::RsaKey();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
  EVP_PKEY* generated = nullptr;
  if (context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(context, 1024) == 1 &&
      (!restricted || EVP_PKEY_CTX_set_rsa_pss_keygen_md_name(context, "SHA256", nullptr) == 1)) {
    EVP_PKEY_generate(context, &generated);
  }
  EVP_PKEY_CTX_free(context);
  made->key.reset(generated);
  made->pkcs8_pem = test_keys::PemOf(test_keys::WritePkcs8, made->key.get());
  return made;
}
const test_keys::RsaKey& RsaPssKey() {
  static const std::unique_ptr<test_keys::RsaKey> key(MakeRsaPssKey(false));
  return *key;
}
const test_keys::RsaKey& RestrictedRsaPssKey() {
  static const std::unique_ptr<test_keys::RsaKey> key(MakeRsaPssKey(true));
  return *key;
}

struct BnFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};

// True when both keys have the RSA number `name` ("n", "d"...) and it is the same.
bool SameNumber(const EVP_PKEY* a, const EVP_PKEY* b, const char* name) {
  BIGNUM* first = nullptr;
  BIGNUM* second = nullptr;
  EVP_PKEY_get_bn_param(a, name, &first);
  EVP_PKEY_get_bn_param(b, name, &second);
  std::unique_ptr<BIGNUM, BnFree> first_held(first);
  std::unique_ptr<BIGNUM, BnFree> second_held(second);
  return first != nullptr && second != nullptr && BN_cmp(first, second) == 0;
}

// OpenSSL's full check of a private key: its numbers agree with each other. 1 when they do.
int CheckKey(EVP_PKEY* key) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  int result = context != nullptr ? EVP_PKEY_check(context) : -1;
  EVP_PKEY_CTX_free(context);
  return result;
}

int RefuseForReference(char*, int, int, void*) { return -1; }

// What the generic OpenSSL reader makes of a text, the behaviour PemTextToRsaKey must keep:
// the first private key of the text, when it is one with RSA numbers (plain RSA or RSA-PSS).
RsaPtr ReferenceRead(const std::string& text) {
  BIO* source = BIO_new_mem_buf(text.c_str(), -1);
  RsaPtr key(PEM_read_bio_PrivateKey(source, nullptr, RefuseForReference, nullptr));
  BIO_free(source);
  ERR_clear_error();
  if (key && !EVP_PKEY_is_a(key.get(), "RSA") && !EVP_PKEY_is_a(key.get(), "RSA-PSS")) {
    key.reset();
  }
  return key;
}

// Texts that a JSON key file's "private_key" may hold, with the key that must come out (0 or 1
// of the shared keys, 2 the RSA-PSS key, 3 the restricted one), or -1 for none.
struct PemCase {
  const char* name;
  std::function<std::string()> text;
  int expected_key;
};
void PrintTo(const PemCase& row, std::ostream* out) { *out << row.name; }

const PemCase kPemCases[] = {
    {"pkcs8", [] { return SharedRsaKey(0).pkcs8_pem; }, 0},
    {"traditional", [] { return SharedRsaKey(0).traditional_pem; }, 0},
    {"leading junk text",
     [] { return "Bag Attributes\n  friendlyName: x\nsome words\n" + SharedRsaKey(1).pkcs8_pem; },
     1},
    {"junk on the begin line", [] { return "junk " + SharedRsaKey(0).pkcs8_pem; }, -1},
    {"crlf line ends", [] { return Replace(SharedRsaKey(0).pkcs8_pem, "\n", "\r\n"); }, 0},
    {"trailing text", [] { return SharedRsaKey(0).traditional_pem + "trailing words\n"; }, 0},
    {"two keys, first wins",
     [] { return SharedRsaKey(1).traditional_pem + SharedRsaKey(0).pkcs8_pem; }, 1},
    {"two keys other order",
     [] { return SharedRsaKey(0).pkcs8_pem + SharedRsaKey(1).traditional_pem; }, 0},
    {"public key then private key",
     [] { return SharedRsaKey(1).public_pem + SharedRsaKey(0).pkcs8_pem; }, 0},
    {"public key only", [] { return SharedRsaKey(0).public_pem; }, -1},
    {"ec key pkcs8", [] { return EcKey().pkcs8_pem; }, -1},
    {"ec key traditional", [] { return EcKey().traditional_pem; }, -1},
    {"ec key then rsa key", [] { return EcKey().pkcs8_pem + SharedRsaKey(0).pkcs8_pem; }, -1},
    {"encrypted traditional", [] { return Encrypted(SharedRsaKey(0), true); }, -1},
    {"encrypted pkcs8", [] { return Encrypted(SharedRsaKey(0), false); }, -1},
    {"encrypted then plain",
     [] { return Encrypted(SharedRsaKey(1), false) + SharedRsaKey(0).pkcs8_pem; }, -1},
    {"pkcs8 body under the traditional label",
     [] { return Replace(SharedRsaKey(0).pkcs8_pem, "PRIVATE KEY", "RSA PRIVATE KEY"); }, 0},
    {"traditional body under the pkcs8 label",
     [] { return Replace(SharedRsaKey(0).traditional_pem, "RSA PRIVATE KEY", "PRIVATE KEY"); }, -1},
    {"mislabelled block, then a key",
     [] {
       return Replace(SharedRsaKey(0).traditional_pem, "RSA PRIVATE KEY", "PRIVATE KEY") +
              SharedRsaKey(1).pkcs8_pem;
     },
     1},
    {"damaged key block, then a key",
     [] {
       return Reblocked(SharedRsaKey(0).pkcs8_pem, "PRIVATE KEY", "", "").substr(0, 100) +
              "\n-----END PRIVATE KEY-----\n" + SharedRsaKey(1).traditional_pem;
     },
     1},
    {"bytes behind the pkcs8 der",
     [] { return Reblocked(SharedRsaKey(0).pkcs8_pem, "PRIVATE KEY", "", "junk"); }, 0},
    {"bytes behind the traditional der",
     [] { return Reblocked(SharedRsaKey(0).traditional_pem, "RSA PRIVATE KEY", "", "junk"); }, 0},
    {"short header line",
     [] { return Reblocked(SharedRsaKey(0).pkcs8_pem, "PRIVATE KEY", "Note: x\n", ""); }, 0},
    {"long header line",
     [] {
       return Reblocked(SharedRsaKey(0).traditional_pem, "RSA PRIVATE KEY",
                        "Comment: made for a test\n", "");
     },
     -1},
    {"any private key label",
     [] { return Reblocked(SharedRsaKey(0).pkcs8_pem, "ANY PRIVATE KEY", "", ""); }, -1},
    {"truncated body",
     [] {
       std::string text = SharedRsaKey(0).pkcs8_pem;
       return text.substr(0, 200) + "\n-----END PRIVATE KEY-----\n";
     },
     -1},
    {"no end line",
     [] {
       std::string text = SharedRsaKey(0).pkcs8_pem;
       return text.substr(0, text.find("-----END"));
     },
     -1},
    {"garbage", [] { return std::string("this is not a key at all\n"); }, -1},
    {"empty", [] { return std::string(); }, -1},
    {"rsa-pss key", [] { return RsaPssKey().pkcs8_pem; }, 2},
    {"restricted rsa-pss key", [] { return RestrictedRsaPssKey().pkcs8_pem; }, 3},
};

const EVP_PKEY* ExpectedKey(int which) {
  if (which == 2) return RsaPssKey().key.get();
  if (which == 3) return RestrictedRsaPssKey().key.get();
  return SharedRsaKey(which).key.get();
}

class PemTextToRsaKeyTest : public ::testing::TestWithParam<PemCase> {};

TEST_P(PemTextToRsaKeyTest, AcceptsExactlyWhatTheGenericReaderAccepts) {
  const PemCase& row = GetParam();
  std::string text = row.text();
  ASSERT_TRUE(row.name == std::string("empty") || !text.empty()) << "fixture not made";

  EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(0x1);
  HRESULT hr = PemTextToRsaKey(text.c_str(), &key);
  RsaPtr held(key);
  RsaPtr reference = ReferenceRead(text);

  if (row.expected_key < 0) {
    EXPECT_EQ(E_OUTOFMEMORY, hr);
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(nullptr, reference) << "the table's expectation is not OpenSSL's";
    return;
  }
  ASSERT_EQ(S_OK, hr);
  ASSERT_NE(nullptr, key);
  ASSERT_NE(nullptr, reference) << "the table's expectation is not OpenSSL's";
  EXPECT_TRUE(SameNumber(ExpectedKey(row.expected_key), key, "n"));
  EXPECT_TRUE(SameNumber(reference.get(), key, "n"));
  EXPECT_TRUE(SameNumber(reference.get(), key, "d"));
  EXPECT_EQ(1, CheckKey(key));
  // Whatever kind of RSA key the text held, what comes out signs RS256.
  EXPECT_TRUE(EVP_PKEY_is_a(key, "RSA"));
}

INSTANTIATE_TEST_SUITE_P(Texts, PemTextToRsaKeyTest, ::testing::ValuesIn(kPemCases),
                         test_support::CaseName<PemCase>);

TEST(PemTextToRsaKey, LeavesNothingOnTheErrorQueueAfterTheFastPath) {
  ERR_clear_error();
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(S_OK, PemTextToRsaKey(SharedRsaKey(0).pkcs8_pem.c_str(), &key));
  EVP_PKEY_free(key);
  EXPECT_EQ(0u, ERR_peek_error());
}

// The same text read again gives the key read before (kept, not read anew), a text that
// differs in any byte a key of its own, and one of several kept keys is not lost when another
// is read.
TEST(PemTextToRsaKey, KeysReadLatelyAreFoundByTheirText) {
  const std::string& first_text = SharedRsaKey(0).pkcs8_pem;
  const std::string& second_text = SharedRsaKey(1).pkcs8_pem;
  UniquePtr<EVP_PKEY> first, again, second, first_after_second;
  ASSERT_EQ(S_OK, PemTextToRsaKey(first_text.c_str(), Receive(first)));
  ASSERT_EQ(S_OK, PemTextToRsaKey(second_text.c_str(), Receive(second)));
  ASSERT_EQ(S_OK, PemTextToRsaKey(first_text.c_str(), Receive(again)));
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(first.get(), second.get());
  EXPECT_FALSE(SameNumber(first.get(), second.get(), "n"));

  // The caller's free leaves the kept key whole: it still signs, and is found again.
  first.reset();
  again.reset();
  ASSERT_EQ(S_OK, PemTextToRsaKey(first_text.c_str(), Receive(first_after_second)));
  BYTE* signature = nullptr;
  UINT length = 0;
  ASSERT_EQ(S_OK, SignStringA("text", first_after_second.get(), &signature, &length));
  delete[] signature;

  // One more line ending makes another text: read anew, with the same numbers.
  UniquePtr<EVP_PKEY> other_text;
  ASSERT_EQ(S_OK, PemTextToRsaKey((first_text + "\n").c_str(), Receive(other_text)));
  EXPECT_NE(other_text.get(), first_after_second.get());
  EXPECT_TRUE(SameNumber(other_text.get(), first_after_second.get(), "n"));
}

// A key file's bytes kept with its account and key are found again by the same bytes only:
// the account comes back in a record of its own, the key is the one kept, and bytes that
// differ in one place, or no stream, find nothing.
TEST(KeyFilesReadLately, AreFoundByTheirBytes) {
  constexpr char16_t kAccount[] = u"svc-1@project.iam.example.com";
  const std::string first_file =
      test_keys::ServiceAccountKeyJson(SharedRsaKey(0).pkcs8_pem, "svc-1@project.iam.example.com");
  std::string changed_file = first_file;
  changed_file[changed_file.find("svc-1")] = 'S';
  ComPtr<IStream> first, again, changed;
  ASSERT_EQ(S_OK, CreateStreamOnBuffer(first_file.data(), first_file.size(), first.Receive()));
  ASSERT_EQ(S_OK, CreateStreamOnBuffer(first_file.data(), first_file.size(), again.Receive()));
  ASSERT_EQ(S_OK,
            CreateStreamOnBuffer(changed_file.data(), changed_file.size(), changed.Receive()));
  ServiceAccountJsonKey parsed;
  parsed.client_email = static_cast<WCHAR*>(CoTaskMemAlloc(sizeof(kAccount)));
  ASSERT_NE(nullptr, parsed.client_email);
  memcpy(parsed.client_email, kAccount, sizeof(kAccount));
  RsaPtr kept;
  ASSERT_EQ(S_OK, PemTextToRsaKey(SharedRsaKey(0).pkcs8_pem.c_str(), Receive(kept)));
  KeepKeyFileReadLately(first.Get(), &parsed, kept.get());

  ScopedRecord<ServiceAccountJsonKey> found;
  RsaPtr found_key;
  ASSERT_TRUE(FindKeyFileReadLately(again.Get(), found.Receive(), Receive(found_key)));
  EXPECT_EQ(std::u16string(kAccount), found->client_email);
  EXPECT_NE(parsed.client_email, found->client_email);
  EXPECT_EQ(nullptr, found->private_key);
  EXPECT_EQ(kept.get(), found_key.get());

  ServiceAccountJsonKey* none = reinterpret_cast<ServiceAccountJsonKey*>(0x1);
  EVP_PKEY* no_key = reinterpret_cast<EVP_PKEY*>(0x1);
  EXPECT_FALSE(FindKeyFileReadLately(changed.Get(), &none, &no_key));
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(nullptr, no_key);
  EXPECT_FALSE(FindKeyFileReadLately(nullptr, &none, &no_key));
}

TEST(PemTextToRsaKey, NullArguments) {
  EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(0x1);
  EXPECT_EQ(E_INVALIDARG, PemTextToRsaKey(nullptr, &key));
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(E_INVALIDARG, PemTextToRsaKey(SharedRsaKey(0).pkcs8_pem.c_str(), nullptr));
}

// A user-interface method that answers every prompt with the right pass phrase and counts
// the prompts. If the key reader ever asked, the encrypted key would open.
int g_prompts = 0;
int AnswerPrompt(UI* ui, UI_STRING* prompt) {
  if (UI_get_string_type(prompt) == UIT_PROMPT || UI_get_string_type(prompt) == UIT_VERIFY) {
    ++g_prompts;
    return UI_set_result(ui, prompt, "secret") == 0 ? 1 : 0;
  }
  return 1;
}

TEST(PemTextToRsaKey, EncryptedKeyFailsAtOnceWithoutAskingForAPassPhrase) {
  UI_METHOD* answering = UI_create_method("answers with the pass phrase");
  ASSERT_NE(nullptr, answering);
  UI_method_set_reader(answering, AnswerPrompt);
  const UI_METHOD* previous = UI_get_default_method();
  UI_set_default_method(answering);

  for (bool traditional : {true, false}) {
    std::string text = Encrypted(SharedRsaKey(0), traditional);
    ASSERT_FALSE(text.empty());
    g_prompts = 0;
    EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(0x1);
    EXPECT_EQ(E_OUTOFMEMORY, PemTextToRsaKey(text.c_str(), &key)) << traditional;
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(0, g_prompts) << "asked for a pass phrase";

    // Without a refusing callback, OpenSSL asks; the method above would have answered.
    BIO* source = BIO_new_mem_buf(text.c_str(), -1);
    RsaPtr asked(PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr));
    BIO_free(source);
    EXPECT_NE(nullptr, asked) << "the test's prompt answerer did not work";
    EXPECT_GT(g_prompts, 0);
  }
  UI_set_default_method(previous);
  UI_destroy_method(answering);
  ERR_clear_error();
}

// ---- SignStringA ------------------------------------------------------------------------------

// A reference of the test's own on a key.
RsaPtr PrivateRsa(const test_keys::RsaKey& key) {
  EVP_PKEY_up_ref(key.key.get());
  return RsaPtr(key.key.get());
}

TEST(SignStringA, SignaturesVerifyWithTheOpenSslCommandLineAndRepeat) {
  RsaPtr rsa = PrivateRsa(SharedRsaKey(0));
  for (const std::string& text : {std::string("header.claims"), std::string()}) {
    BYTE* first = nullptr;
    UINT first_length = 0;
    ASSERT_EQ(S_OK, SignStringA(text.c_str(), rsa.get(), &first, &first_length));
    std::unique_ptr<BYTE[]> first_held(first);
    EXPECT_EQ(static_cast<UINT>(EVP_PKEY_get_size(rsa.get())), first_length);
    EXPECT_EQ(256u, first_length);

    BYTE* second = nullptr;
    UINT second_length = 0;
    ASSERT_EQ(S_OK, SignStringA(text.c_str(), rsa.get(), &second, &second_length));
    std::unique_ptr<BYTE[]> second_held(second);
    ASSERT_EQ(first_length, second_length);
    EXPECT_EQ(0, std::memcmp(first, second, first_length)) << "PKCS#1 v1.5 is deterministic";

    std::string signature(reinterpret_cast<char*>(first), first_length);
    EXPECT_TRUE(OpenSslVerifies(SharedRsaKey(0).public_pem, text, signature));
    EXPECT_FALSE(OpenSslVerifies(SharedRsaKey(1).public_pem, text, signature));
    EXPECT_FALSE(OpenSslVerifies(SharedRsaKey(0).public_pem, text + "x", signature));
  }
}

// An RSA-PSS key refuses PKCS#1 v1.5 padding as OpenSSL holds it; the reader hands it out as
// a plain RSA key, which signs RS256 for the same public numbers.
TEST(SignStringA, RsaPssKeysFromTheReaderSignRs256) {
  for (const test_keys::RsaKey* pss : {&RsaPssKey(), &RestrictedRsaPssKey()}) {
    ASSERT_FALSE(pss->pkcs8_pem.empty()) << "fixture not made";
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(S_OK, PemTextToRsaKey(pss->pkcs8_pem.c_str(), &key));
    RsaPtr held(key);

    BYTE* signature = nullptr;
    UINT length = 0;
    ASSERT_EQ(S_OK, SignStringA("header.claims", key, &signature, &length));
    std::unique_ptr<BYTE[]> signature_held(signature);
    EXPECT_EQ(128u, length);
    EXPECT_TRUE(OpenSslVerifies(test_keys::PemOf(test_keys::WritePublic, key), "header.claims",
                                std::string(reinterpret_cast<char*>(signature), length)));
  }
}

TEST(SignStringA, FailuresLeaveNoSignature) {
  RsaPtr rsa = PrivateRsa(SharedRsaKey(0));
  // A key without its private half cannot sign.
  BIO* source = BIO_new_mem_buf(SharedRsaKey(0).public_pem.c_str(), -1);
  RsaPtr public_only(PEM_read_bio_PUBKEY(source, nullptr, nullptr, nullptr));
  BIO_free(source);
  ASSERT_NE(nullptr, public_only);
  ASSERT_NE(nullptr, EcKey().key);
  ASSERT_NE(nullptr, RestrictedRsaPssKey().key);

  struct {
    const char* text;
    EVP_PKEY* key;
    bool give_signature;
    bool give_length;
    HRESULT expected;
  } const cases[] = {
      {nullptr, rsa.get(), true, true, E_INVALIDARG},
      {"text", nullptr, true, true, E_INVALIDARG},
      {"text", rsa.get(), false, true, E_INVALIDARG},
      {"text", rsa.get(), true, false, E_INVALIDARG},
      {"text", public_only.get(), true, true, E_FAIL},
      // Keys that cannot sign RS256 as they are: another type, and one bound to PSS.
      {"text", EcKey().key.get(), true, true, E_FAIL},
      {"text", RestrictedRsaPssKey().key.get(), true, true, E_FAIL},
  };
  for (const auto& row : cases) {
    BYTE* signature = reinterpret_cast<BYTE*>(0x1);
    UINT length = 99;
    EXPECT_EQ(row.expected,
              SignStringA(row.text, row.key, row.give_signature ? &signature : nullptr,
                          row.give_length ? &length : nullptr));
    if (row.give_signature) {
      EXPECT_EQ(nullptr, signature);
    }
    if (row.give_length) {
      EXPECT_EQ(0u, length);
    }
  }
  ERR_clear_error();
}

// ---- PKCS#12 ----------------------------------------------------------------------------------

std::string Capture(const std::string& command) {
  return test_support::RunShellJoined(command).out;
}

// PKCS#12 files made by the openssl command line: one with the legacy algorithms (RC2-40 for
// the certificates, 3DES for the key), one with current ones (AES-256, PBKDF2), and a few odd
// ones.
class P12FileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir();
    ASSERT_TRUE(folder_->ok());
    ASSERT_TRUE(test_support::WriteFile(Path("key.pem"), SharedRsaKey(0).pkcs8_pem));
    ASSERT_TRUE(test_support::WriteFile(Path("ec.pem"), EcKey().pkcs8_pem));
    ASSERT_EQ(0, RunQuiet("openssl req -x509 -new -key " + Quote(Path("key.pem")) +
                          " -subj /CN=tovrel-test -days 2 -out " + Quote(Path("cert.pem"))));
    ASSERT_EQ(0, RunQuiet("openssl x509 -in " + Quote(Path("cert.pem")) + " -pubkey -noout -out " +
                          Quote(Path("cert-public.pem"))));
    ASSERT_EQ(0, RunQuiet("openssl req -x509 -new -key " + Quote(Path("ec.pem")) +
                          " -subj /CN=tovrel-ec -days 2 -out " + Quote(Path("ec-cert.pem"))));
    const std::string export_key = "openssl pkcs12 -export -inkey " + Quote(Path("key.pem")) +
                                   " -in " + Quote(Path("cert.pem"));
    ASSERT_EQ(
        0, RunQuiet(export_key + " -legacy -passout pass:right -out " + Quote(Path("legacy.p12"))));
    ASSERT_EQ(0, RunQuiet(export_key + " -passout pass:right -out " + Quote(Path("current.p12"))));
    ASSERT_EQ(0,
              RunQuiet(export_key + " -passout pass: -out " + Quote(Path("empty-password.p12"))));
    ASSERT_EQ(0, RunQuiet("openssl pkcs12 -export -nokeys -in " + Quote(Path("cert.pem")) +
                          " -passout pass:right -out " + Quote(Path("no-key.p12"))));
    ASSERT_EQ(0, RunQuiet("openssl pkcs12 -export -inkey " + Quote(Path("ec.pem")) + " -in " +
                          Quote(Path("ec-cert.pem")) + " -passout pass:right -out " +
                          Quote(Path("ec.p12"))));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static std::string Path(const char* name) { return folder_->File(name); }

  static TempDir* folder_;
};
TempDir* P12FileTest::folder_ = nullptr;

TEST_F(P12FileTest, FixturesUseTheAlgorithmsTheyAreMeantToTest) {
  std::string legacy = Capture("openssl pkcs12 -legacy -noout -info -passin pass:right -in " +
                               Quote(Path("legacy.p12")));
  EXPECT_NE(std::string::npos, legacy.find("40BitRC2")) << legacy;
  EXPECT_NE(std::string::npos, legacy.find("3-KeyTripleDES")) << legacy;
  std::string current =
      Capture("openssl pkcs12 -noout -info -passin pass:right -in " + Quote(Path("current.p12")));
  EXPECT_NE(std::string::npos, current.find("AES-256-CBC")) << current;
  EXPECT_EQ(std::string::npos, current.find("RC2")) << current;
}

TEST_F(P12FileTest, BothFormsOpenAndTheirKeysSignForTheCertificate) {
  const std::string certificate_key = test_support::ReadFile(Path("cert-public.pem"));
  ASSERT_FALSE(certificate_key.empty());
  for (const char* file : {"legacy.p12", "current.p12", "empty-password.p12"}) {
    SCOPED_TRACE(file);
    const char* password = std::string(file) == "empty-password.p12" ? "" : "right";
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(S_OK, P12FileToRsaKey(Path(file).c_str(), password, &key));
    RsaPtr held(key);
    ASSERT_NE(nullptr, key);
    EXPECT_TRUE(SameNumber(SharedRsaKey(0).key.get(), key, "n"));

    BYTE* signature = nullptr;
    UINT length = 0;
    ASSERT_EQ(S_OK, SignStringA("signed with a PKCS#12 key", key, &signature, &length));
    std::unique_ptr<BYTE[]> signature_held(signature);
    EXPECT_TRUE(OpenSslVerifies(certificate_key, "signed with a PKCS#12 key",
                                std::string(reinterpret_cast<char*>(signature), length)));
  }
}

TEST_F(P12FileTest, PrivateKeyComesOutAsAnEvpKey) {
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(S_OK, P12FileToPrivateKey(Path("legacy.p12").c_str(), "right", &key));
  test_keys::Pkey held(key);
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(1, EVP_PKEY_eq(key, SharedRsaKey(0).key.get()));
}

TEST_F(P12FileTest, FailuresGiveEFailAndNoKey) {
  ASSERT_TRUE(test_support::WriteFile(Path("not-pkcs12.p12"), SharedRsaKey(0).pkcs8_pem));
  struct {
    const char* file;
    const char* password;
  } const cases[] = {
      {"legacy.p12", "wrong"},  {"current.p12", "wrong"},
      {"current.p12", ""},      {"empty-password.p12", "x"},
      {"missing.p12", "right"}, {"not-pkcs12.p12", "right"},
      {".", "right"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.file) + " / " + row.password);
    EVP_PKEY* rsa = reinterpret_cast<EVP_PKEY*>(0x1);
    EXPECT_EQ(E_FAIL, P12FileToRsaKey(Path(row.file).c_str(), row.password, &rsa));
    EXPECT_EQ(nullptr, rsa);
    EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(0x1);
    EXPECT_EQ(E_FAIL, P12FileToPrivateKey(Path(row.file).c_str(), row.password, &key));
    EXPECT_EQ(nullptr, key);
  }
  ERR_clear_error();
}

// A key path naming a FIFO would hold the reader in its open for good; it fails like any file
// that cannot be opened, at once.
TEST_F(P12FileTest, FifoIsRefusedWithoutWaiting) {
  const std::string fifo = Path("fifo.p12");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  HRESULT hr = S_OK;
  EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(0x1);
  EXPECT_TRUE(ReturnsWithoutWaitingOn(
      fifo, [&] { hr = P12FileToPrivateKey(fifo.c_str(), "right", &key); }));
  EXPECT_EQ(E_FAIL, hr);
  EXPECT_EQ(nullptr, key);
  EVP_PKEY* rsa = reinterpret_cast<EVP_PKEY*>(0x1);
  EXPECT_EQ(E_FAIL, P12FileToRsaKey("/dev/zero", "right", &rsa));
  EXPECT_EQ(nullptr, rsa);
  unlink(fifo.c_str());
  ERR_clear_error();
}

TEST_F(P12FileTest, FileWithoutAnRsaKeyGivesAnEmptyKey) {
  for (const char* file : {"no-key.p12", "ec.p12"}) {
    SCOPED_TRACE(file);
    EVP_PKEY* rsa = reinterpret_cast<EVP_PKEY*>(0x1);
    EXPECT_EQ(S_OK, P12FileToRsaKey(Path(file).c_str(), "right", &rsa));
    EXPECT_EQ(nullptr, rsa);
  }
  ERR_clear_error();
}

TEST_F(P12FileTest, NullArguments) {
  const std::string path = Path("current.p12");
  EVP_PKEY* rsa = reinterpret_cast<EVP_PKEY*>(0x1);
  EXPECT_EQ(E_INVALIDARG, P12FileToRsaKey(nullptr, "right", &rsa));
  EXPECT_EQ(nullptr, rsa);
  rsa = reinterpret_cast<EVP_PKEY*>(0x1);
  EXPECT_EQ(E_INVALIDARG, P12FileToRsaKey(path.c_str(), nullptr, &rsa));
  EXPECT_EQ(nullptr, rsa);
  EXPECT_EQ(E_INVALIDARG, P12FileToRsaKey(path.c_str(), "right", nullptr));
  EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(0x1);
  EXPECT_EQ(E_INVALIDARG, P12FileToPrivateKey(nullptr, "right", &key));
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(E_INVALIDARG, P12FileToPrivateKey(path.c_str(), "right", nullptr));
}

}  // namespace
