// GetAccessTokenWithJson through the IServiceAccount interface (the key file read and parsed,
// the assertion built and signed, a verified HTTPS POST to the token endpoint, the answer
// read), a different user for every token, against two bare programs doing the same
// unavoidable work with OpenSSL and libcurl: the key file's two members picked out by hand,
// the assertion made with snprintf and signed with EVP_DigestSign, the form posted through
// libcurl with the trust store parsed once and shared by every TLS context. The first opens,
// verifies and closes a connection of its own for every token and reads the key every time;
// the second keeps one easy handle (and so its connection) alive and parses the key once, the
// best a program can do. All post the same body size to the same loopback endpoint, which
// answers the same fixed JSON, once directly and once through a relay that delays each
// direction by 10 ms (a 20 ms round trip, as to a nearby data centre); the endpoint's address
// reaches the component through a private machine hive, as an administrator would set it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "baseline.h"
#include "core/holders.h"
#include "https_fixture.h"
#include "key_fixture.h"
#include "support/wide_text.h"
#include "tovrel/tovrel_interface.h"

extern "C" HRESULT DllCanUnloadNow();

namespace {

constexpr char kScopes[] = "https://mail.example.com/ https://calendar.example.com/";

bench::KeyFolder g_keys;
std::string g_endpoint;
std::string g_relayed_endpoint;  // the same endpoint through the delaying relay
pid_t g_relay_pid = -1;
std::string g_answer;  // what the endpoint answers, read once through libcurl
X509_STORE* g_store = nullptr;

// The endpoint the component asks, in the machine hive.
bool SetEndpoint(const std::string& endpoint) {
  std::u16string url(endpoint.begin(), endpoint.end());
  HKEY auth = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Tessel\\Auth", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &auth, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  LONG status =
      RegSetValueExW(auth, u"TokenEndpoint", 0, REG_SZ, reinterpret_cast<const BYTE*>(url.c_str()),
                     static_cast<DWORD>((url.size() + 1) * sizeof(char16_t)));
  RegCloseKey(auth);
  return status == ERROR_SUCCESS;
}

// Private hives, data and config folders, a key file, the endpoint in the machine hive, and
// the relay in front of the endpoint.
bool MakeKeyAndSettings() {
  if (!bench::MakeKeyFolder(&g_keys)) return false;
  g_endpoint =
      "https://127.0.0.1:" + std::to_string(bench::g_fixture.https_port) + "/oauth2/v4/token";
  int relay_port = 0;
  g_relay_pid = test_support::SpawnPortServer(
      {test_support::Python(), std::string(TOVREL_SOURCE_DIR) + "/bench/delay_relay.py",
       std::to_string(bench::g_fixture.https_port), "10"},
      &relay_port);
  if (relay_port <= 0) return false;
  g_relayed_endpoint = "https://127.0.0.1:" + std::to_string(relay_port) + "/oauth2/v4/token";
  return SetEndpoint(g_endpoint);
}

// The user of token `n`: a different one each time, as a service acting for many users asks.
std::string UserFor(unsigned n) { return "user" + std::to_string(n) + "@example.com"; }

using test_support::Wide;

// Token `n` through the interface; true when the answer is the endpoint's.
bool ComponentTokenRequest(IServiceAccount* account, unsigned n) {
  static const ScopedBstr scopes(SysAllocString(Wide(kScopes).c_str()));
  static const ScopedBstr path(SysAllocString(Wide(g_keys.json_path.c_str()).c_str()));
  static const std::u16string expected(g_answer.begin(), g_answer.end());
  const ScopedBstr user(SysAllocString(Wide(UserFor(n).c_str()).c_str()));
  BSTR answer = nullptr;
  HRESULT hr = account->GetAccessTokenWithJson(user.Get(), scopes.Get(), path.Get(), &answer);
  bool ok = hr == S_OK && answer != nullptr && expected == answer;
  SysFreeString(answer);
  return ok;
}

void RunComponent(benchmark::State& state, const std::string& endpoint) {
  ComPtr<IServiceAccount> account;
  if (FAILED(bench::CreateAccount(account.Receive())) || !SetEndpoint(endpoint)) {
    state.SkipWithError("cannot create the object or set the endpoint");
    return;
  }
  unsigned n = 0;
  for (auto _ : state) {
    if (!ComponentTokenRequest(account.Get(), n++)) {
      state.SkipWithError("GetAccessTokenWithJson failed");
      break;
    }
  }
  SetEndpoint(g_endpoint);
}

void BM_GetAccessTokenWithJson(benchmark::State& state) { RunComponent(state, g_endpoint); }
void BM_GetAccessTokenWithJsonRelayed(benchmark::State& state) {
  RunComponent(state, g_relayed_endpoint);
}

// ---- The bare program ----

std::string ReadWholeFile(const char* path) {
  std::string content;
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return content;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) content.append(buffer, got);
  fclose(file);
  return content;
}

