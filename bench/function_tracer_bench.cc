// The cost of the failure idiom with no trace log installed: a traced function against the
// same function without its FunctionTracer. The difference per call is the idiom's overhead.
#include <benchmark/benchmark.h>

#include "baseline.h"
#include "core/function_tracer.h"

TRACE_SOURCE_FILE("bench\\function_tracer_bench.cc")

namespace {

[[gnu::noinline]] HRESULT AddUntraced(const int* value, int* sum) {
  HRESULT hr = S_OK;
  if (value == nullptr || sum == nullptr) {
    hr = E_INVALIDARG;
  } else {
    *sum += *value;
  }
  return hr;
}

[[gnu::noinline]] HRESULT AddTraced(const int* value, int* sum) {
  FUNCTION_TRACER("Bench::AddTraced", Generic);
  CHECK_ARG(value != nullptr);
  CHECK_ARG(sum != nullptr);
  *sum += *value;
exit:
  return function_tracer.result;
}

void BM_Untraced(benchmark::State& state) {
  int value = 1;
  int sum = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AddUntraced(&value, &sum));
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sum);
}

void BM_Traced(benchmark::State& state) {
  int value = 1;
  int sum = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AddTraced(&value, &sum));
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sum);
}

}  // namespace

BENCHMARK(BM_Untraced);
BENCHMARK(BM_Traced);

int main(int argc, char** argv) {
  return bench::RunAndCompare(argc, argv,
                              {{"BM_Traced", "BM_Untraced", bench::Kind::kDifference, 3.0}});
}
