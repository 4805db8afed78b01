// What a caller pays for automatic proxy configuration once the script is cached:
// WinHttpGetProxyForUrl for a new host (the URL read, the cached script's answer asked of its
// warm sandbox, the answer read and handed out in GlobalAlloc'ed strings), against evaluating
// the same script in a plain duktape heap in this process (a heap made, the helpers and the
// script compiled and run, FindProxyForURL called, the heap destroyed). At most twice that.
//
// The script is a local file, so the cached copy is what every lookup uses; it asks the
// resolver for nothing, so the figures are the engine's and the layer's alone.
#include <duktape.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "baseline.h"
#include "pac_sandbox/script_runtime.h"
#include "platform/winhttp.h"
#include "support/wide_text.h"

namespace {

constexpr char kScript[] = R"JS(
var internal = ['.dept1.example.com', '.dept2.example.com', '.dept3.example.com'];
function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return 'DIRECT';
  for (var i = 0; i < internal.length; i++) {
    if (dnsDomainIs(host, internal[i])) return 'DIRECT';
  }
  if (shExpMatch(host, 'cdn?.example.net')) return 'PROXY fast.example.net:8080; DIRECT';
  return 'PROXY proxy.example.net:8080; PROXY backup.example.net:3128; DIRECT';
})JS";

std::string NewHost() {
  static std::atomic<unsigned> counter{0};
  return "host" + std::to_string(counter++) + ".example.com";
}

using test_support::Wide;

void BM_GetProxyForUrlNewHost(benchmark::State& state) {
  std::string path = "/tmp/tovrel-bench-" + std::to_string(getpid()) + ".pac";
  std::ofstream(path) << kScript;
  std::u16string script_url = Wide("file://" + path);
  HINTERNET session =
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = script_url.c_str();
  auto lookup = [&](const std::string& host) {
    std::u16string url = Wide("https://" + host + "/token");
    WINHTTP_PROXY_INFO info{};
    BOOL ok = WinHttpGetProxyForUrl(session, url.c_str(), &options, &info);
    GlobalFree(info.lpszProxy);
    GlobalFree(info.lpszProxyBypass);
    return ok == TRUE;
  };
  if (session == nullptr || !lookup("warm.example.com")) {  // downloads and caches the script
    state.SkipWithError("WinHttpGetProxyForUrl failed");
  } else {
    for (auto _ : state) {
      if (!lookup(NewHost())) {
        state.SkipWithError("WinHttpGetProxyForUrl failed");
        break;
      }
    }
  }
  WinHttpCloseHandle(session);
  unlink(path.c_str());
}
BENCHMARK(BM_GetProxyForUrlNewHost)->Unit(benchmark::kMicrosecond);

bool Run(duk_context* context, const std::string& source) {
  bool ok = duk_peval_lstring(context, source.data(), source.size()) == 0;
  duk_pop(context);
  return ok;
}

void BM_PlainHeapEvaluation(benchmark::State& state) {
  pac_sandbox::HelperState helpers;
  for (auto _ : state) {
    std::string host = NewHost();
    std::string url = "https://" + host + "/";
    duk_context* context = duk_create_heap_default();
    bool ok = pac_sandbox::InstallProxyHelpers(context, &helpers) && Run(context, kScript);
    if (ok) {
      duk_get_global_string(context, "FindProxyForURL");
      duk_push_lstring(context, url.data(), url.size());
      duk_push_lstring(context, host.data(), host.size());
      ok = duk_pcall(context, 2) == DUK_EXEC_SUCCESS && duk_is_string(context, -1);
      if (ok) benchmark::DoNotOptimize(std::string(duk_get_string(context, -1)));
      duk_pop(context);
    }
    duk_destroy_heap(context);
    if (!ok) {
      state.SkipWithError("the script failed in a plain heap");
      break;
    }
  }
}
BENCHMARK(BM_PlainHeapEvaluation)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunAndCompare(
      argc, argv,
      {{"BM_GetProxyForUrlNewHost", "BM_PlainHeapEvaluation", bench::Kind::kRatio, 2.0}});
}
