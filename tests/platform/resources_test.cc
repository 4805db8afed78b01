// Resources of a loaded module, found in the built tovrel.so, and the module look-ups that go
// with them.
#include "platform/resources.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/registry_test_support.h"

namespace {

// The built module's path comes from the build-time TOVREL_BINARY_DIR macro.
const std::string kModulePath = std::string(TOVREL_BINARY_DIR) + "/tovrel.so";

// tovrel.so, loaded for the test.
class ModuleResources : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol at load time, so a broken build fails here, and dlerror's
    // message is attached to the failure.
    library_ = dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    // Each char becomes one char16_t, so the path reaches GetModuleHandleW unchanged only while it
    // is plain ASCII.
    std::u16string wide(kModulePath.begin(), kModulePath.end());
    // This finds the module that dlopen has already loaded, by its full path. Every test then
    // checks resources against that same library.
    module_ = GetModuleHandleW(wide.c_str());
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // An assertion in SetUp can leave library_ null, and TearDown still runs after that.
    if (library_ != nullptr) dlclose(library_);
  }

  // Failed look-ups come back as marker texts rather than null pointers, so an EXPECT_EQ mismatch
  // prints which step failed instead of crashing.
  std::string Data(const WCHAR* name, const WCHAR* type) {
    HRSRC resource = FindResourceW(module_, name, type);
    if (resource == nullptr) return "(not found)";
    const void* data = LockResource(LoadResource(module_, resource));
    DWORD size = SizeofResource(module_, resource);
    if (data == nullptr) return "(not loaded)";
    return std::string(static_cast<const char*>(data), size);
  }

  void* library_ = nullptr;
  HMODULE module_ = nullptr;
};

TEST_F(ModuleResources, TheRegistrarScriptsAreTheSourceFilesByteForByte) {
  std::string module_script =
      tovrel::testing::ReadFileText(std::string(TOVREL_SOURCE_DIR) + "/src/component/module.rgs");
  std::string class_script = tovrel::testing::ReadFileText(std::string(TOVREL_SOURCE_DIR) +
                                                           "/src/component/service_account.rgs");
  ASSERT_FALSE(module_script.empty());
  ASSERT_FALSE(class_script.empty());
  // MAKEINTRESOURCEW(101) passes the resource by number rather than by name. The resource must
  // equal the source script's bytes exactly.
  EXPECT_EQ(Data(MAKEINTRESOURCEW(101), u"REGISTRY"), module_script);
  EXPECT_EQ(Data(MAKEINTRESOURCEW(106), u"REGISTRY"), class_script);
  // Texts compare without regard to case, and "#106" is the number 106.
  EXPECT_EQ(Data(u"#106", u"registry"), class_script);
}

