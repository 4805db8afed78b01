// The Debian package that cpack makes from this build: its files and control data as
// dpkg-deb shows them, what lintian says of it, its Debian documents and pkg-config file as
// unpacked, and, where the test runs as root, the package installed into a scratch
// root, used, removed and purged there with nothing left behind. The scratch root never
// touches the machine's own /usr, /etc or package database: dpkg works on it with --root and
// runs the maintainer scripts outside a chroot with DPKG_ROOT set, which they honour.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "install/run_command.h"
#include "support/temp_files.h"

namespace {

using install_test::CommandRun;
using install_test::Lines;
using install_test::Quote;
using install_test::RunCommand;

class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test_support::TempDir();
    std::string output = folder_->File("cpack");
    build_ = RunCommand(std::string(TOVREL_CPACK) + " -G DEB -B " + Quote(output) + " --config " +
                        Quote(std::string(TOVREL_BUILD_DIR) + "/CPackConfig.cmake"));
    CommandRun found = RunCommand("ls " + Quote(output) + "/*.deb");
    if (found.status == 0 && Lines(found.output).size() == 1) package_ = Lines(found.output)[0];
    unpacked_ = folder_->File("unpacked");
    unpack_ = RunCommand("dpkg-deb -x " + Quote(package_) + " " + Quote(unpacked_));
    // The folder of Debian's multiarch layout: lib/<triplet> under /usr.
    CommandRun triplet = RunCommand("dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null");
    if (triplet.status == 0 && Lines(triplet.output).size() == 1) {
      multiarch_libdir_ = "lib/" + Lines(triplet.output)[0];
    }
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(folder_->ok());
    ASSERT_EQ(build_.status, 0) << build_.output;
    ASSERT_FALSE(package_.empty()) << build_.output;
    ASSERT_EQ(unpack_.status, 0) << unpack_.output;
    ASSERT_FALSE(multiarch_libdir_.empty()) << "dpkg-architecture names no multiarch triplet";
  }

  // The path of a file of the package, unpacked, from its absolute path when installed.
  static std::string Unpacked(const std::string& installed) { return unpacked_ + installed; }

  static test_support::TempDir* folder_;
  static CommandRun build_;
  static std::string package_;
  static CommandRun unpack_;
  static std::string unpacked_;
  static std::string multiarch_libdir_;
};

test_support::TempDir* DebianPackage::folder_ = nullptr;
CommandRun DebianPackage::build_;
std::string DebianPackage::package_;
CommandRun DebianPackage::unpack_;
std::string DebianPackage::unpacked_;
std::string DebianPackage::multiarch_libdir_;

// The package's path for an install directory relative to the prefix.
std::string Packaged(const std::string& relative) { return "./usr/" + relative; }

TEST_F(DebianPackage, HoldsTheInstalledTreeUnderUsrAndTheHiveFolder) {
  CommandRun contents = RunCommand("dpkg-deb -c " + Quote(package_));
  ASSERT_EQ(contents.status, 0) << contents.output;
  // "drwxr-xr-x root/root 0 2026-01-01 00:00 ./usr/bin/": mode, owner and path.
  struct Entry {
    std::string mode;
    std::string owner;
  };
  std::map<std::string, Entry> entries;
  for (const std::string& line : Lines(contents.output)) {
    size_t path = line.find(" ./");
    ASSERT_NE(path, std::string::npos) << line;
    size_t owner_end = line.find(' ', line.find(' ') + 1);
    entries[line.substr(path + 1)] =
        Entry{line.substr(0, line.find(' ')),
              line.substr(line.find(' ') + 1, owner_end - line.find(' ') - 1)};
  }
  const std::string private_dir = TOVREL_PRIVATE_DIR;
  struct Expected {
    std::string path;
    std::string mode;
  };
  std::vector<Expected> expected = {
      {Packaged(std::string(TOVREL_BINDIR) + "/tovrel"), "-rwxr-xr-x"},
      {Packaged(private_dir + "/tovrel.so"), "-rw-r--r--"},
      {Packaged(private_dir + "/libtovrel_platform.so"), "-rw-r--r--"},
      {Packaged(std::string(TOVREL_INCLUDEDIR) + "/tovrel/tovrel_interface.h"), "-rw-r--r--"},
      {Packaged(std::string(TOVREL_INCLUDEDIR) + "/platform/platform.h"), "-rw-r--r--"},
      // Where Debian's pkg-config, the cross-compiling wrappers included, looks under /usr,
      // whatever the library folder of the build.
      {Packaged(multiarch_libdir_ + "/pkgconfig/tovrel.pc"), "-rw-r--r--"},
      {Packaged(std::string(TOVREL_MANDIR) + "/man1/tovrel.1.gz"), "-rw-r--r--"},
      {"./usr/share/bash-completion/completions/tovrel", "-rw-r--r--"},
      {"./usr/share/doc/tovrel/copyright", "-rw-r--r--"},
      // The package is native: its Debian changelog is changelog.gz.
      {"./usr/share/doc/tovrel/changelog.gz", "-rw-r--r--"},
      // The machine hive's folder belongs to the package; the hive itself is not shipped.
      {"./etc/tovrel/", "drwxr-xr-x"},
  };
  if (std::string(TOVREL_PAC_SANDBOX) != "") {
    expected.push_back({Packaged(private_dir + "/" + TOVREL_PAC_SANDBOX), "-rwxr-xr-x"});
  }
  for (const Expected& entry : expected) {
    auto found = entries.find(entry.path);
    ASSERT_NE(found, entries.end()) << entry.path << "\n" << contents.output;
    EXPECT_EQ(found->second.mode, entry.mode) << entry.path;
  }
  size_t pkgconfig_files = 0;
  for (const auto& [path, entry] : entries) {
    if (path.ends_with("/tovrel.pc")) pkgconfig_files++;
    EXPECT_EQ(entry.owner, "root/root") << path;
    bool placed = path.compare(0, 6, "./usr/") == 0 || path == "./etc/" || path == "./etc/tovrel/";
    EXPECT_TRUE(placed) << path;
    EXPECT_EQ(path.find("/local/"), std::string::npos) << path;
  }
  EXPECT_EQ(pkgconfig_files, 1u) << contents.output;
}

