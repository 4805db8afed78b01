// `tovrel token` as whole processes, one after the other as a script runs them, against
// `tovrel version` in the same run as the baseline: a process that starts, loads the module and
// exits without a request. The token command's mean wall time must stay within 2.5 times the
// version command's median; a process that waits for the WinHTTP layer's worker at exit (up
// to the worker's one-second poll) is what pushes it over.
//
// A plain program rather than a libbenchmark one: each sample is a process, and the limit
// compares the mean of one series (so that every slow exit counts) with the median of the
// other. Against a loopback token endpoint (tests/support/token_endpoint_server.py) with a
// key made for the run, in private registry hives with the endpoint set for the machine.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "key_fixture.h"
#include "platform/platform.h"
#include "support/program_start.h"
#include "support/token_endpoint.h"

extern char** environ;

namespace {

constexpr int kTokenRuns = 20;
constexpr int kVersionRuns = 15;
constexpr double kLimit = 2.5;

// The environment for the commands: this process's (the private hives and the test
// certificate authority), without proxy variables, so the request goes straight to loopback.
std::vector<std::string> CommandEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool proxy = false;
    for (const char* variable : {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                 "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
      proxy = proxy || name == variable;
    }
    if (!proxy) environment.push_back(text);
  }
  return environment;
}

// Runs the command line to its end with its output discarded; the wall time in milliseconds,
// or a negative number when it did not exit with 0.
double TimedRun(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment) {
  test_support::ProgramStart program = {
      .arguments = arguments, .environment = environment, .stdout_to = "/dev/null"};
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int status = test_support::WaitForExit(test_support::StartProgram(program));
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (status != 0) return -1;
  return static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 +
         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6;
}

// Runs the command `count` times, after one run that warms the file cache; false when a run
// failed.
bool Series(const std::vector<std::string>& arguments, int count,
            std::vector<std::string>& environment, std::vector<double>* times) {
  if (TimedRun(arguments, environment) < 0) return false;
  for (int i = 0; i < count; ++i) {
    double milliseconds = TimedRun(arguments, environment);
    if (milliseconds < 0) return false;
    times->push_back(milliseconds);
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Mean(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

bool SetTokenEndpoint(const std::string& url) {
  std::u16string wide(url.begin(), url.end());
  HKEY auth = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Tessel\\Auth", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &auth, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  LONG status =
      RegSetValueExW(auth, u"TokenEndpoint", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                     static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
  RegCloseKey(auth);
  return status == ERROR_SUCCESS;
}

}  // namespace

int main() {
  bench::KeyFolder keys;
  tovrel::test::TokenEndpointFixture endpoint;
  if (!bench::MakeKeyFolder(&keys)) {
    fprintf(stderr, "cli_process_bench: the key folder could not be made\n");
    return 1;
  }
  if (!endpoint.Start({.json_keys = {keys.json_path}}) || !SetTokenEndpoint(endpoint.Url())) {
    fprintf(stderr, "cli_process_bench: no token endpoint: %s\n", endpoint.error().c_str());
    bench::DropKeyFolder(keys);
    return 1;
  }
  const std::string tovrel = std::string(TOVREL_CLI_DIR) + "/tovrel";
  std::vector<std::string> environment = CommandEnvironment();
  std::vector<double> version;
  std::vector<double> token;
  bool ran = Series({tovrel, "version"}, kVersionRuns, environment, &version) &&
             Series({tovrel, "token", "--key", keys.json_path, "--user", "", "--scopes",
                     "https://mail.example.com/"},
                    kTokenRuns, environment, &token);
  endpoint.Stop();
  bench::DropKeyFolder(keys);
  if (!ran) {
    fprintf(stderr, "cli_process_bench: a command failed\n");
    return 1;
  }
  double version_median = Median(version);
  double token_mean = Mean(token);
  double ratio = token_mean / version_median;
  printf("tovrel version: median %.1f ms of %d runs\n", version_median, kVersionRuns);
  printf("tovrel token: mean %.1f ms, median %.1f ms, slowest %.1f ms of %d runs\n", token_mean,
         Median(token), *std::max_element(token.begin(), token.end()), kTokenRuns);
  bool ok = ratio <= kLimit;
  printf("token mean / version median: %.3f of the baseline's time (limit %.2f) %s\n", ratio,
         kLimit, ok ? "ok" : "OVER");
  return ok ? 0 : 1;
}
