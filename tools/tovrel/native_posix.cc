// The command on Linux: the module by dlopen, the terminal by termios, file modes, and the
// hive files of the platform's registry.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "native.h"
#include "tovrel/tovrel_interface.h"

namespace tovrel_cli::native {

namespace {

// The folder of the running command, read from the /proc/self/exe link; "." when the link cannot
// be read or holds no slash. readlink writes no terminating zero, so one byte is kept free for it.
std::string ExecutableFolder() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return ".";
  path[length] = 0;
  std::string folder(path);
  size_t slash = folder.rfind('/');
  return slash == std::string::npos ? "." : folder.substr(0, slash);
}

// The terminal's settings while a prompt has its echo off, for a signal to put back.
struct termios g_terminal_before_prompt;
// Nonzero only while a HiddenTyping has changed the terminal; the signal handler reads it, hence
// volatile sig_atomic_t, and a signal outside a prompt leaves the terminal alone.
volatile sig_atomic_t g_prompting = 0;
// SIGTSTP is included so that Ctrl-Z at a prompt also restores the echo before the command stops.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Ctrl-C or a kill at the prompt: the terminal gets its echo back before the command ends.
void RestoreTerminalAndDie(int signal_number) {
  if (g_prompting) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_before_prompt);
  ::signal(signal_number, SIG_DFL);
  // With the default action back in place, raising the same signal ends or stops the process as it
  // would have without the handler, so the parent sees the true cause.
  raise(signal_number);
}

}  // namespace

void* LoadModule(const std::string& path, std::string* error) {
  // RTLD_NOW resolves every symbol at load time, so a module with an unresolved symbol fails here
  // with dlerror's text instead of at a later call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) *error = dlerror();
  return module;
}

void* ModuleExport(void* module, const char* name) { return dlsym(module, name); }

void UnloadModule(void* module) { dlclose(module); }

const char kDefaultModuleHelp[] =
    "tovrel.so beside this command,\n"
    "                          or " TOVREL_PRIVATE_DIR_FROM_BINDIR "/tovrel.so when installed";

// Tries tovrel.so beside the executable, then under the installed folder relative to it; when
// neither is readable, the first path is returned so that the load error names it.
std::string DefaultModulePath() {
  std::string folder = ExecutableFolder();
  std::string beside = folder + "/tovrel.so";
  if (access(beside.c_str(), R_OK) == 0) return beside;
  std::string installed = folder + "/" TOVREL_PRIVATE_DIR_FROM_BINDIR "/tovrel.so";
  if (access(installed.c_str(), R_OK) == 0) return installed;
  return beside;
}

int OpenForReading(const char* path, bool no_wait) {
  // O_CLOEXEC keeps the descriptor from the child processes the command starts.
  return open(path, O_RDONLY | O_CLOEXEC | (no_wait ? O_NONBLOCK : 0));
}

void OpenStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Only EBADF marks a closed descriptor; an open one, or any other error, is left as it is.
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself: those below it are open by now.
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // Should open give another number, that extra descriptor is closed rather than kept.
    if (opened >= 0 && opened != fd) close(opened);
  }
}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) != 0; }

HiddenTyping::HiddenTyping() {
  // When standard input is not a terminal, nothing changes and g_prompting stays 0, so the
  // destructor does nothing.
  if (tcgetattr(STDIN_FILENO, &g_terminal_before_prompt) != 0) return;
  struct termios no_echo = g_terminal_before_prompt;
  // Only the echo flags are cleared: line input stays canonical, so a read still ends at Enter.
  no_echo.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  // The flag and the handlers come before echo goes off, so a signal at any point after the change
  // finds the saved settings; TCSAFLUSH drops anything typed ahead.
  g_prompting = 1;
  for (int signal_number : kEndingSignals) ::signal(signal_number, RestoreTerminalAndDie);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &no_echo);
}

HiddenTyping::~HiddenTyping() {
  if (!g_prompting) return;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_before_prompt);
  g_prompting = 0;
  for (int signal_number : kEndingSignals) ::signal(signal_number, SIG_DFL);
}

void WarnIfReadableByOthers(const char* path) {
  struct stat st;
  // Silent for a missing path, a failed stat, a file that is not regular, and a file readable by
  // its owner alone.
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    return;
  }
  // E.g. mode 0644 gives "every user (mode 0644)", and 0640 gives "its group".
  fprintf(stderr,
          "tovrel: warning: %s is readable by %s (mode %04o); it holds a secret: chmod 600 %s\n",
          path, (st.st_mode & S_IROTH) != 0 ? "every user" : "its group",
          static_cast<unsigned>(st.st_mode & 07777), path);
}

const bool kHiveFiles = true;

std::string HomeFolder() {
  const char* home = getenv("HOME");
  // HOME is used only when it is absolute; otherwise the password entry's folder, and "/" when
  // there is none.
  if (home != nullptr && home[0] == '/') return home;
  const struct passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

// mkdtemp replaces the trailing XXXXXX in place, so on success `pattern` holds the folder's name.
bool MakePrivateFolder(std::string* pattern) { return mkdtemp(pattern->data()) != nullptr; }

int CreatePrivateFile(const std::string& path) {
  // O_EXCL makes an existing file or link at `path` fail with EEXIST instead of being written
  // through; 0600 is further narrowed by the umask.
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

void SetVariable(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

std::string RegistryReadFaults() {
  // The first call, given no buffer, gives the length that sizes the string; the second fills it,
  // with one more byte for the terminator std::string keeps, and its result trims it.
  std::string faults(::RegistryReadFaults(nullptr, 0), '\0');
  if (!faults.empty()) faults.resize(::RegistryReadFaults(faults.data(), faults.size() + 1));
  return faults;
}

}  // namespace tovrel_cli::native
