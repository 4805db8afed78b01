// The WinHTTP layer against libcurl used directly, in one run, on loopback:
//  - a fresh verified HTTPS POST as the HTTP client makes it (new session, connect and
//    request handles each time) against a fresh libcurl easy handle given the CA bundle, the
//    plain way (which loads the bundle for every handle), and against a fresh libcurl POST
//    that verifies nothing;
//  - a 64 MiB body read through WinHttpReadData in 32 KiB reads against libcurl's own write
//    callback, and the peak memory the layer's read adds.
// The servers and the run's CA come from https_fixture.h.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "baseline.h"
#include "https_fixture.h"
#include "platform/win32.h"
#include "platform/winhttp.h"

namespace {

constexpr size_t kBigBody = 64u * 1024 * 1024;
constexpr DWORD kReadSize = 32768;

using bench::DropFixture;
using bench::g_fixture;
using bench::MakeFixture;

// Waits for the notifications of one request on an event, as the HTTP client does.
struct Waiter {
  std::mutex lock;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD last = 0;
  DWORD length = 0;
  HINTERNET session = nullptr;
  bool session_closed = false;

  ~Waiter() { CloseHandle(event); }

  static void Callback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD length) {
    auto* self = reinterpret_cast<Waiter*>(context);
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CREATED) return;
    {
      std::lock_guard<std::mutex> hold(self->lock);
      if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        // The session's closing is the last notification that names this waiter.
        if (handle == self->session) self->session_closed = true;
      } else {
        self->last = status;
        self->length = length;
      }
    }
    SetEvent(self->event);
  }
  DWORD Wait() {
    WaitForSingleObject(event, INFINITE);
    std::lock_guard<std::mutex> hold(lock);
    return last;
  }
  void WaitForSessionClosed() {
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (session_closed) return;
      }
      WaitForSingleObject(event, INFINITE);
    }
  }
};

// One exchange through the layer; returns the body bytes read, or -1.
long long LayerExchange(bool secure, const char16_t* verb, const char16_t* path,
                        const std::string& body, char* buffer) {
  Waiter waiter;
  long long total = -1;
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  waiter.session = session;
  WinHttpSetStatusCallback(session, &Waiter::Callback, 0x006B0C00, 0);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&waiter);
  WinHttpSetOption(session, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
  HINTERNET connect = WinHttpConnect(
      session, u"127.0.0.1",
      static_cast<INTERNET_PORT>(secure ? g_fixture.https_port : g_fixture.http_port), 0);
  HINTERNET request =
      WinHttpOpenRequest(connect, verb, path, nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  // A connection of its own each time, as the libcurl baselines make: the layer's reuse of
  // connections is the token benchmark's to measure.
  DWORD feature = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
  feature = WINHTTP_ENABLE_SSL_REVOCATION;
  WinHttpSetOption(request, WINHTTP_OPTION_ENABLE_FEATURE, &feature, sizeof(feature));
  if (WinHttpSendRequest(request, nullptr, 0, const_cast<char*>(body.data()),
                         static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()),
                         context) &&
      waiter.Wait() == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE &&
      WinHttpReceiveResponse(request, nullptr) &&
      waiter.Wait() == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) {
    total = 0;
    for (;;) {
      if (!WinHttpReadData(request, buffer, kReadSize, nullptr) ||
          waiter.Wait() != WINHTTP_CALLBACK_STATUS_READ_COMPLETE) {
        total = -1;
        break;
      }
      if (waiter.length == 0) break;
      total += waiter.length;
    }
  }
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
  // As the client does: wait for the closings before the context goes away.
  waiter.WaitForSessionClosed();
  return total;
}

size_t Discard(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

long long CurlExchange(bool secure, bool verify, const char* path, const std::string& body) {
  CURL* easy = curl_easy_init();
  size_t received = 0;
  std::string url = std::string(secure ? "https" : "http") + "://127.0.0.1:" +
                    std::to_string(secure ? g_fixture.https_port : g_fixture.http_port) + path;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  if (!body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
  if (secure) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, g_fixture.bundle.c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  }
  CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return code == CURLE_OK ? static_cast<long long>(received) : -1;
}

const std::string kForm(900, 'f');  // about the size of a token request's form body

void BM_LayerFreshHttpsPost(benchmark::State& state) {
  std::vector<char> buffer(kReadSize);
  for (auto _ : state) {
    if (LayerExchange(true, u"POST", u"/fixed?size=1000", kForm, buffer.data()) != 1000) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}
BENCHMARK(BM_LayerFreshHttpsPost)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_CurlPlainFreshHttpsPost(benchmark::State& state) {
  for (auto _ : state) {
    if (CurlExchange(true, true, "/fixed?size=1000", kForm) != 1000) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}
BENCHMARK(BM_CurlPlainFreshHttpsPost)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_CurlUnverifiedFreshHttpsPost(benchmark::State& state) {
  for (auto _ : state) {
    if (CurlExchange(true, false, "/fixed?size=1000", kForm) != 1000) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}
BENCHMARK(BM_CurlUnverifiedFreshHttpsPost)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

size_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}
size_t g_peak_growth_kib = 0;

void BM_LayerRead64MiB(benchmark::State& state) {
  std::vector<char> buffer(kReadSize);
  // One exchange before measuring, so that the worker thread and libcurl's own state exist.
  LayerExchange(false, u"GET", u"/fixed?size=1000", "", buffer.data());
  size_t peak_before = PeakResidentKiB();
  for (auto _ : state) {
    if (LayerExchange(false, u"GET", u"/fixed?size=67108864", "", buffer.data()) !=
        static_cast<long long>(kBigBody)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  // The first repetition shows the growth; later ones start from the high-water mark.
  g_peak_growth_kib = std::max(g_peak_growth_kib, PeakResidentKiB() - peak_before);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBigBody));
}
// Repeated and interleaved with the baseline (see main), and the medians compared, so that a
// busy spell on the machine falls on both alike.
BENCHMARK(BM_LayerRead64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4)
    ->Repetitions(5);

void BM_CurlRead64MiB(benchmark::State& state) {
  for (auto _ : state) {
    if (CurlExchange(false, false, "/fixed?size=67108864", "") !=
        static_cast<long long>(kBigBody)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBigBody));
}
BENCHMARK(BM_CurlRead64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (!MakeFixture()) {
    fprintf(stderr, "cannot set up the servers\n");
    DropFixture();
    return 2;
  }
  // Interleaved repetitions unless the command line says otherwise (a later flag wins).
  std::vector<char*> arguments(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + 1, interleave);
  int status = bench::RunAndCompare(
      static_cast<int>(arguments.size()), arguments.data(),
      {
          {"BM_LayerFreshHttpsPost", "BM_CurlPlainFreshHttpsPost", bench::Kind::kRatio, 0.15},
          {"BM_LayerFreshHttpsPost", "BM_CurlUnverifiedFreshHttpsPost", bench::Kind::kRatio, 1.3},
          {"BM_LayerRead64MiB", "BM_CurlRead64MiB", bench::Kind::kRate, 0.8},
      });
  if (g_peak_growth_kib > 0 || status == 0) {
    bool ok = g_peak_growth_kib < 1024;
    printf("BM_LayerRead64MiB peak memory growth: %zu KiB (limit 1024 KiB) %s\n", g_peak_growth_kib,
           ok ? "ok" : "OVER");
    if (!ok) status = 1;
  }
  DropFixture();
  return status;
}
