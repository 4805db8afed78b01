// The command line, run as a person or a script would run it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/rsa_test_keys.h"
#include "support/shell_run.h"
#include "support/temp_files.h"

namespace {

using CliRun = test_support::ShellRun;

CliRun RunTovrel(const std::string& arguments) {
  // Test processes run side by side: each run gets a file of its own for stderr.
  static int runs = 0;
  std::string err_file = testing::TempDir() + "tovrel_cli_err_" + std::to_string(getpid()) + "_" +
                         std::to_string(++runs) + ".txt";
  return test_support::RunShell(std::string(TOVREL_BINARY_DIR) + "/tovrel " + arguments, err_file);
}

}  // namespace

TEST(TovrelCli, VersionPrintsTheReportByteForByte) {
  CliRun run = RunTovrel("version");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\n   \"architecture\" : \"64 bit\",\n   \"version\" : \"" TOVREL_VERSION "\"\n}\n");
  EXPECT_EQ(run.out.size(), 59u);
}

// A usage error is one line that names what is wrong, then where to read more; never the
// whole help.
TEST(TovrelCli, UsageErrorsAreOneLineAndAPointerToHelp) {
  struct Case {
    const char* arguments;
    const char* problem;
  } cases[] = {
      {"", "no command given"},
      {"bogus", "unknown command: bogus"},
      {"--bogus version", "unknown option: --bogus"},
      {"--module", "--module needs a path"},
      {"version extra", "version takes no options"},
      {"jwt --key", "--key needs a value"},
      {"jwt --key k --user u", "jwt needs --scopes SCOPES, --audience URL"},
      {"jwt --key k --user --scopes s --audience a",
       "--user needs a value, not the option --scopes (write --user=VALUE for a value that "
       "starts with '-')"},
      {"jwt --key=k --user=u --scopes=s --audience=a --colour=always",
       "unknown option for jwt: --colour"},
      {"jwt --key k stray", "jwt takes no arguments besides its options"},
      {"register --user=yes", "--user takes no value"},
      {"token --key k --p12 p --user u --scopes s", "give --key FILE or --p12 FILE, not both"},
  };
  for (const Case& c : cases) {
    CliRun run = RunTovrel(c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments;
    EXPECT_EQ(run.err, std::string("tovrel: ") + c.problem + "\ntry `tovrel --help`\n")
        << c.arguments;
    EXPECT_EQ(run.out, "") << c.arguments;
  }
}

TEST(TovrelCli, HelpAndVersion) {
  for (const char* arguments : {"--help", "-h", "jwt --help", "token -h"}) {
    CliRun help = RunTovrel(arguments);
    EXPECT_EQ(help.status, 0) << arguments;
    EXPECT_NE(help.out.find("jwt --key FILE"), std::string::npos) << arguments;
  }
  for (const char* arguments : {"--version", "-V", "--module /nonexistent/tovrel.so -V"}) {
    CliRun version = RunTovrel(arguments);
    EXPECT_EQ(version.status, 0) << arguments;
    EXPECT_EQ(version.out, "tovrel " TOVREL_VERSION "\n") << arguments;
    EXPECT_EQ(version.err, "") << arguments;
  }
}

// The completion the package installs offers the commands, each command's options, and files
// where an option takes one.
TEST(TovrelCli, BashCompletionOffersCommandsOptionsAndFiles) {
  test_support::TempDir folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(test_support::WriteFile(folder.File("key.json"), "{}"));
  struct Case {
    const char* words;  // the command line so far, the last word being completed
    const char* offered;
  } cases[] = {
      {"tovrel to", "token"},
      {"tovrel --module m.so reg", "register"},
      {"tovrel token --dr", "--dry-run"},
      {"tovrel config --e", "--endpoint"},
      {"tovrel invoke GetJ", "GetJwt"},
      {"tovrel jwt --key KEY", "KEY.json"},
      {"tovrel token --user u", ""},
  };
  for (const Case& c : cases) {
    std::string words = c.words;
    const std::string key_prefix = folder.File("key");
    for (size_t at = words.find("KEY"); at != std::string::npos; at = words.find("KEY")) {
      words.replace(at, 3, key_prefix);
    }
    std::string offered = c.offered;
    if (offered.rfind("KEY", 0) == 0) offered.replace(0, 3, key_prefix);
    const std::string script =
        "source " +
        test_keys::Quote(std::string(TOVREL_SOURCE_DIR) + "/packaging/tovrel.bash-completion") +
        "; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))" +
        "; _tovrel; echo \"${COMPREPLY[*]}\"";
    CliRun run =
        test_support::RunShell("bash -c " + test_keys::Quote(script), folder.File("err.txt"));
    EXPECT_EQ(run.status, 0) << c.words << "\n" << run.err;
    EXPECT_EQ(run.out, offered + "\n") << c.words;
  }
}

TEST(TovrelCli, MissingModuleIsAFailure) {
  CliRun run = RunTovrel("--module /nonexistent/tovrel.so version");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot load /nonexistent/tovrel.so"), std::string::npos);
}

// The README's main job: a signed assertion on stdout that the key's public half verifies.
TEST(TovrelCli, JwtPrintsAnAssertionThatVerifies) {
  test_support::TempDir folder;
  ASSERT_TRUE(folder.ok());
  const test_keys::RsaKey& key = test_keys::SharedRsaKey(0);
  const std::string key_file = folder.File("key.json");
  ASSERT_TRUE(test_support::WriteFile(
      key_file, test_keys::ServiceAccountKeyJson(key.pkcs8_pem, "svc@project.example.com")));

  CliRun run = RunTovrel("jwt --key " + test_keys::Quote(key_file) +
                         " --user=user@example.com --scopes 'https://mail.example.com/ openid'"
                         " --audience=https://oauth2.example.com/token");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  const std::vector<std::string> segments =
      test_keys::SplitJwt(run.out.substr(0, run.out.size() - 1));
  ASSERT_EQ(segments.size(), 3u) << run.out;
  EXPECT_EQ(segments[0], test_keys::kHeaderSegment);
  // The claim-set text itself is pinned by the tests of BuildJwt and GetJwt; here it is the
  // wiring: the arguments reached their claims.
  const std::string claims = test_keys::Base64UrlDecode(segments[1]);
  EXPECT_NE(claims.find("\"sub\" : \"user@example.com\""), std::string::npos) << claims;
  EXPECT_NE(claims.find("\"iss\" : \"svc@project.example.com\""), std::string::npos) << claims;
  EXPECT_NE(claims.find("\"aud\" : \"https://oauth2.example.com/token\""), std::string::npos)
      << claims;
  EXPECT_TRUE(test_keys::OpenSslVerifies(key.public_pem, segments[0] + "." + segments[1],
                                         test_keys::Base64UrlDecode(segments[2])));
  EXPECT_FALSE(test_keys::OpenSslVerifies(test_keys::SharedRsaKey(1).public_pem,
                                          segments[0] + "." + segments[1],
                                          test_keys::Base64UrlDecode(segments[2])));
}

// A key that cannot be used: the operation's error text on stderr, nothing on stdout, status 1.
TEST(TovrelCli, JwtFailureGoesToStderrWithStatusOne) {
  test_support::TempDir folder;
  ASSERT_TRUE(folder.ok());
  CliRun run = RunTovrel("jwt --key " + test_keys::Quote(folder.File("missing.json")) +
                         " --user user@example.com --scopes s --audience https://a.example.com/");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The module's text, then what it means and which file it is about.
  EXPECT_EQ(run.err,
            "ERROR generating JWT with hr=0x80070002\ntovrel: " + folder.File("missing.json") +
                ": The system cannot find the file specified. (0x80070002)\n");
}
