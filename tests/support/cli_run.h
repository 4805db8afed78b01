// Running the `tovrel` command as a person or a script runs it, without a shell, with its
// standard output and standard error kept apart, and with what it used: its exit status and
// its own peak memory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/temp_files.h"

extern char** environ;

namespace test_support {

// Far longer than any command's own time-outs in a test: a run still going then has hung.
constexpr int kRunLimitSeconds = 120;

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
  std::string cmdline;  // what /proc showed for the process while it waited for its stdin
  long peak_kib = 0;    // the command's own peak memory (resident set)
};

struct CliCall {
  std::vector<std::string> arguments = {};
  std::map<std::string, std::string> environment = {};  // added to this process's environment
  std::string input = {};                               // written to the command's stdin
  bool hold_stdin = false;  // read /proc/PID/cmdline before the input is written
  // Where stdout goes: empty for a file that the run reads back into `out`, "-" for none
  // (the command starts with descriptor 1 closed), else that path ("/dev/full").
  std::string stdout_to = {};
};

// Runs the command line without a shell (the arguments are exactly what `ps` would show),
// with no proxy variables, no trust store variables and no password variable unless the call
// sets them. A command still running after `kRunLimitSeconds` is killed (status -1).
inline CliRun RunTovrel(const CliCall& call) {
  CliRun run;
  test_support::TempDir folder;
  if (!folder.ok()) return run;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool dropped = call.environment.count(name) != 0;
    for (const char* unset :
         {"TOVREL_P12_PASSWORD", "http_proxy", "https_proxy", "all_proxy", "no_proxy",
          "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      dropped = dropped || name == unset;
    }
    if (!dropped) env.push_back(text);
  }
  for (const auto& [name, value] : call.environment) env.push_back(name + "=" + value);
  std::vector<std::string> argv_text = {std::string(TOVREL_BINARY_DIR) + "/tovrel"};
  argv_text.insert(argv_text.end(), call.arguments.begin(), call.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) return run;
  const std::string out_file = folder.File("out");
  const std::string err_file = folder.File("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  if (call.stdout_to == "-") {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(
        &actions, 1, call.stdout_to.empty() ? out_file.c_str() : call.stdout_to.c_str(),
        O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  if (spawned != 0) {
    close(input[1]);
    return run;
  }
  if (call.hold_stdin) {
    // The command is alive and blocked on its stdin: what every user of the machine sees.
    // The arguments appear once the new program is set up, a moment after the spawn returns.
    for (int tries = 0; tries < 500 && run.cmdline.empty(); ++tries) {
      run.cmdline = test_support::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      if (run.cmdline.empty()) usleep(10 * 1000);
    }
  }
  // A command that does not read its stdin may be gone already.
  signal(SIGPIPE, SIG_IGN);
  if (!call.input.empty()) (void)!write(input[1], call.input.data(), call.input.size());
  close(input[1]);
  int status = 0;
  struct rusage usage = {};
  pid_t ended = 0;
  for (int waited_ms = 0; ended == 0 && waited_ms < kRunLimitSeconds * 1000; waited_ms += 10) {
    ended = wait4(pid, &status, WNOHANG, &usage);
    if (ended == 0) usleep(10 * 1000);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
  }
  run.status = ended != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_kib = usage.ru_maxrss;
  run.out = test_support::ReadFile(out_file);
  run.err = test_support::ReadFile(err_file);
  return run;
}

}  // namespace test_support
