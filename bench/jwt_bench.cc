// GetJwt through the IServiceAccount interface, from a JSON key file on disk, against the
// work no implementation can avoid, done with OpenSSL directly: read the key file, decode its
// PEM key with OpenSSL's generic reader, hash and sign a text of the assertion's length.
//
// The key and the files are made at start-up in a private folder, and the registry hives and
// data folders point there too, so the run neither reads nor writes the user's settings.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "baseline.h"
#include "core/holders.h"
#include "key_fixture.h"
#include "tovrel/tovrel_interface.h"

extern "C" HRESULT DllCanUnloadNow();

namespace {

bench::KeyFolder g_keys;
std::u16string g_json_path;  // the key file, as the interface takes it
size_t g_signed_length = 0;  // bytes the assertion's signature covers

struct Call {
  ScopedBstr user{SysAllocString(u"user@example.com")};
  ScopedBstr scopes{SysAllocString(u"https://mail.example.com/ https://calendar.example.com/")};
  ScopedBstr path{SysAllocString(g_json_path.c_str())};
  ScopedBstr url{SysAllocString(u"https://oauth2.example.com/oauth2/v4/token")};
};

void BM_GetJwt(benchmark::State& state) {
  ComPtr<IServiceAccount> account;
  if (FAILED(bench::CreateAccount(account.Receive()))) {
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
  const std::string text(g_signed_length, 'e');
  std::vector<unsigned char> signature(512);
  for (auto _ : state) {
    std::string pem = ReadWholeFile(g_keys.pem_path);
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
  if (FAILED(bench::CreateAccount(account.Receive()))) return false;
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
  g_signed_length = last_dot;
  return true;
}

}  // namespace

BENCHMARK(BM_GetJwt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  bool ready = bench::MakeKeyFolder(&g_keys);
  g_json_path.assign(g_keys.json_path.begin(), g_keys.json_path.end());
  if (!ready || !MeasureSignedLength()) {
    std::fprintf(stderr, "jwt_bench: cannot make the key files or mint a first assertion\n");
    return 2;
  }
  int status =
      bench::RunAndCompare(argc, argv, {{"BM_GetJwt", "BM_Baseline", bench::Kind::kRatio, 1.10}});
  (void)DllCanUnloadNow();
  bench::DropKeyFolder(g_keys);
  return status;
}
