// The command line with tracing on: its log opens with the configuration report.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>

#include "support/trace_log_folder.h"

namespace {

class TovrelCliReport : public tovrel::testing::TraceLogFolder {
 protected:
  // Runs the command line with this test's hives and the given zone and language.
  int Run(const std::string& arguments, const std::string& zone, const std::string& language) {
    std::string command = "env TZ='" + zone + "' LANG='" + language +
                          "' LC_ALL= LC_MESSAGES= " + std::string(TOVREL_BINARY_DIR) + "/tovrel " +
                          arguments + " >/dev/null 2>&1";
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(TovrelCliReport, VersionLeavesALogThatOpensWithTheReport) {
  struct Case {
    const char* zone;
    const char* language;
    const char* expected_zone;
    const char* expected_language;
    const char* line_before;  // a line the zone's lookup writes before the report
  } cases[] = {
      {"Europe/Amsterdam", "fr_FR.UTF-8", "Europe/Berlin", "1036", ""},
      {"Australia/Adelaide", "en_AU.UTF-8", "Australia/Adelaide", "3081", ""},
      {"Not/AZone", "C", "Unknown", "127",
       "E:Parser tovrel!WinTZ::TryGetCurrentOlsonId @ \\d+ \\(\\)> Failed with 0x80070002, "
       "last successful line = \\d+\\.\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> before = LogFiles();
    ASSERT_EQ(Run("version", c.zone, c.language), 0) << c.zone;
    // File names carry the local time of each run's own zone: find the new one.
    std::string added;
    for (const std::string& file : LogFiles()) {
      if (std::find(before.begin(), before.end(), file) == before.end()) added = file;
    }
    ASSERT_FALSE(added.empty()) << c.zone;
    std::string log = tovrel::testing::ReadFileText(added);
    // The whole log: the byte-order mark, any line of the zone's lookup, then the report.
    std::string head = "\xEF\xBB\xBF";
    if (c.line_before[0] != 0) head += "[-0-9T:.+]+ +[0-9a-f]+ " + std::string(c.line_before);
    std::regex report(head + "Configuration: Exe name: " + TOVREL_BINARY_DIR +
                      "/tovrel\r\nExe version: 1\\.3\\.0\\.0\r\nProduct version: 1\\.3\\.0\\.0\r\n"
                      "OS Version: \\d+\\.\\d+\\.\\d+\r\nOS Service Pack: 0\\.0\r\n"
                      "OS Suite/Product: 0/1\r\nProcessor arch: 9/\\d+/\\d+\r\n"
                      "Process Id: \\d+\r\nProcess architecture: x64\r\nDefault language: " +
                      c.expected_language + "\r\nDefault language in this dll: 0\r\nTimezone: " +
                      c.expected_zone + "\r\n");
    EXPECT_TRUE(std::regex_match(log, report)) << log;
  }
}

}  // namespace
