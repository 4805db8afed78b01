// Registration of the built module into private hives, through its exports as a client (or
// regsvr32) calls them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/registry_test_support.h"
#include "support/debug_capture.h"
#include "support/registry_listing.h"
#include "tovrel/tovrel_interface.h"

namespace {

using tovrel::testing::RegistryListing;
using Lines = std::vector<std::string>;

const std::string kBuiltModule = std::string(TOVREL_BINARY_DIR) + "/tovrel.so";

std::string Guid(REFGUID guid) {
  WCHAR text[40] = {};
  EXPECT_EQ(StringFromGUID2(guid, text, 40), 39);
  return tovrel::testing::ListingUtf8(text);
}

Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The keys and values the class script writes (as listed under Software\Classes of a hive), for
// the module at `module_path`.
Lines ClassKeys(const std::string& module_path) {
  const std::string classes = R"(Software\Classes\)";
  const std::string clsid = Guid(CLSID_ServiceAccount);
  const std::string key = classes + "CLSID\\" + clsid;
  return Sorted({
      "Software",
      "Software\\Classes",
      classes + "Larkspan.ServiceAccount.1",
      classes + "Larkspan.ServiceAccount.1 @ = \"ServiceAccount Class\"",
      classes + "Larkspan.ServiceAccount.1\\CLSID",
      classes + "Larkspan.ServiceAccount.1\\CLSID @ = \"" + clsid + "\"",
      classes + "Larkspan.ServiceAccount",
      classes + "Larkspan.ServiceAccount @ = \"ServiceAccount Class\"",
      classes + "Larkspan.ServiceAccount\\CurVer",
      classes + "Larkspan.ServiceAccount\\CurVer @ = \"Larkspan.ServiceAccount.1\"",
      classes + "CLSID",
      key,
      key + " @ = \"ServiceAccount Class\"",
      key + "\\ProgID",
      key + "\\ProgID @ = \"Larkspan.ServiceAccount.1\"",
      key + "\\VersionIndependentProgID",
      key + "\\VersionIndependentProgID @ = \"Larkspan.ServiceAccount\"",
      key + "\\Programmable",
      key + "\\InprocServer32",
      key + "\\InprocServer32 @ = \"" + module_path + "\"",
      key + "\\InprocServer32 ThreadingModel = \"Apartment\"",
      key + "\\TypeLib",
      key + "\\TypeLib @ = \"" + Guid(LIBID_Larkspan) + "\"",
      key + "\\Version",
      key + "\\Version @ = \"1.0\"",
  });
}

// What stays of a hive once everything is unregistered: the shared keys nobody removes.
const Lines kSharedKeys = {R"(Software)", R"(Software\Classes)", R"(Software\Classes\CLSID)"};

// A hive's listing split into the type library's registration (TypeLib and Interface, whose
// exact keys are the type library's own business) and the rest.
struct Hive {
  Lines classes;
  Lines type_library;
};

Hive Read(HKEY root) {
  Hive hive;
  for (const std::string& line : RegistryListing(root)) {
    bool library = line.rfind(R"(Software\Classes\TypeLib)", 0) == 0 ||
                   line.rfind(R"(Software\Classes\Interface)", 0) == 0;
    (library ? hive.type_library : hive.classes).push_back(line);
  }
  return hive;
}

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The type library's registration points at `path`, with help beside it.
void ExpectTypeLibraryAt(const Lines& lines, const std::string& path) {
  const std::string version = R"(Software\Classes\TypeLib\)" + Guid(LIBID_Larkspan) + R"(\1.0)";
  EXPECT_TRUE(Contains(lines, version + "\\0\\win64 @ = \"" + path + "\""))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(
      Contains(lines, version + "\\HELPDIR @ = \"" + path.substr(0, path.rfind('/')) + "\""))
      << ::testing::PrintToString(lines);
}

// True when no key of the type library's registration is left (empty containers may stay).
bool NoTypeLibrary(const Lines& lines) {
  for (const std::string& line : lines) {
    if (line != R"(Software\Classes\TypeLib)" && line != R"(Software\Classes\Interface)") {
      return false;
    }
  }
  return true;
}

// A module loaded for the test, with its exports.
struct Module {
  explicit Module(const std::string& path) {
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    register_server =
        reinterpret_cast<DllRegisterServerFunction>(dlsym(library, "DllRegisterServer"));
    unregister_server =
        reinterpret_cast<DllUnregisterServerFunction>(dlsym(library, "DllUnregisterServer"));
    install = reinterpret_cast<DllInstallFunction>(dlsym(library, "DllInstall"));
  }
  ~Module() {
    if (library != nullptr) dlclose(library);
  }
  bool Loaded() const {
    return library != nullptr && register_server != nullptr && unregister_server != nullptr &&
           install != nullptr;
  }

