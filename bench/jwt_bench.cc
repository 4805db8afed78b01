// GetJwt through the IServiceAccount interface, from a JSON key file on disk, against the
// work no implementation can avoid, done with OpenSSL directly: read the key file, decode its
// PEM key with OpenSSL's generic reader, hash and sign a text of the assertion's length.
//
// The key and the files are made at start-up in a private folder, and the registry hives and
// data folders point there too, so the run neither reads nor writes the user's settings.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "baseline.h"
#include "tovrel/tovrel_interface.h"
#include "utilities/core/holders.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
extern "C" HRESULT DllCanUnloadNow();

namespace {

struct Fixture {
  std::string folder;
  std::string pem_path;
  std::u16string json_path;
  size_t signed_length = 0;  // bytes the assertion's signature covers
};

Fixture g_fixture;

std::string JsonString(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string PemOf(EVP_PKEY* key) {
  BIO* memory = BIO_new(BIO_s_mem());
  std::string text;
  if (PEM_write_bio_PrivateKey(memory, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    text.assign(data, static_cast<size_t>(length));
  }
  BIO_free(memory);
  return text;
}

bool MakeFixture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovrel-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  g_fixture.folder = pattern;
  setenv("TOVREL_MACHINE_HIVE", (pattern + "/machine.reg").c_str(), 1);
  setenv("TOVREL_USER_HIVE", (pattern + "/user.reg").c_str(), 1);
  setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);

  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return false;
  const std::string pem = PemOf(key);
  EVP_PKEY_free(key);
  g_fixture.pem_path = pattern + "/key.pem";
  const std::string json_path = pattern + "/key.json";
  g_fixture.json_path.assign(json_path.begin(), json_path.end());
  return WriteFile(g_fixture.pem_path, pem) &&
         WriteFile(json_path,
                   "{\n  \"type\": \"service_account\",\n  \"project_id\": \"project\",\n"
                   "  \"private_key_id\": \"0123456789abcdef0123456789abcdef01234567\",\n"
                   "  \"private_key\": \"" +
                       JsonString(pem) +
                       "\",\n  \"client_email\": \"svc-1@project.iam.example.com\",\n"
                       "  \"client_id\": \"112233445566778899001\"\n}\n");
}

struct Call {
  ScopedBstr user{SysAllocString(u"user@example.com")};
  ScopedBstr scopes{SysAllocString(u"https://mail.example.com/ https://calendar.example.com/")};
  ScopedBstr path{SysAllocString(g_fixture.json_path.c_str())};
  ScopedBstr url{SysAllocString(u"https://oauth2.example.com/oauth2/v4/token")};
};

HRESULT CreateAccount(IServiceAccount** account) {
  ComPtr<IClassFactory> factory;
  HRESULT hr = DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory,
                                 reinterpret_cast<void**>(factory.Receive()));
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(nullptr, IID_IServiceAccount, reinterpret_cast<void**>(account));
}

void BM_GetJwt(benchmark::State& state) {
  ComPtr<IServiceAccount> account;
  if (FAILED(CreateAccount(account.Receive()))) {
    state.SkipWithError("cannot create the object");
    return;
  }
  Call call;
  for (auto _ : state) {
    BSTR jwt = nullptr;
    HRESULT hr =
        account->GetJwt(call.user.Get(), call.scopes.Get(), call.path.Get(), call.url.Get(), &jwt);
    if (hr != S_OK || jwt == nullptr || jwt[0] == u'E') {
      SysFreeString(jwt);
      state.SkipWithError("GetJwt failed");
      return;
    }
    benchmark::DoNotOptimize(jwt);
    SysFreeString(jwt);
  }
}

std::string ReadWholeFile(const std::string& path) {
  std::string content;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return content;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) content.append(buffer, got);
  std::fclose(file);
  return content;
}

void BM_Baseline(benchmark::State& state) {
  const std::string text(g_fixture.signed_length, 'e');
  std::vector<unsigned char> signature(512);
  for (auto _ : state) {
    std::string pem = ReadWholeFile(g_fixture.pem_path);
    BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = signature.size();
    bool ok = key != nullptr && context != nullptr &&
              EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(context, signature.data(), &length,
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    BIO_free(source);
    if (!ok) {
      state.SkipWithError("baseline signing failed");
      return;
    }
    benchmark::DoNotOptimize(signature.data());
  }
}

// The length of what the assertion's signature covers: header segment, dot, claim segment.
bool MeasureSignedLength() {
  ComPtr<IServiceAccount> account;
  if (FAILED(CreateAccount(account.Receive()))) return false;
  Call call;
  BSTR jwt = nullptr;
  if (account->GetJwt(call.user.Get(), call.scopes.Get(), call.path.Get(), call.url.Get(), &jwt) !=
          S_OK ||
      jwt == nullptr) {
    return false;
  }
  std::u16string text(jwt);
  SysFreeString(jwt);
  size_t last_dot = text.rfind(u'.');
  if (text.find(u'.') == last_dot || last_dot == std::u16string::npos) return false;
  g_fixture.signed_length = last_dot;
  return true;
}

}  // namespace

BENCHMARK(BM_GetJwt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  if (!MakeFixture() || !MeasureSignedLength()) {
    std::fprintf(stderr, "jwt_bench: cannot make the key files or mint a first assertion\n");
    return 2;
  }
  int status = bench::RunAndCompare(argc, argv, {{"BM_GetJwt", "BM_Baseline", "ratio", 1.10}});
  (void)DllCanUnloadNow();
  std::error_code ignored;
  std::filesystem::remove_all(g_fixture.folder, ignored);
  return status;
}