// The string value of member `name` in a flat JSON object, with the escapes a key file uses;
// empty when it is not there. All a C program needs from a key file.
std::string MemberOf(const std::string& json, const char* name) {
  std::string quoted = std::string("\"") + name + "\"";
  size_t at = json.find(quoted);
  if (at == std::string::npos) return std::string();
  at = json.find('"', json.find(':', at + quoted.size()));
  std::string value;
  for (size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) {
      ++i;
      value += json[i] == 'n' ? '\n' : json[i];
    } else {
      value += json[i];
    }
  }
  return value;
}

std::string Base64Url(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string Base64Url(const std::string& text) {
  return Base64Url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Posts `form` to `endpoint`; the answer, empty on failure. One handle per endpoint and way
// serves every request, set up once, as a C program making requests in a row would keep it.
// Without `keep_alive` each request still opens, verifies and closes a connection of its own,
// with a new TLS session every time; with it the handle keeps its connection.
std::string CurlPost(const std::string& form, const std::string& endpoint, bool keep_alive) {
  static std::map<std::pair<std::string, bool>, CURL*> handles;
  static curl_slist* headers = nullptr;
  static std::string answer;
  CURL*& easy = handles[{endpoint, keep_alive}];
  if (easy == nullptr) {
    easy = curl_easy_init();
    if (headers == nullptr) {
      headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
      // No "Expect: 100-continue" round trip, whatever the body's size.
      headers = curl_slist_append(headers, "Expect:");
    }
    curl_easy_setopt(easy, CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (!keep_alive) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &bench::ShareStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, g_store);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  answer.clear();
  long status = 0;
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form.data());
  CURLcode code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK || status != 200) answer.clear();
  return answer;
}

// The key and the account it signs for, read from the key file.
struct ParsedKey {
  EVP_PKEY* key = nullptr;
  std::string account;
  ~ParsedKey() { EVP_PKEY_free(key); }
  bool Read() {
    const std::string key_file = ReadWholeFile(g_keys.json_path.c_str());
    const std::string pem = MemberOf(key_file, "private_key");
    account = MemberOf(key_file, "client_email");
    BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    key = PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr);
    BIO_free(source);
    return key != nullptr && !account.empty();
  }
};

// Token `n` done by hand, the key read from its file each time unless `keep_alive` (which
// parses it once); the answer, empty on failure.
std::string BareTokenRequest(const std::string& endpoint, bool keep_alive, unsigned n) {
  static ParsedKey kept;
  ParsedKey fresh;
  ParsedKey& parsed = keep_alive ? kept : fresh;
  if (parsed.key == nullptr && !parsed.Read()) return std::string();
  char claims[1024];
  long long now = static_cast<long long>(time(nullptr));
  snprintf(claims, sizeof(claims),
           "{\"aud\":\"%s\",\"exp\":%lld,\"iat\":%lld,\"iss\":\"%s\",\"scope\":\"%s\","
           "\"sub\":\"%s\"}",
           g_endpoint.c_str(), now + 3600, now, parsed.account.c_str(), kScopes,
           UserFor(n).c_str());
  const std::string signed_part =
      Base64Url(std::string("{\"alg\":\"RS256\",\"typ\":\"JWT\"}")) + "." + Base64Url(claims);
  unsigned char signature[512];
  size_t length = sizeof(signature);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr &&
            EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, parsed.key) == 1 &&
            EVP_DigestSign(context, signature, &length,
                           reinterpret_cast<const unsigned char*>(signed_part.data()),
                           signed_part.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) return std::string();
  return CurlPost("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                      signed_part + "." + Base64Url(signature, length),
                  endpoint, keep_alive);
}