TEST_F(ModuleResources, StringsComeFromTheStringTable) {
  WCHAR buffer[64];
  // The count returned is the length without the terminator: 6 for "tovrel".
  EXPECT_EQ(LoadStringW(module_, 100, buffer, 64), 6);
  EXPECT_EQ(std::u16string(buffer), u"tovrel");
  // Cut to fit, always terminated.
  EXPECT_EQ(LoadStringW(module_, 100, buffer, 4), 3);
  EXPECT_EQ(std::u16string(buffer), u"tov");
  // Size 0: the address of the string inside the resource, and its length.
  const WCHAR* text = nullptr;
  // In this mode the buffer argument receives a pointer. The string inside the resource has no
  // terminator, so it is compared with the explicit length 6.
  EXPECT_EQ(LoadStringW(module_, 100, reinterpret_cast<WCHAR*>(&text), 0), 6);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, 6), u"tovrel");

  struct Missing {
    UINT id;
    DWORD error;
  };
  // 101 shares 100's block; 4000's block does not exist.
  for (Missing row :
       {Missing{101, ERROR_RESOURCE_NAME_NOT_FOUND}, Missing{96, ERROR_RESOURCE_NAME_NOT_FOUND},
        Missing{4000, ERROR_RESOURCE_NAME_NOT_FOUND}}) {
    SCOPED_TRACE(row.id);
    // A nonzero first character lets the check below prove that the failed call still writes an
    // empty string.
    buffer[0] = u'x';
    EXPECT_EQ(LoadStringW(module_, row.id, buffer, 64), 0);
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_EQ(buffer[0], 0);
  }
  // A null buffer with a nonzero size is rejected rather than treated as the pointer mode.
  EXPECT_EQ(LoadStringW(module_, 100, nullptr, 64), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ModuleResources, WhatIsNotThereSaysWhy) {
  // The address of a stack variable lies in no loaded module, which gives the ERROR_MOD_NOT_FOUND
  // case.
  int on_stack = 0;
  // The tests look this module up as "OLEAUT32.DLL", "oleaut32" and "OleAut32.dll", so module
  // names match without regard to case and with or without the extension.
  HMODULE platform = GetModuleHandleW(u"OLEAUT32.DLL");
  ASSERT_NE(platform, nullptr);
  struct Case {
    const char* what;
    HMODULE module;
    const WCHAR* name;
    const WCHAR* type;
    DWORD error;
  };
  const Case cases[] = {
      {"type", module_, MAKEINTRESOURCEW(1), u"NOSUCHTYPE", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"numbered type", module_, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(7),
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"name", module_, MAKEINTRESOURCEW(102), u"REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND},
      {"text name", module_, u"CLASS", u"REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND},
      {"\"#\" that is no number", module_, u"#10x6", u"REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND},
      {"a module without resources", platform, MAKEINTRESOURCEW(101), u"REGISTRY",
       ERROR_RESOURCE_DATA_NOT_FOUND},
      {"the executable, which has none", nullptr, MAKEINTRESOURCEW(101), u"REGISTRY",
       ERROR_RESOURCE_DATA_NOT_FOUND},
      {"no module", reinterpret_cast<HMODULE>(&on_stack), MAKEINTRESOURCEW(101), u"REGISTRY",
       ERROR_MOD_NOT_FOUND},
      {"null name", module_, nullptr, u"REGISTRY", ERROR_INVALID_PARAMETER},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    // Clearing the error first means a stale code left by an earlier call cannot satisfy the
    // check.
    SetLastError(0);
    EXPECT_EQ(FindResourceW(row.module, row.name, row.type), nullptr);
    EXPECT_EQ(GetLastError(), row.error);
  }
}

TEST_F(ModuleResources, AHandleOnlyWorksWithItsOwnModule) {
  // The handle is valid only for module_. The calls below show that another module, or a pointer
  // offset into the same module, is refused.
  HRSRC resource = FindResourceW(module_, MAKEINTRESOURCEW(101), u"REGISTRY");
  ASSERT_NE(resource, nullptr);
  HMODULE platform = GetModuleHandleW(u"oleaut32");
  EXPECT_EQ(LoadResource(platform, resource), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Besides the null result, a foreign handle reports size 0.
  EXPECT_EQ(SizeofResource(platform, resource), 0u);
  // A pointer into the module that is not a resource's handle.
  auto inside = reinterpret_cast<HRSRC>(reinterpret_cast<char*>(resource) + 4);
  EXPECT_EQ(LoadResource(module_, inside), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(LoadResource(module_, nullptr), nullptr);
  // Null handles pass through as null rather than faulting.
  EXPECT_EQ(LockResource(nullptr), nullptr);
}

TEST_F(ModuleResources, ProcedureAddressesAreTheModulesOwnExports) {
  HMODULE platform = GetModuleHandleW(u"OleAut32.dll");
  ASSERT_NE(platform, nullptr);
  // For the platform module, GetProcAddress gives the same address that the test binary itself
  // links against.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(platform, "SysAllocString")),
            reinterpret_cast<void*>(&SysAllocString));
  EXPECT_NE(GetProcAddress(module_, "DllInstall"), nullptr);
  // The export found through the platform call must be the very symbol that dlsym sees in the
  // loaded library.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module_, "DllInstall")),
            dlsym(library_, "DllInstall"));

  struct Case {
    const char* what;
    HMODULE module;
    const char* name;
    DWORD error;
  };
  int on_stack = 0;
  // The rows show that only the module's own exports are found: a function it imports and an
  // ordinal both fail with ERROR_PROC_NOT_FOUND.
  const Case cases[] = {
      {"a name the module lacks", platform, "DllInstall", ERROR_PROC_NOT_FOUND},
      {"a function the module imports", module_, "SysAllocString", ERROR_PROC_NOT_FOUND},
      {"an ordinal", module_, reinterpret_cast<const char*>(1), ERROR_PROC_NOT_FOUND},
      {"no module", reinterpret_cast<HMODULE>(&on_stack), "DllInstall", ERROR_MOD_NOT_FOUND},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(GetProcAddress(row.module, row.name), nullptr);
    EXPECT_EQ(GetLastError(), row.error);
  }

  EXPECT_EQ(GetModuleHandleW(u"no-such-library.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // A null name returns the executable's handle rather than failing.
  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
}

TEST(ThreadLocale, IsKeptPerThread) {
  LCID saved = GetThreadLocale();
  EXPECT_EQ(SetThreadLocale(LOCALE_SYSTEM_DEFAULT), TRUE);
  EXPECT_EQ(GetThreadLocale(), LOCALE_SYSTEM_DEFAULT);
  LCID other = 0;
  // A new thread starts from LOCALE_USER_DEFAULT, not from the value this thread just set.
  std::thread([&] { other = GetThreadLocale(); }).join();
  EXPECT_EQ(other, LOCALE_USER_DEFAULT);
  // Locale 0 is refused, and the thread keeps its previous locale.
  EXPECT_EQ(SetThreadLocale(0), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetThreadLocale(), LOCALE_SYSTEM_DEFAULT);
  // The saved locale is restored so that later tests on this thread see it. EXPECT does not stop
  // the test early, so this line always runs.
  EXPECT_EQ(SetThreadLocale(saved), TRUE);
}

}  // namespace
