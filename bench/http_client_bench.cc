// The HTTP client's fresh verified HTTPS POST, as the token request makes it (a new client
// object, and so a new session, connection and TLS context, for each request; the form body
// in a memory stream; tracing off), against the same POST through libcurl done the best way
// a fresh connection allows: the trust store is parsed once and shared by every TLS context,
// so the baseline pays for the handshake and the exchange but not for reading the bundle.
// The ratio shows how far the client is from that; the difference is the fixed cost per
// request the client adds. Loopback only; the servers and the run's CA come from
// https_fixture.h, and the process uses private registry hives for the client's settings.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "baseline.h"
#include "core/holders.h"
#include "core/stream_helpers.h"
#include "http/http_client.h"
#include "https_fixture.h"
#include "support/temp_files.h"
#include "support/wide_text.h"

namespace {

// About the shape of a token request's form body.
const std::string kForm =
    "grant_type=client_credentials&client_id=example-client&scope=https%3A%2F%2Fapi.example."
    "com%2F.default&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%"
    "3Ajwt-bearer&client_assertion=" +
    std::string(600, 'a');
constexpr char16_t kFormHeader[] = u"Content-Type: application/x-www-form-urlencoded\r\n";

std::string g_hive_folder;
X509_STORE* g_store = nullptr;

// The client reads its time-outs from the registry: keep them in hives of this run's own.
bool UsePrivateHives() {
  // Removed at the end of the run.
  g_hive_folder = test_support::TempDir("tovrel-hive-").release();
  if (g_hive_folder.empty()) return false;
  const std::string& pattern = g_hive_folder;
  setenv("TOVREL_MACHINE_HIVE", (pattern + "/machine.reg").c_str(), 1);
  setenv("TOVREL_USER_HIVE", (pattern + "/user.reg").c_str(), 1);
  return true;
}

using test_support::Wide;

bool ClientPost(const std::u16string& url) {
  WinHttp client;
  ComPtr<IStream> body;
  ComPtr<IStream> response;
  ScopedCoMem<WCHAR> headers;
  DWORD status = 0;
  bool overloaded = false;
  if (CreateStreamOnBuffer(kForm.data(), kForm.size(), body.Receive()) != S_OK) return false;
  HRESULT hr = client.ExecuteHttpRequestIStreamResponse(
      kHttpVerbPost, url.c_str(), kFormHeader, body.Get(), false, &status, headers.Receive(),
      response.Receive(), &overloaded);
  return hr == S_OK && status == 200 && response;
}

void BM_ClientPost(benchmark::State& state) {
  std::u16string url =
      Wide("https://127.0.0.1:" + std::to_string(bench::g_fixture.https_port) + "/fixed?size=1000");
  for (auto _ : state) {
    if (!ClientPost(url)) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_ClientPost)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

size_t Discard(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

bool CurlBestPost(const std::string& url) {
  CURL* easy = curl_easy_init();
  size_t received = 0;
  long status = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(kForm.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kForm.data());
  // Nothing loaded per handle: every TLS context gets the one store parsed at start.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &bench::ShareStore);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, g_store);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  CURLcode code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  return code == CURLE_OK && status == 200 && received == 1000;
}

void BM_CurlBestPost(benchmark::State& state) {
  std::string url =
      "https://127.0.0.1:" + std::to_string(bench::g_fixture.https_port) + "/fixed?size=1000";
  for (auto _ : state) {
    if (!CurlBestPost(url)) {
      state.SkipWithError("request failed");
      break;
    }
  }
}
BENCHMARK(BM_CurlBestPost)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // Before anything can open the registry.
  if (!UsePrivateHives()) {
    fprintf(stderr, "cannot make the private registry hives\n");
    return 2;
  }
  bench::ClearProxyEnvironment();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 2;
  std::map<std::string, double> times;
  if (!bench::MakeFixture()) {
    fprintf(stderr, "cannot set up the servers\n");
    goto done;
  }
  g_store = bench::LoadFixtureStore();
  if (g_store == nullptr) {
    fprintf(stderr, "cannot load the trust store\n");
    goto done;
  }
  status = bench::RunAndCompare(
      argc, argv, {{"BM_ClientPost", "BM_CurlBestPost", bench::Kind::kRatio, 1.25}}, &times);
  if (times.count("BM_ClientPost") != 0 && times.count("BM_CurlBestPost") != 0) {
    // Both run in microseconds; the medians of the repetitions.
    printf("BM_ClientPost - BM_CurlBestPost: %.0f us fixed cost per request (goal ratio 1.05)\n",
           times["BM_ClientPost"] - times["BM_CurlBestPost"]);
  }
done:
  X509_STORE_free(g_store);
  bench::DropFixture();
  std::filesystem::remove_all(g_hive_folder);
  curl_global_cleanup();
  return status;
}