TEST_F(DebianPackage, ControlNamesThePackageItsDependenciesAndItsScripts) {
  CommandRun architecture = RunCommand("dpkg --print-architecture");
  ASSERT_EQ(architecture.status, 0);
  struct Field {
    std::string name;
    std::string value;
  } fields[] = {
      {"Package", "tovrel"},
      {"Version", TOVREL_VERSION},
      {"Architecture", Lines(architecture.output)[0]},
  };
  for (const Field& field : fields) {
    CommandRun run = RunCommand("dpkg-deb -f " + Quote(package_) + " " + field.name);
    EXPECT_EQ(run.output, field.value + "\n") << field.name;
  }
  // The libraries that the binaries load, as dpkg-shlibdeps found them.
  CommandRun depends = RunCommand("dpkg-deb -f " + Quote(package_) + " Depends");
  for (const char* library : {"libc6", "libcurl", "libssl", "libjsoncpp", "zlib1g", "libicu"}) {
    EXPECT_NE(depends.output.find(library), std::string::npos) << library << ": " << depends.output;
  }

  std::string control = folder_->File("control");
  CommandRun extract = RunCommand("dpkg-deb -e " + Quote(package_) + " " + Quote(control));
  ASSERT_EQ(extract.status, 0) << extract.output;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    std::string path = control + "/" + script;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << script;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
    CommandRun syntax = RunCommand("sh -n " + Quote(path));
    EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.output;
  }
}

// Debian's own checks of a binary package. Informational tags may stay; an error or a warning
// is a fault of the package, or, where a tag cannot apply, needs an override that it ships.
TEST_F(DebianPackage, LintianReportsNoErrorOrWarning) {
  ASSERT_EQ(RunCommand("command -v lintian").status, 0)
      << "lintian is missing: scripts/bootstrap installs it";
  CommandRun lintian = RunCommand("lintian --fail-on error,warning " + Quote(package_));
  size_t faults = 0;
  for (const std::string& line : Lines(lintian.output)) {
    if (line.starts_with("E: ") || line.starts_with("W: ")) faults++;
  }
  EXPECT_EQ(faults, 0u) << lintian.output;
  EXPECT_EQ(lintian.status, 0) << lintian.output;
}

// The changelog's latest entry is this version's, by the package's maintainer: a new version
// needs an entry of its own before it is packaged.
TEST_F(DebianPackage, ChangelogsLatestEntryIsThisVersionsByItsMaintainer) {
  const std::string changelog = folder_->File("changelog");
  CommandRun unzip =
      RunCommand("gzip -dc " + Quote(Unpacked("/usr/share/doc/tovrel/changelog.gz")) + " > " +
                 Quote(changelog));
  ASSERT_EQ(unzip.status, 0) << unzip.output;
  CommandRun maintainer = RunCommand("dpkg-deb -f " + Quote(package_) + " Maintainer");
  ASSERT_EQ(maintainer.status, 0) << maintainer.output;
  struct Field {
    std::string name;
    std::string value;
  } fields[] = {
      {"Source", "tovrel\n"},
      {"Version", std::string(TOVREL_VERSION) + "\n"},
      {"Maintainer", maintainer.output},
  };
  for (const Field& field : fields) {
    // dpkg-parsechangelog's complaints about the format join the output and fail the match.
    CommandRun run = RunCommand("dpkg-parsechangelog -l " + Quote(changelog) + " -S " + field.name);
    EXPECT_EQ(run.output, field.value) << field.name;
  }
}