void RunBare(benchmark::State& state, const std::string& endpoint, bool keep_alive) {
  unsigned n = 0;
  for (auto _ : state) {
    if (BareTokenRequest(endpoint, keep_alive, n++) != g_answer) {
      state.SkipWithError("bare request failed");
      return;
    }
  }
}

void BM_BareTokenRequest(benchmark::State& state) { RunBare(state, g_endpoint, false); }
void BM_BareTokenRequestKeepAlive(benchmark::State& state) { RunBare(state, g_endpoint, true); }
void BM_BareTokenRequestRelayed(benchmark::State& state) {
  RunBare(state, g_relayed_endpoint, false);
}
void BM_BareTokenRequestKeepAliveRelayed(benchmark::State& state) {
  RunBare(state, g_relayed_endpoint, true);
}

// Wall-clock time: most of the client's work runs on the HTTP layer's own thread. 200 tokens
// in a row directly, 50 through the relay; the repetitions are interleaved (see main), so a
// busy spell on the machine falls on all alike, and the medians are compared.
void Direct(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200)->Repetitions(5);
}
void Relayed(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(50)->Repetitions(3);
}
BENCHMARK(BM_GetAccessTokenWithJson)->Apply(Direct);
BENCHMARK(BM_BareTokenRequest)->Apply(Direct);
BENCHMARK(BM_BareTokenRequestKeepAlive)->Apply(Direct);
BENCHMARK(BM_GetAccessTokenWithJsonRelayed)->Apply(Relayed);
BENCHMARK(BM_BareTokenRequestRelayed)->Apply(Relayed);
BENCHMARK(BM_BareTokenRequestKeepAliveRelayed)->Apply(Relayed);

}  // namespace

int main(int argc, char** argv) {
  bench::ClearProxyEnvironment();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 2;
  std::map<std::string, double> times;
  if (!bench::MakeFixture() || !MakeKeyAndSettings()) {
    fprintf(stderr, "token_bench: cannot set up the server, the key or the settings\n");
    goto done;
  }
  g_store = bench::LoadFixtureStore();
  if (g_store == nullptr) {
    fprintf(stderr, "token_bench: cannot load the trust store\n");
    goto done;
  }
  g_answer = BareTokenRequest(g_endpoint, false, 0);
  if (g_answer.empty()) {
    fprintf(stderr, "token_bench: the endpoint does not answer\n");
    goto done;
  }
  {
    // Once outside the measurement: the process's first call also opens the trace log,
    // writes the configuration report and detects the network configurations.
    ComPtr<IServiceAccount> account;
    if (FAILED(bench::CreateAccount(account.Receive())) ||
        !ComponentTokenRequest(account.Get(), 0)) {
      fprintf(stderr, "token_bench: GetAccessTokenWithJson does not get the endpoint's answer\n");
      goto done;
    }
  }
  {
    // Interleaved repetitions unless the command line says otherwise (a later flag wins).
    std::vector<char*> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    status = bench::RunAndCompare(
        static_cast<int>(arguments.size()), arguments.data(),
        {{"BM_GetAccessTokenWithJson", "BM_BareTokenRequestKeepAlive", bench::Kind::kRatio, 1.5},
         {"BM_GetAccessTokenWithJson", "BM_BareTokenRequest", bench::Kind::kRatio, 0.5},
         {"BM_GetAccessTokenWithJsonRelayed", "BM_BareTokenRequestKeepAliveRelayed",
          bench::Kind::kRatio, 1.1},
         {"BM_GetAccessTokenWithJsonRelayed", "BM_BareTokenRequestRelayed", bench::Kind::kRatio,
          0.5}},
        &times);
  }
done:
  (void)DllCanUnloadNow();
  if (g_relay_pid > 0) {
    kill(g_relay_pid, SIGKILL);
    waitpid(g_relay_pid, nullptr, 0);
  }
  X509_STORE_free(g_store);
  bench::DropFixture();
  bench::DropKeyFolder(g_keys);
  curl_global_cleanup();
  return status;
}
