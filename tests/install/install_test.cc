// `cmake --install` into a temporary prefix, and the tree it lays out used from there: the
// command line, the RPATHs, pkg-config, a client built against the installed headers, and the
// manual page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/run_command.h"
#include "support/temp_files.h"

namespace {

using install_test::CommandRun;
using install_test::Lines;
using install_test::Quote;
using install_test::RunCommand;

// One installation is shared by all tests of the suite: it is made once, and each test checks its
// outcome before using it.
class InstalledTree : public ::testing::Test {
 protected:
  // Runs cmake --install once into a prefix under a temporary folder. It keeps the command's
  // result and the install_manifest.txt that cmake writes into the build folder, listing every
  // installed path.
  static void SetUpTestSuite() {
    folder_ = new test_support::TempDir();
    prefix_ = folder_->File("prefix");
    install_ = RunCommand(std::string(TOVREL_CMAKE) + " --install " + Quote(TOVREL_BUILD_DIR) +
                          " --prefix " + Quote(prefix_));
    manifest_ = test_support::ReadFile(std::string(TOVREL_BUILD_DIR) + "/install_manifest.txt");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  // Setup failures show up here, in every test, with the install output attached.
  void SetUp() override {
    ASSERT_TRUE(folder_->ok());
    ASSERT_EQ(install_.status, 0) << install_.output;
  }

  static std::string Path(const std::string& relative) { return prefix_ + "/" + relative; }
  // Points pkg-config at the installed pkgconfig folder through PKG_CONFIG_PATH, so the tovrel.pc
  // it finds is the one under the prefix. The result is a shell command line.
  static std::string PkgConfig(const std::string& arguments) {
    return "PKG_CONFIG_PATH=" + Quote(Path(std::string(TOVREL_LIBDIR) + "/pkgconfig")) +
           " pkg-config " + arguments;
  }

  static test_support::TempDir* folder_;
  static std::string prefix_;
  static CommandRun install_;
  static std::string manifest_;
};

test_support::TempDir* InstalledTree::folder_ = nullptr;
std::string InstalledTree::prefix_;
CommandRun InstalledTree::install_;
std::string InstalledTree::manifest_;

// Install folders relative to the prefix, as the build configured them.
const std::string kBinDir = TOVREL_BINDIR;
const std::string kPrivateDir = TOVREL_PRIVATE_DIR;

TEST_F(InstalledTree, LaysOutEveryPieceUnderThePrefix) {
  struct Piece {
    std::string path;
    bool executable;
  };
  std::vector<Piece> pieces = {
      {kBinDir + "/tovrel", true},
      {kPrivateDir + "/tovrel.so", false},
      {kPrivateDir + "/libtovrel_platform.so", false},
      {std::string(TOVREL_INCLUDEDIR) + "/tovrel/tovrel_interface.h", false},
      {std::string(TOVREL_INCLUDEDIR) + "/platform/platform.h", false},
      {std::string(TOVREL_INCLUDEDIR) + "/platform/com.h", false},
      {std::string(TOVREL_INCLUDEDIR) + "/platform/registry.h", false},
      {std::string(TOVREL_LIBDIR) + "/pkgconfig/tovrel.pc", false},
      {std::string(TOVREL_MANDIR) + "/man1/tovrel.1.gz", false},
      {std::string(TOVREL_DATAROOTDIR) + "/bash-completion/completions/tovrel", false},
  };
  // The platform starts its helper programs from its own folder.
  if (std::string(TOVREL_PAC_SANDBOX) != "") {
    // The sandbox helper is expected only when the build names one, and it must be executable.
    pieces.push_back({kPrivateDir + "/" + TOVREL_PAC_SANDBOX, true});
  }
  for (const Piece& piece : pieces) {
    struct stat st;
    ASSERT_EQ(stat(Path(piece.path).c_str(), &st), 0) << piece.path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << piece.path;
    if (piece.executable) {
      // Executables must carry the execute bit for others, not only for the owner.
      EXPECT_NE(st.st_mode & S_IXOTH, 0u) << piece.path;
    }
  }
  // Nothing goes outside the prefix: the machine hive's folder is the package's alone.
  ASSERT_FALSE(manifest_.empty());
  for (const std::string& line : Lines(manifest_)) {
    // Each manifest line must start with the prefix plus a slash: with prefix /tmp/a/prefix,
    // /tmp/a/prefix/bin/tovrel passes, while /tmp/a/prefixed/x or any /etc path fails.
    EXPECT_EQ(line.compare(0, prefix_.size() + 1, prefix_ + "/"), 0) << line;
  }
}

// Each binary finds the libraries of the tree through $ORIGIN, never through the build tree.
TEST_F(InstalledTree, RunPathsLeadFromEachBinaryToThePrivateFolder) {
  // The executable's RUNPATH is relative to its own folder: a private folder lib/tovrel and a bin
  // folder bin give ../lib/tovrel, so $ORIGIN/../lib/tovrel is expected.
  std::string from_bindir =
      std::filesystem::path(kPrivateDir).lexically_relative(kBinDir).generic_string();
  struct Binary {
    std::string path;
    std::string runpath;  // "" for none
  } binaries[] = {
      {kBinDir + "/tovrel", "$ORIGIN/" + from_bindir},
      {kPrivateDir + "/tovrel.so", "$ORIGIN"},
      {kPrivateDir + "/libtovrel_platform.so", ""},
  };
  for (const Binary& binary : binaries) {
    CommandRun dynamic = RunCommand("readelf -d " + Quote(Path(binary.path)));
    ASSERT_EQ(dynamic.status, 0) << dynamic.output;
    std::string found;
    // Takes the text between the first [ and the last ] of a RUNPATH or RPATH line. When there is
    // no such line it stays empty, which is what the platform library must show.
    for (const std::string& line : Lines(dynamic.output)) {
      if (line.find("(RUNPATH)") == std::string::npos && line.find("(RPATH)") == std::string::npos)
        continue;
      size_t open = line.find('[');
      size_t close = line.rfind(']');
      if (open != std::string::npos && close > open)
        found = line.substr(open + 1, close - open - 1);
    }
    EXPECT_EQ(found, binary.runpath) << binary.path;
  }
}

TEST_F(InstalledTree, VersionRunsFromThePrefixAndFromAMovedCopy) {
  CommandRun version = RunCommand(Quote(Path(kBinDir + "/tovrel")) + " version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, install_test::VersionReport());

  // The whole tree moved elsewhere still works: no path inside it names the prefix.
  std::string moved = folder_->File("moved");
  // The tree is moved back before any result is checked, so a failing run cannot leave the prefix
  // missing for later tests. The ASSERT on the move back stops here if that move fails.
  ASSERT_EQ(rename(prefix_.c_str(), moved.c_str()), 0);
  CommandRun from_moved = RunCommand(Quote(moved + "/" + kBinDir + "/tovrel") + " version");
  ASSERT_EQ(rename(moved.c_str(), prefix_.c_str()), 0);
  EXPECT_EQ(from_moved.status, 0);
  EXPECT_EQ(from_moved.output, install_test::VersionReport());
}

TEST_F(InstalledTree, PkgConfigPointsIntoThePrefix) {
  namespace fs = std::filesystem;
  CommandRun cflags = RunCommand(PkgConfig("--cflags tovrel"));
  ASSERT_EQ(cflags.status, 0) << cflags.output;
  // The output must start with -I, and the folder runs from there to the first space or newline.
  // Both sides are canonicalised, so a symlink or .. in the configured paths does not cause a
  // mismatch.
  ASSERT_EQ(cflags.output.compare(0, 2, "-I"), 0) << cflags.output;
  std::string include = cflags.output.substr(2, cflags.output.find_first_of(" \n") - 2);
  EXPECT_EQ(fs::weakly_canonical(include), fs::canonical(Path(TOVREL_INCLUDEDIR)));
  EXPECT_TRUE(fs::exists(include + "/tovrel/tovrel_interface.h")) << include;

  struct Query {
    std::string arguments;
    std::string answer;
  } queries[] = {
      {"--modversion tovrel", std::string(TOVREL_VERSION) + "\n"},
      {"--variable=module tovrel", ""},  // checked below as a path
  };
  for (const Query& query : queries) {
    CommandRun run = RunCommand(PkgConfig(query.arguments));
    ASSERT_EQ(run.status, 0) << run.output;
    // An empty expected answer marks a query whose output is a path; it is compared after
    // canonicalising rather than as text.
    if (!query.answer.empty()) {
      EXPECT_EQ(run.output, query.answer) << query.arguments;
    } else {
      std::string module = run.output.substr(0, run.output.find('\n'));
      EXPECT_EQ(fs::weakly_canonical(module), fs::canonical(Path(kPrivateDir + "/tovrel.so")));
    }
  }
}

// What a user of the tree does: build a client with `pkg-config --cflags --libs tovrel` and
// nothing else, then drive the installed module with it. The public headers must compile
// cleanly on their own.
TEST_F(InstalledTree, AClientBuiltWithPkgConfigGetsTheVersion) {
  std::string client = folder_->File("client");
  // -Werror turns any warning in the installed headers into a failed build. The $( ) part relies
  // on a shell to expand the pkg-config flags.
  CommandRun build =
      RunCommand(std::string(TOVREL_CXX) + " " + TOVREL_CLIENT_FLAGS +
                 " -Wall -Wextra -Werror -o " + Quote(client) + " " +
                 Quote(std::string(TOVREL_SOURCE_DIR) + "/tests/install/installed_client.cc") +
                 " $(" + PkgConfig("--cflags --libs tovrel") + ")");
  ASSERT_EQ(build.status, 0) << build.output;
  CommandRun run =
      RunCommand(Quote(client) + " \"$(" + PkgConfig("--variable=module tovrel") + ")\"");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, install_test::VersionReport());
}

TEST_F(InstalledTree, ManualPageRendersCleanlyAndCoversEveryCommand) {
  std::string page = Quote(Path(std::string(TOVREL_MANDIR) + "/man1/tovrel.1.gz"));
  // -ww turns on every warning and -z drops the formatted text, so any output at all is a warning.
  CommandRun render = RunCommand("gzip -dc " + page + " | groff -man -Tutf8 -ww -z");
  EXPECT_EQ(render.status, 0);
  EXPECT_EQ(render.output, "");  // no warnings

  CommandRun source = RunCommand("gzip -dc " + page);
  ASSERT_EQ(source.status, 0);
  CommandRun help = RunCommand(Quote(Path(kBinDir + "/tovrel")) + " --help");
  ASSERT_EQ(help.status, 0);
  // Each command of the help text ("  name ...", inside "Commands:") has its entry.
  bool in_commands = false;
  int commands = 0;
  for (const std::string& line : Lines(help.output)) {
    if (line == "Commands:") {
      in_commands = true;
      continue;
    }
    if (line.empty()) in_commands = false;
    if (!in_commands || line.size() < 3 || line[0] != ' ' || line[1] != ' ' || line[2] == ' ')
      continue;
    std::string command = line.substr(2, line.find(' ', 2) - 2);
    ++commands;
    bool documented = false;
    for (const char* macro : {"\n.B ", "\n.BR ", "\n.BI \""}) {
      documented = documented || source.output.find(macro + command) != std::string::npos;
    }
    EXPECT_TRUE(documented) << command;
  }
  // At least one command must be found; otherwise a changed help layout would let the loop pass
  // while checking nothing.
  EXPECT_GT(commands, 0) << help.output;
}

}  // namespace