// The copyright file is machine-readable: a header that names the format, then paragraphs
// whose licences, by short name, all have their text in the file or among Debian's common
// licences. lintian reads this format only in source packages.
TEST_F(DebianPackage, CopyrightFileIsMachineReadable) {
  const std::string text = test_support::ReadFile(Unpacked("/usr/share/doc/tovrel/copyright"));
  ASSERT_FALSE(text.empty());
  // Paragraphs of "Field: value" lines; a line that starts with a space continues the field.
  std::vector<std::map<std::string, std::string>> paragraphs(1);
  std::string field;
  for (const std::string& line : Lines(text)) {
    if (line.empty()) {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else if (line[0] == ' ') {
      ASSERT_FALSE(field.empty()) << line;
      paragraphs.back()[field] += "\n" + line;
    } else {
      size_t colon = line.find(':');
      ASSERT_NE(colon, std::string::npos) << line;
      field = line.substr(0, colon);
      ASSERT_EQ(paragraphs.back().count(field), 0u) << "field given twice: " << field;
      size_t value = line.find_first_not_of(' ', colon + 1);
      paragraphs.back()[field] = value == std::string::npos ? "" : line.substr(value);
    }
  }
  if (paragraphs.back().empty()) paragraphs.pop_back();
  ASSERT_GE(paragraphs.size(), 2u) << text;
  EXPECT_EQ(paragraphs[0]["Format"],
            "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");

  std::set<std::string> with_text;
  std::set<std::string> named;
  bool everything_covered = false;
  for (size_t i = 1; i < paragraphs.size(); i++) {
    std::map<std::string, std::string>& paragraph = paragraphs[i];
    ASSERT_EQ(paragraph.count("License"), 1u) << "paragraph " << i << "\n" << text;
    const std::string& license = paragraph["License"];
    size_t synopsis_end = license.find('\n');
    std::string synopsis = license.substr(0, synopsis_end);
    if (synopsis_end != std::string::npos) with_text.insert(synopsis);
    if (paragraph.count("Files") == 0) {
      EXPECT_NE(synopsis_end, std::string::npos)
          << "a licence paragraph without text: " << synopsis;
      continue;
    }
    EXPECT_FALSE(paragraph["Copyright"].empty()) << paragraph["Files"];
    everything_covered = everything_covered || paragraph["Files"] == "*";
    // "A or B", "A and B": each short name needs its text.
    std::istringstream names(synopsis);
    for (std::string name; names >> name;) {
      if (name != "or" && name != "and") named.insert(name);
    }
  }
  EXPECT_TRUE(everything_covered) << "no paragraph for Files: *";
  for (const std::string& name : named) {
    bool common = std::filesystem::exists("/usr/share/common-licenses/" + name);
    EXPECT_TRUE(with_text.count(name) != 0 || common) << "no text for the licence " << name;
  }
}

// The package's tovrel.pc leads to the package's own files, wherever the package is unpacked.
TEST_F(DebianPackage, PkgConfigFileLeadsToThePackagedFiles) {
  const std::string pkgconfig =
      "PKG_CONFIG_PATH=" + Quote(Unpacked("/usr/" + multiarch_libdir_ + "/pkgconfig")) +
      " pkg-config --variable=";
  struct Variable {
    std::string name;
    std::string installed;
  } variables[] = {
      {"module", "/usr/" + std::string(TOVREL_PRIVATE_DIR) + "/tovrel.so"},
      {"includedir", "/usr/" + std::string(TOVREL_INCLUDEDIR)},
  };
  for (const Variable& variable : variables) {
    CommandRun run = RunCommand(pkgconfig + variable.name + " tovrel");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(Lines(run.output).size(), 1u) << run.output;
    std::error_code error;
    std::filesystem::path found = std::filesystem::canonical(Lines(run.output)[0], error);
    EXPECT_FALSE(error) << variable.name << ": " << run.output;
    std::filesystem::path packaged =
        std::filesystem::canonical(Unpacked(variable.installed), error);
    EXPECT_FALSE(error) << variable.installed;
    EXPECT_EQ(found, packaged) << variable.name;
  }
}

// Every path under `root`, relative to it, folders with a trailing slash.
std::set<std::string> TreeOf(const std::string& root) {
  std::set<std::string> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string path = it->path().lexically_relative(root).generic_string();
    paths.insert(it->is_directory() && !it->is_symlink() ? path + "/" : path);
  }
  return paths;
}

