// What the command does differently on each system: loading the module, opening a file, the
// terminal, a file's permissions and the settings files of the Linux registry.
// native_posix.cc and native_windows.cc implement it; the rest of the command is shared.
#pragma once

#include <string>

namespace tovrel_cli::native {

// The module file at `path`, loaded; null with `error` set to the system's reason when it
// cannot be.
void* LoadModule(const std::string& path, std::string* error);

// The export `name` of a loaded module; null when it has none.
void* ModuleExport(void* module, const char* name);

void UnloadModule(void* module);

// The module to load when --module is not given, and how --help describes it.
std::string DefaultModulePath();
extern const char kDefaultModuleHelp[];

// A descriptor for reading the bytes of `path` as they are (no line-end translation), which a
// child process does not inherit; -1 with errno set when it cannot be opened. `no_wait`: reads
// do not wait for a pipe's writer or a device (for a look at a file that may be anything).
int OpenForReading(const char* path, bool no_wait = false);

// Opens the null device on whichever of descriptors 0, 1 and 2 the command was started
// without (`tovrel token ... >&-`), before the module opens its trace log: a file opened on
// descriptor 1 would receive what the command prints, the token among it.
void OpenStandardStreams();

// Whether a person types at standard input (a terminal or console).
bool StandardInputIsTerminal();

// While one lives, what is typed at standard input's terminal is not shown; it is shown again
// when the object goes, or when the command is interrupted meanwhile.
class HiddenTyping {
 public:
  HiddenTyping();
  ~HiddenTyping();
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;
};

// Warns on stderr when the file at `path`, which holds a key or a password, can be read by
// other users, as ssh warns for a private key.
void WarnIfReadableByOthers(const char* path);

// Whether the module reads its settings from hive files that the command can copy (the Linux
// registry), which the settings of one run (--endpoint, --timeout) need. On Windows the
// registry is the system's and those options are refused.
extern const bool kHiveFiles;

// The user's home folder, where the user's hive lives.
std::string HomeFolder();

// Makes a folder only the user can enter, named from `pattern` (ending in XXXXXX); false with
// errno set when it cannot be made.
bool MakePrivateFolder(std::string* pattern);

// A new file at `path` only the user can read; a descriptor, or -1 with errno set.
int CreatePrivateFile(const std::string& path);

// Sets the environment variable `name` for this process and what it starts.
void SetVariable(const char* name, const std::string& value);

// The registry's reports of hive lines it skipped, one per line; empty when none (always on
// Windows, whose registry skips nothing).
std::string RegistryReadFaults();

}  // namespace tovrel_cli::native
