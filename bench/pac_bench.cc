// The cost of the proxy script sandbox: one lookup for a new host through the engine the
// WinHTTP layer uses (the script compiled once and kept warm in its sandbox process), against
// evaluating the same script in a plain duktape heap in this process (a heap made, the
// helpers and the script compiled and run, FindProxyForURL called, the heap destroyed).
// The sandbox may cost something, not everything: at most twice the plain heap's time.
//
// A third figure, the call alone on a warm heap in this process, is printed for reference:
// it is what the sandbox's round trip between processes is added to.
#include <duktape.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

#include "baseline.h"
#include "pac_sandbox/script_runtime.h"
#include "winhttp/pac_evaluator.h"

namespace {

// A company's script of the usual shape: plain names and internal domains direct, a few
// sites by pattern, internal address ranges for literal addresses, everything else through
// the proxy. It asks the resolver for nothing, so the figures are the engine's alone.
std::string CompanyScript() {
  std::string script = "var internal = [";
  for (int i = 0; i < 60; ++i) {
    script += (i == 0 ? "" : ", ");
    script += "'.dept" + std::to_string(i) + ".example.com'";
  }
  script += R"JS(];
    var literal = /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/;
    function FindProxyForURL(url, host) {
      if (isPlainHostName(host) || localHostOrDomainIs(host, 'intranet.example.com')) {
        return 'DIRECT';
      }
      for (var i = 0; i < internal.length; i++) {
        if (dnsDomainIs(host, internal[i])) return 'DIRECT';
      }
      if (literal.test(host) && (isInNet(host, '10.0.0.0', '255.0.0.0') ||
                                 isInNet(host, '192.168.0.0', '255.255.0.0'))) {
        return 'DIRECT';
      }
      if (shExpMatch(url, 'https://*.example.org/*') || shExpMatch(host, 'cdn?.example.net')) {
        return 'PROXY fast.example.net:8080; DIRECT';
      }
      if (dnsDomainLevels(host) > 6) return 'DIRECT';
      return 'PROXY proxy.example.net:8080; PROXY backup.example.net:3128; DIRECT';
    })JS";
  return script;
}

const std::string& Script() {
  static const std::string script = CompanyScript();
  return script;
}

std::string NewHost() {
  static std::atomic<unsigned> counter{0};
  return "host" + std::to_string(counter++) + ".example.com";
}

void BM_SandboxedLookup(benchmark::State& state) {
  winhttp_internal::ProxyScriptEngine engine(Script());
  std::string answer;
  std::string reason;
  if (engine.Evaluate("http://warm.example.com/", "warm.example.com", &answer, &reason) !=
      ERROR_SUCCESS) {
    state.SkipWithError(reason.c_str());
    return;
  }
  for (auto _ : state) {
    std::string host = NewHost();
    if (engine.Evaluate("http://" + host + "/token", host, &answer, &reason) != ERROR_SUCCESS) {
      state.SkipWithError(reason.c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SandboxedLookup)->Unit(benchmark::kMicrosecond);

// Compiles and runs `source` in `context`; false when it fails.
bool Run(duk_context* context, const std::string& source) {
  bool ok = duk_peval_lstring(context, source.data(), source.size()) == 0;
  duk_pop(context);
  return ok;
}

bool CallFindProxy(duk_context* context, const std::string& url, const std::string& host,
                   std::string* answer) {
  duk_get_global_string(context, "FindProxyForURL");
  duk_push_lstring(context, url.data(), url.size());
  duk_push_lstring(context, host.data(), host.size());
  bool ok = duk_pcall(context, 2) == DUK_EXEC_SUCCESS && duk_is_string(context, -1);
  if (ok) *answer = duk_get_string(context, -1);
  duk_pop(context);
  return ok;
}

void BM_PlainHeapEvaluation(benchmark::State& state) {
  pac_sandbox::HelperState helpers;
  std::string answer;
  for (auto _ : state) {
    std::string host = NewHost();
    duk_context* context = duk_create_heap_default();
    bool ok = pac_sandbox::InstallProxyHelpers(context, &helpers) && Run(context, Script()) &&
              CallFindProxy(context, "http://" + host + "/token", host, &answer);
    duk_destroy_heap(context);
    if (!ok) {
      state.SkipWithError("the script failed in a plain heap");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_PlainHeapEvaluation)->Unit(benchmark::kMicrosecond);

void BM_WarmHeapCallForReference(benchmark::State& state) {
  pac_sandbox::HelperState helpers;
  std::string answer;
  duk_context* context = duk_create_heap_default();
  if (!pac_sandbox::InstallProxyHelpers(context, &helpers) || !Run(context, Script())) {
    state.SkipWithError("the script failed in a plain heap");
    duk_destroy_heap(context);
    return;
  }
  for (auto _ : state) {
    std::string host = NewHost();
    if (!CallFindProxy(context, "http://" + host + "/token", host, &answer)) {
      state.SkipWithError("FindProxyForURL failed in a plain heap");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  duk_destroy_heap(context);
}
BENCHMARK(BM_WarmHeapCallForReference)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, double> times;
  int status = bench::RunAndCompare(
      argc, argv, {{"BM_SandboxedLookup", "BM_PlainHeapEvaluation", bench::Kind::kRatio, 2.0}},
      &times);
  if (times.count("BM_SandboxedLookup") != 0 && times.count("BM_WarmHeapCallForReference") != 0) {
    printf("BM_SandboxedLookup / BM_WarmHeapCallForReference: %.3f (for reference, no limit)\n",
           times["BM_SandboxedLookup"] / times["BM_WarmHeapCallForReference"]);
  }
  return status;
}
