// Settings as a person sees them: `tovrel config`, the settings a command line gives for one
// run (--endpoint, --timeout), and the warning about hive lines that were skipped.
#pragma once

#include <string>

namespace tovrel_cli {

// Settings given on the command line for one run. They reach the module the way an
// administrator's settings do: the command copies the hive files into a private temporary
// folder, adds these values at the end of the copies (a value given twice takes the later
// one), and points TOVREL_MACHINE_HIVE and TOVREL_USER_HIVE at the copies for its own process
// only. Nothing the administrator wrote is changed.
class RunSettings {
 public:
  RunSettings() = default;
  ~RunSettings();  // removes the copies
  RunSettings(const RunSettings&) = delete;
  RunSettings& operator=(const RunSettings&) = delete;

  const char* endpoint = nullptr;  // --endpoint: the machine's Auth\TokenEndpoint
  const char* timeout = nullptr;   // --timeout: every time-out of the user's HTTP settings

  // False with a usage problem when a value is not acceptable: the endpoint by the rules of
  // the setting (https, or http to a loopback address), the time-out a whole number of
  // seconds from 1 to 86400.
  bool Check(std::string* problem) const;

  // Writes the copies and points the environment at them, when there is anything to add.
  // Returns 0, or the exit status 1 after a line on stderr.
  int Apply();

  // `text` with the copies' paths replaced by the paths of the files they copy.
  std::string OriginalPaths(std::string text) const;

 private:
  std::string folder_;
  std::string machine_copy_, machine_original_;
  std::string user_copy_, user_original_;
};

// The token endpoint the module would post to now (the run's --endpoint once Apply has run).
// Empty with `problem` set when the setting cannot be used.
std::string ConfiguredTokenEndpoint(std::string* problem);

// `tovrel config`: each setting the module reads, its effective value and where that value
// came from (built-in, machine hive, user hive, environment, command line), one per line.
// Secrets are never shown, nor a proxy's user name and password. Returns the exit status.
int RunConfig(const RunSettings& settings);

// Writes each skipped-line report the registry holds for this process to stderr, as
// "tovrel: warning: FILE line N skipped: REASON": a skipped line leaves a default in force.
void WarnAboutSkippedLines(const RunSettings& settings);

}  // namespace tovrel_cli