// What the machine's own /etc/tovrel holds, to show that the scratch root left it alone.
std::string MachineHiveFolderState() {
  CommandRun listing = RunCommand(
      "ls -la --time-style=full-iso /etc/tovrel 2>&1; "
      "cat /etc/tovrel/machine.reg 2>/dev/null | md5sum");
  return listing.output;
}

TEST_F(DebianPackage, InstallsUsesAndPurgesInAScratchRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  if (RunCommand("command -v dpkg").status != 0) GTEST_SKIP() << "no dpkg";

  const std::string root = folder_->File("root");
  const std::string admin = root + "/var/lib/dpkg";
  ASSERT_TRUE(std::filesystem::create_directories(admin + "/updates"));
  ASSERT_TRUE(std::filesystem::create_directories(admin + "/info"));
  ASSERT_TRUE(test_support::WriteFile(admin + "/status", ""));
  const std::set<std::string> empty_root = TreeOf(root);
  const std::string machine_before = MachineHiveFolderState();

  // The scratch database knows none of the libraries the package depends on. The home and
  // user hive are the scratch root's too.
  const std::string dpkg =
      "HOME=" + Quote(root + "/home") + " XDG_CONFIG_HOME=" + Quote(root + "/home/.config") +
      " TOVREL_USER_HIVE=" + Quote(root + "/home/user.reg") + " dpkg --root=" + Quote(root) +
      " --force-script-chrootless --force-depends --log=/dev/null ";
  const std::string tovrel = Quote(root + "/usr/" + TOVREL_BINDIR + "/tovrel");
  const std::string machine_hive = root + "/etc/tovrel/machine.reg";
  const std::string with_hive = "TOVREL_MACHINE_HIVE=" + Quote(machine_hive) + " ";

  CommandRun install = RunCommand(dpkg + "-i " + Quote(package_));
  ASSERT_EQ(install.status, 0) << install.output;
  CommandRun status =
      RunCommand("dpkg-query --admindir=" + Quote(admin) + " -W -f='${Status}' tovrel");
  EXPECT_EQ(status.output, "install ok installed");

  // Used from the scratch root: directly, and by name through the machine's registration
  // that the post-install script wrote into the root's machine hive.
  CommandRun version = RunCommand(tovrel + " version");
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_EQ(version.output, install_test::VersionReport());
  std::string registered = test_support::ReadFile(machine_hive);
  EXPECT_NE(registered.find(root + "/usr/" + TOVREL_PRIVATE_DIR + "/tovrel.so"), std::string::npos)
      << registered;
  CommandRun invoked = RunCommand(with_hive + tovrel + " invoke GetVersion");
  EXPECT_EQ(invoked.status, 0) << invoked.output;
  EXPECT_NE(invoked.output.find(TOVREL_VERSION), std::string::npos) << invoked.output;

  // Removed: the files and the registration go, the administrator's hive stays.
  CommandRun remove = RunCommand(dpkg + "-r tovrel");
  ASSERT_EQ(remove.status, 0) << remove.output;
  EXPECT_FALSE(std::filesystem::exists(root + "/usr/" + TOVREL_BINDIR + "/tovrel"));
  std::string after_remove = test_support::ReadFile(machine_hive);
  EXPECT_EQ(after_remove.find("tovrel.so"), std::string::npos) << after_remove;
  CommandRun unregistered = RunCommand(
      with_hive + Quote(std::string(TOVREL_BUILD_DIR) + "/bin/tovrel") + " invoke GetVersion");
  EXPECT_NE(unregistered.status, 0) << unregistered.output;

  // Purged: nothing is left but dpkg's own database.
  CommandRun purge = RunCommand(dpkg + "--purge tovrel");
  ASSERT_EQ(purge.status, 0) << purge.output;
  for (const std::string& path : TreeOf(root)) {
    bool dpkg_database = path.compare(0, 13, "var/lib/dpkg/") == 0;
    EXPECT_TRUE(dpkg_database || empty_root.count(path) != 0) << "left behind: " << path;
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/etc")) << "/etc left behind";
  EXPECT_FALSE(std::filesystem::exists(root + "/home")) << "a home folder was made";
  EXPECT_EQ(MachineHiveFolderState(), machine_before);
}

}  // namespace
