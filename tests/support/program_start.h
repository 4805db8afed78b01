// Starting a program without a shell, its arguments exactly as given: the one way tests and
// benchmarks start the servers, proxies and commands that they then wait for or stop by
// their id. (Shell command lines go through shell_run.h; the `tovrel` command as a person
// runs it, with its input, output and peak memory, through cli_run.h.)
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct ProgramStart {
  // The program and its arguments; a program named without a slash is looked up on PATH.
  std::vector<std::string> arguments;
  // The whole environment ("NAME=value"); empty for this process's own.
  std::vector<std::string> environment = {};
  // Where standard input comes from and where standard output and standard error go: a path
  // (written from its start), or empty to share this process's own. "/dev/null" keeps a
  // stream quiet.
  std::string stdin_from = {};
  std::string stdout_to = {};
  std::string stderr_to = {};
  // A descriptor of this process that becomes the program's standard output (a pipe's end),
  // in place of `stdout_to`; -1 for none.
  int stdout_fd = -1;
  // Standard error goes wherever standard output goes.
  bool stderr_to_stdout = false;
};

// Starts the program; its process id, or -1 (the reason in errno) when it could not be
// started. The caller waits for it (WaitForExit) or stops it by its id.
inline pid_t StartProgram(const ProgramStart& start) {
  if (start.arguments.empty()) return -1;
  std::vector<std::string> arguments = start.arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = start.environment;
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!start.stdin_from.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, start.stdin_from.c_str(), O_RDONLY, 0);
  }
  if (start.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, start.stdout_fd, STDOUT_FILENO);
  } else if (!start.stdout_to.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, start.stdout_to.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (start.stderr_to_stdout) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (!start.stderr_to.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, start.stderr_to.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  char** env = start.environment.empty() ? environ : envp.data();
  pid_t pid = -1;
  int started = arguments[0].find('/') == std::string::npos
                    ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env)
                    : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    errno = started;
    return -1;
  }
  return pid;
}

// Waits for the program `pid` to end; its exit status, or -1 when it did not exit normally
// or was not there to wait for.
inline int WaitForExit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
