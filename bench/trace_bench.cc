// Trace lines per second into a log file from two threads, against a baseline that writes the
// same bytes to a file with one write() call per line. The trace log formats the header and
// message, converts them to UTF-8, checks the file's size and writes; it should keep at least
// half the baseline's rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "baseline.h"
#include "core/tracer.h"
#include "support/temp_files.h"

namespace {

constexpr WCHAR kFormat[] = u"Sent request %d for %s, waiting for the response";
constexpr WCHAR kUrl[] = u"https://oauth2.example.com/oauth2/v4/token";

std::string g_folder;
std::string g_line;  // one line of the log as the Tracer writes it
int g_baseline_file = -1;

void BM_TraceLine(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    if (Tracer::IsTraced(TraceCategory::Network, LEVEL_ERROR)) {
      Tracer::Trace(g_tracer.load(std::memory_order_acquire), "WinHttp::SendRequest", 412,
                    LEVEL_ERROR, TraceCategory::Network, false, kFormat, ++i, kUrl);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteLineBaseline(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(g_baseline_file, g_line.data(), g_line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

// For the record: the filter test of a line that is not written (LEVEL_VERBOSE under the
// default masks) while a Tracer is installed, which every FunctionTracer makes twice.
void BM_FilteredOutLine(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Tracer::IsTraced(TraceCategory::Network, LEVEL_VERBOSE));
  }
}

void SetDword(HKEY key, const WCHAR* name, DWORD value) {
  (void)RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value));
}

// A private registry and log folder: every file the run writes is removed at the end.
bool SetUp() {
  // Removed at the end of the run.
  g_folder = test_support::TempDir("tovrel-trace-bench-").release();
  if (g_folder.empty()) return false;
  setenv("TOVREL_MACHINE_HIVE", (g_folder + "/machine.reg").c_str(), 1);
  setenv("TOVREL_USER_HIVE", (g_folder + "/user.reg").c_str(), 1);

  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Tessel\\Tracing", 0, nullptr, 0,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // No roll-over during the run: every line measured is an ordinary one.
  SetDword(key, u"MaxLogFileSize", 0xFFFFFFFF);
  RegCloseKey(key);
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Corvane\\Tessel", 0, nullptr, 0, KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  std::u16string folder(g_folder.begin(), g_folder.end());
  folder += u"/logs";
  (void)RegSetValueExW(key, u"LogFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  if (FAILED(Tracer::Create())) return false;

  // The baseline writes exactly the bytes of a real line.
  Tracer::Trace(g_tracer.load(), "WinHttp::SendRequest", 412, LEVEL_ERROR, TraceCategory::Network,
                false, kFormat, 1, kUrl);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(g_folder + "/logs")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    g_line = content.str().substr(3);  // after the byte-order mark
  }
  if (g_line.empty()) return false;
  g_baseline_file = open((g_folder + "/baseline.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  return g_baseline_file >= 0;
}

}  // namespace

// The machine's other work sways single runs: the comparison takes the median of nine runs of
// each, run in random order (see main) so that a busy spell does not fall on one side only.
BENCHMARK(BM_TraceLine)->Threads(2)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteLineBaseline)
    ->Threads(2)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_FilteredOutLine)->Threads(2);

int main(int argc, char** argv) {
  int status = 1;
  if (SetUp()) {
    printf("Line of %zu bytes: %s", g_line.size(), g_line.c_str());
    status = bench::RunAndCompare(
        argc, argv, {{"BM_TraceLine", "BM_WriteLineBaseline", bench::Kind::kRate, 0.5}});
  } else {
    fprintf(stderr, "trace_bench: could not set up a private registry and log folder\n");
  }
  Tracer::Destroy();
  if (g_baseline_file >= 0) close(g_baseline_file);
  std::error_code ignored;
  if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ignored);
  return status;
}