  void* library = nullptr;
  DllRegisterServerFunction register_server = nullptr;
  DllUnregisterServerFunction unregister_server = nullptr;
  DllInstallFunction install = nullptr;
};

class Registration : public tovrel::testing::PrivateHives {
 protected:
  // Runs `steps` in a child process and returns the results it reports: "user" makes a module
  // register per user for the rest of its process, so each such run gets a process of its own.
  static std::vector<HRESULT> InChild(const std::function<std::vector<HRESULT>()>& steps) {
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    if (child == 0) {
      close(pipe_ends[0]);
      std::vector<HRESULT> results = steps();
      ssize_t size = static_cast<ssize_t>(results.size() * sizeof(HRESULT));
      _exit(write(pipe_ends[1], results.data(), static_cast<size_t>(size)) == size ? 0 : 1);
    }
    close(pipe_ends[1]);
    std::vector<HRESULT> results;
    HRESULT hr;
    while (read(pipe_ends[0], &hr, sizeof(hr)) == sizeof(hr)) results.push_back(hr);
    close(pipe_ends[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return results;
  }
};

TEST_F(Registration, ForTheMachineWritesTheClassKeysAndTheTypeLibrary) {
  Module module(kBuiltModule);
  ASSERT_TRUE(module.Loaded()) << dlerror();
  // A class of someone else's under the shared CLSID key.
  const std::string other = R"(Software\Classes\CLSID\{00000000-0000-0000-0000-00000000ABCD})";
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, std::u16string(other.begin(), other.end()).c_str(), nullptr,
                REG_SZ, tovrel::testing::WideBytes(u"Other")),
            ERROR_SUCCESS);
  ASSERT_TRUE(SetThreadLocale(0x0409));

  ASSERT_EQ(module.register_server(), S_OK);
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
  Hive machine = Read(HKEY_LOCAL_MACHINE);
  Lines expected = ClassKeys(kBuiltModule);
  expected.push_back(other);
  expected.push_back(other + " @ = \"Other\"");
  EXPECT_EQ(machine.classes, Sorted(expected));
  ExpectTypeLibraryAt(machine.type_library, kBuiltModule);
  EXPECT_EQ(RegistryListing(HKEY_CURRENT_USER), Lines{});

  ASSERT_EQ(module.unregister_server(), S_OK);
  EXPECT_EQ(GetThreadLocale(), 0x0409u);
  machine = Read(HKEY_LOCAL_MACHINE);
  expected = kSharedKeys;
  expected.push_back(other);
  expected.push_back(other + " @ = \"Other\"");
  EXPECT_EQ(machine.classes, Sorted(expected));
  EXPECT_TRUE(NoTypeLibrary(machine.type_library))
      << ::testing::PrintToString(machine.type_library);
  ASSERT_TRUE(SetThreadLocale(LOCALE_USER_DEFAULT));
}

TEST_F(Registration, RegisteringTwiceRewritesTheClassKey) {
  Module module(kBuiltModule);
  ASSERT_TRUE(module.Loaded()) << dlerror();
  ASSERT_EQ(module.register_server(), S_OK);
  const std::u16string stale =
      u"Software\\Classes\\CLSID\\{F52B19BD-F687-4D5D-850F-9068E3BB4809}\\LocalServer32";
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, stale.c_str(), nullptr, REG_SZ,
                tovrel::testing::WideBytes(u"/old/server")),
            ERROR_SUCCESS);
  ASSERT_EQ(module.register_server(), S_OK);
  Hive machine = Read(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(machine.classes, ClassKeys(kBuiltModule));
  ExpectTypeLibraryAt(machine.type_library, kBuiltModule);
}

struct InstallCase {
  const char16_t* command_line;
  bool per_user;
};

TEST_F(Registration, DllInstallRegistersPerUserOnlyForTheWholeWordUser) {
  const InstallCase cases[] = {{u"USER", true},   {u"user", true},  {u"uSeR", true},
                               {u"users", false}, {nullptr, false}, {u"", false},
                               {u"use", false},   {u"user ", false}};
  for (const InstallCase& row : cases) {
    SCOPED_TRACE(row.command_line == nullptr ? "(none)"
                                             : tovrel::testing::ListingUtf8(row.command_line));
    std::vector<HRESULT> results = InChild([&] {
      Module module(kBuiltModule);
      if (!module.Loaded()) return std::vector<HRESULT>{E_FAIL};
      return std::vector<HRESULT>{module.install(TRUE, row.command_line)};
    });
    ASSERT_EQ(results, std::vector<HRESULT>{S_OK});
    Hive registered = Read(row.per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE);
    EXPECT_EQ(registered.classes, ClassKeys(kBuiltModule));
    ExpectTypeLibraryAt(registered.type_library, kBuiltModule);
    EXPECT_EQ(RegistryListing(row.per_user ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER), Lines{});

    // Uninstalling with the same command line takes back exactly that registration.
    results = InChild([&] {
      Module module(kBuiltModule);
      if (!module.Loaded()) return std::vector<HRESULT>{E_FAIL};
      return std::vector<HRESULT>{module.install(FALSE, row.command_line)};
    });
    ASSERT_EQ(results, std::vector<HRESULT>{S_OK});
    Hive unregistered = Read(row.per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE);
    EXPECT_EQ(unregistered.classes, kSharedKeys);
    EXPECT_TRUE(NoTypeLibrary(unregistered.type_library));
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, nullptr), ERROR_SUCCESS);
  }
}

TEST_F(Registration, PerUserStaysForTheRestOfTheProcess) {
  std::vector<HRESULT> results = InChild([] {
    Module module(kBuiltModule);
    if (!module.Loaded()) return std::vector<HRESULT>{E_FAIL};
    HRESULT installed = module.install(TRUE, u"user");
    HRESULT registered_again = module.register_server();  // no command line: still per user
    return std::vector<HRESULT>{installed, registered_again};
  });
  ASSERT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK}));
  EXPECT_EQ(Read(HKEY_CURRENT_USER).classes, ClassKeys(kBuiltModule));
  EXPECT_EQ(RegistryListing(HKEY_LOCAL_MACHINE), Lines{});

  results = InChild([] {
    Module module(kBuiltModule);
    if (!module.Loaded()) return std::vector<HRESULT>{E_FAIL};
    HRESULT set = module.install(FALSE, u"USER");
    HRESULT again = module.install(FALSE, u"machine");  // the flag stays: the user's again
    return std::vector<HRESULT>{set, again};
  });
  // The second unregistration finds the type library's registration gone.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], S_OK);
  EXPECT_EQ(results[1], TYPE_E_REGISTRYACCESS);
  EXPECT_EQ(Read(HKEY_CURRENT_USER).classes, kSharedKeys);
  EXPECT_EQ(RegistryListing(HKEY_LOCAL_MACHINE), Lines{});
}

// A copy of the built module whose type library resource has another type, so that loading
// the type library from it fails after its scripts have run.
class BrokenModule : public Registration {
 protected:
  void SetUp() override {
    Registration::SetUp();
    path_ = folder_ + "/broken.so";
    std::string bytes = tovrel::testing::ReadFileText(kBuiltModule);
    const std::string type_name("T\0Y\0P\0E\0L\0I\0B\0", 14);
    size_t at = bytes.find(type_name);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 12] = 'X';  // "TYPELIX"
    tovrel::testing::WriteFileText(path_, bytes);
  }

  std::string path_;
};

TEST_F(BrokenModule, AFailedInstallIsUndone) {
  Module module(path_);
  ASSERT_TRUE(module.Loaded()) << dlerror();
  ASSERT_EQ(FindResourceW(GetModuleHandleW(std::u16string(path_.begin(), path_.end()).c_str()),
                          MAKEINTRESOURCEW(1), u"TYPELIB"),
            nullptr);

  // Registration alone leaves what it wrote before the type library failed...
  EXPECT_EQ(module.register_server(), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE).classes, ClassKeys(path_));
  // ...and unregistration removes the keys, then fails on the type library as well.
  EXPECT_EQ(module.unregister_server(), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE).classes, kSharedKeys);

  // DllInstall takes a failed registration back and answers with its failure.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(module.install(TRUE, nullptr), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE).classes, kSharedKeys);
  EXPECT_EQ(RegistryListing(HKEY_CURRENT_USER), Lines{});
}

TEST_F(BrokenModule, TheTypeLibraryBesideTheModuleIsTheFallback) {
  std::string library = folder_ + "/broken.tlb";
  tovrel::testing::WriteFileText(library, tovrel::testing::ReadFileText(TOVREL_TYPELIB_FILE));
  Module module(path_);
  ASSERT_TRUE(module.Loaded()) << dlerror();
  ASSERT_EQ(module.register_server(), S_OK);
  Hive machine = Read(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(machine.classes, ClassKeys(path_));
  ExpectTypeLibraryAt(machine.type_library, library);
  ASSERT_EQ(module.unregister_server(), S_OK);
  machine = Read(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(machine.classes, kSharedKeys);
  EXPECT_TRUE(NoTypeLibrary(machine.type_library));
}

TEST_F(Registration, AHiveThatCannotBeWrittenFailsWithTheRegistrysError) {
  Module module(kBuiltModule);
  ASSERT_TRUE(module.Loaded()) << dlerror();
  // A hive with a line that cannot be read is never rewritten.
  tovrel::testing::WriteFileText(user_,
                                 "Windows Registry Editor Version 5.00\r\n\r\nnot a line\r\n");
  std::string before = tovrel::testing::ReadFileText(user_);
  std::vector<HRESULT> results = InChild([] {
    DebugOutputCapture quiet;
    Module module(kBuiltModule);
    if (!module.Loaded()) return std::vector<HRESULT>{E_FAIL};
    return std::vector<HRESULT>{module.install(TRUE, u"user")};
  });
  EXPECT_EQ(results, std::vector<HRESULT>{HRESULT_FROM_WIN32(ERROR_BADDB)});
  EXPECT_EQ(tovrel::testing::ReadFileText(user_), before);
  EXPECT_EQ(RegistryListing(HKEY_LOCAL_MACHINE), Lines{});
}

}  // namespace
