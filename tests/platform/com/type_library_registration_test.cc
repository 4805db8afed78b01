// Registering a type library writes the keys that LoadRegTypeLib and clients read, for the
// machine or for the user, and unregistering removes exactly those.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/registry_test_support.h"
#include "support/wide_text.h"

namespace {

using tovrel::testing::PrivateHives;

// kLibid and kLarkspan spell the same GUID, once as registry text and once as a binary value; the
// text is what registry values are compared against, the binary form is what the unregister and
// LoadRegTypeLib calls take.
constexpr char16_t kLibid[] = u"{AD75BFA8-3534-4877-B9F2-E3B5BA5B0D8F}";
constexpr char16_t kIid[] = u"{80075C94-997B-403B-8184-B952B5207297}";
constexpr GUID kLarkspan = {
    0xad75bfa8, 0x3534, 0x4877, {0xb9, 0xf2, 0xe3, 0xb5, 0xba, 0x5b, 0x0d, 0x8f}};
// kIid and kIidServiceAccount likewise name one interface: the text form names its Interface key,
// and the binary form finds it in a loaded library.
constexpr IID kIidServiceAccount = {
    0x80075c94, 0x997b, 0x403b, {0x81, 0x84, 0xb9, 0x52, 0xb5, 0x20, 0x72, 0x97}};
// Both ProxyStubClsid and ProxyStubClsid32 under the interface key are expected to hold this one
// CLSID.
constexpr char16_t kMarshaler[] = u"{00020424-0000-0000-C000-000000000046}";

using test_support::Wide;

// Each test starts after PrivateHives' setup with library_ loaded from the build's type library
// file, and tears down in the reverse order.
class TypeLibRegistration : public PrivateHives {
 protected:
  void SetUp() override {
    PrivateHives::SetUp();
    // A failed load stops the test here with library_ still null, which TearDown allows for.
    ASSERT_EQ(LoadTypeLib(Wide(TOVREL_TYPELIB_FILE).c_str(), &library_), S_OK);
  }
  void TearDown() override {
    // Released before the base TearDown, the reverse of the order SetUp used.
    if (library_ != nullptr) library_->Release();
    PrivateHives::TearDown();
  }

  // The default value (or `name`) of `path` as text; "<missing>" when there is none.
  static std::u16string Text(HKEY root, const std::u16string& path,
                             const char16_t* name = nullptr) {
    DWORD type = 0;
    std::vector<BYTE> data;
    // A missing value and a non-string value return different markers, so a failed expectation
    // shows which case it hit instead of an empty string.
    if (Query(root, path.c_str(), name, &type, &data) != ERROR_SUCCESS) return u"<missing>";
    if (type != REG_SZ) return u"<not a string>";
    // REG_SZ data is UTF-16, two bytes per unit: "1.0" stored with its terminator is 8 bytes,
    // which is 4 units, and the trailing zero is dropped next to leave "1.0".
    std::u16string text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
    if (!text.empty() && text.back() == 0) text.pop_back();
    return text;
  }

  static bool Exists(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    // Only whether the key opens matters; the handle is closed straight away.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  ITypeLib* library_ = nullptr;
};

// One registration target: per_user picks the ForUser calls, written is the root whose
// Software\Classes must receive the keys, and untouched is the other root, which must not.
struct Scope {
  const char* what;
  bool per_user;
  HKEY written;
  HKEY untouched;
};

// The tests loop over both entries, machine first, so each check runs once per target.
const Scope kScopes[] = {
    {"machine", false, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER},
    {"user", true, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE},
};

HRESULT Register(const Scope& scope, ITypeLib* library, const char16_t* path,
                 const char16_t* help_dir) {
  return scope.per_user ? RegisterTypeLibForUser(library, path, help_dir)
                        : RegisterTypeLib(library, path, help_dir);
}

HRESULT Unregister(const Scope& scope, WORD major, WORD minor) {
  // Always locale 0 and SYS_WIN64, the locale and platform of the 0\win64 key that registration
  // writes.
  return scope.per_user ? UnRegisterTypeLibForUser(kLarkspan, major, minor, 0, SYS_WIN64)
                        : UnRegisterTypeLib(kLarkspan, major, minor, 0, SYS_WIN64);
}

}  // namespace

TEST_F(TypeLibRegistration, WritesTheKeysWindowsClientsRead) {
  for (const Scope& scope : kScopes) {
    SCOPED_TRACE(scope.what);
    // The path and help folder are stored as given; registration succeeds even for a file that is
    // not there, and only LoadRegTypeLib fails on such a path.
    ASSERT_EQ(Register(scope, library_, u"/opt/tovrel/lib/tovrel.so", u"/opt/tovrel/lib"), S_OK);
    const std::u16string classes = u"Software\\Classes\\";
    // The version key is named major.minor of the loaded library, here 1.0, and holds the
    // library's name as its default value.
    const std::u16string version = classes + u"TypeLib\\" + kLibid + u"\\1.0";
    EXPECT_EQ(Text(scope.written, version), u"Larkspan");
    EXPECT_EQ(Text(scope.written, version + u"\\0\\win64"), u"/opt/tovrel/lib/tovrel.so");
    EXPECT_EQ(Text(scope.written, version + u"\\FLAGS"), u"0");
    EXPECT_EQ(Text(scope.written, version + u"\\HELPDIR"), u"/opt/tovrel/lib");
    const std::u16string interface = classes + u"Interface\\" + kIid;
    EXPECT_EQ(Text(scope.written, interface), u"IServiceAccount");
    EXPECT_EQ(Text(scope.written, interface + u"\\ProxyStubClsid"), kMarshaler);
    EXPECT_EQ(Text(scope.written, interface + u"\\ProxyStubClsid32"), kMarshaler);
    // The interface points back to its library by GUID, with the library version in a named value
    // beside it.
    EXPECT_EQ(Text(scope.written, interface + u"\\TypeLib"), kLibid);
    EXPECT_EQ(Text(scope.written, interface + u"\\TypeLib", u"Version"), u"1.0");
    // The class is no interface: it gets no Interface key.
    EXPECT_FALSE(
        Exists(scope.written, classes + u"Interface\\{F52B19BD-F687-4D5D-850F-9068E3BB4809}"));
    // Nothing goes to the other side, and both are seen through HKEY_CLASSES_ROOT.
    EXPECT_FALSE(Exists(scope.untouched, classes + u"TypeLib\\" + kLibid));
    EXPECT_FALSE(Exists(scope.untouched, interface));
    // HKEY_CLASSES_ROOT shows the same data without the Software\Classes prefix, whichever root
    // was written.
    EXPECT_EQ(Text(HKEY_CLASSES_ROOT, std::u16string(u"TypeLib\\") + kLibid + u"\\1.0\\0\\win64"),
              u"/opt/tovrel/lib/tovrel.so");

    // A null help folder is written empty.
    ASSERT_EQ(Register(scope, library_, u"/elsewhere/tovrel.so", nullptr), S_OK);
    EXPECT_EQ(Text(scope.written, version + u"\\HELPDIR"), u"");
    // Registering over an existing registration overwrites it in place: the new path replaces the
    // old one instead of failing.
    EXPECT_EQ(Text(scope.written, version + u"\\0\\win64"), u"/elsewhere/tovrel.so");

    ASSERT_EQ(Unregister(scope, 1, 0), S_OK);
    // Unregistering the only version removes the whole library key, not just 1.0.
    EXPECT_FALSE(Exists(scope.written, classes + u"TypeLib\\" + kLibid));
    EXPECT_FALSE(Exists(scope.written, interface));
  }
  // Outside the loop: a null library or a null path is refused with E_INVALIDARG.
  EXPECT_EQ(RegisterTypeLib(nullptr, u"/x", nullptr), E_INVALIDARG);
  EXPECT_EQ(RegisterTypeLibForUser(library_, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(TypeLibRegistration, UnregisteringRemovesOnlyItsOwnKeys) {
  for (const Scope& scope : kScopes) {
    SCOPED_TRACE(scope.what);
    const std::u16string classes = u"Software\\Classes\\";
    const std::u16string library_key = classes + u"TypeLib\\" + kLibid;
    const std::u16string foreign_interface =
        classes + u"Interface\\{11111111-2222-3333-4444-555555555555}";
    const std::u16string other_version_interface =
        classes + u"Interface\\{11111111-2222-3333-4444-666666666666}";
    ASSERT_EQ(Register(scope, library_, u"/opt/tovrel.so", nullptr), S_OK);
    // Another library's interface, one of another version of this library, another version
    // and another locale of this library, and a value on the library key.
    ASSERT_EQ(Set(scope.written, (foreign_interface + u"\\TypeLib").c_str(), nullptr, REG_SZ,
                  tovrel::testing::WideBytes(u"{99999999-2222-3333-4444-555555555555}")),
              ERROR_SUCCESS);
    // This interface names this library but version 2.0, so removing 1.0 must leave it and
    // removing 2.0 must take it.
    ASSERT_EQ(Set(scope.written, (other_version_interface + u"\\TypeLib").c_str(), nullptr, REG_SZ,
                  tovrel::testing::WideBytes(kLibid)),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(scope.written, (other_version_interface + u"\\TypeLib").c_str(), u"Version",
                  REG_SZ, tovrel::testing::WideBytes(u"2.0")),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(scope.written, (library_key + u"\\2.0\\0\\win64").c_str(), nullptr, REG_SZ,
                  tovrel::testing::WideBytes(u"/opt/v2.tlb")),
              ERROR_SUCCESS);
    // Locale 409 of version 1.0, beside the locale 0 that registration wrote.
    ASSERT_EQ(Set(scope.written, (library_key + u"\\1.0\\409\\win64").c_str(), nullptr, REG_SZ,
                  tovrel::testing::WideBytes(u"/opt/english.tlb")),
              ERROR_SUCCESS);

    // Removes only what the version 1.0, locale 0 registration owns.
    ASSERT_EQ(Unregister(scope, 1, 0), S_OK);
    EXPECT_FALSE(Exists(scope.written, library_key + u"\\1.0\\0"));
    EXPECT_FALSE(Exists(scope.written, classes + u"Interface\\" + kIid));
    // Version 1.0 keeps its other locale, with its name, FLAGS and HELPDIR.
    EXPECT_EQ(Text(scope.written, library_key + u"\\1.0\\409\\win64"), u"/opt/english.tlb");
    // The version key survives with its default value because another locale still lives under it.
    EXPECT_EQ(Text(scope.written, library_key + u"\\1.0"), u"Larkspan");
    EXPECT_TRUE(Exists(scope.written, library_key + u"\\1.0\\FLAGS"));
    EXPECT_TRUE(Exists(scope.written, foreign_interface));
    EXPECT_TRUE(Exists(scope.written, other_version_interface));
    EXPECT_EQ(Text(scope.written, library_key + u"\\2.0\\0\\win64"), u"/opt/v2.tlb");

    // The English registration next: the version goes, the library key stays for 2.0.
    ASSERT_EQ(scope.per_user ? UnRegisterTypeLibForUser(kLarkspan, 1, 0, 0x409, SYS_WIN64)
                             : UnRegisterTypeLib(kLarkspan, 1, 0, 0x409, SYS_WIN64),
              S_OK);
    // With its last locale gone, the 1.0 key goes too, FLAGS and HELPDIR included.
    EXPECT_FALSE(Exists(scope.written, library_key + u"\\1.0"));
    EXPECT_TRUE(Exists(scope.written, library_key + u"\\2.0"));
    ASSERT_EQ(Unregister(scope, 2, 0), S_OK);
    // Removing 2.0, the last version left, deletes the library key itself.
    EXPECT_FALSE(Exists(scope.written, library_key));
    EXPECT_FALSE(Exists(scope.written, other_version_interface));
    EXPECT_TRUE(Exists(scope.written, foreign_interface));

    // Nothing registered: an error, and nothing changes.
    EXPECT_EQ(Unregister(scope, 1, 0), TYPE_E_REGISTRYACCESS);
    EXPECT_TRUE(Exists(scope.written, foreign_interface));
    // The test wrote this key itself, so no unregister call removes it; deleting it here keeps it
    // from outliving this iteration.
    ASSERT_EQ(RegDeleteTreeW(scope.written, foreign_interface.c_str()), ERROR_SUCCESS);
  }
  // SYS_MAC is refused with E_INVALIDARG rather than a registry error.
  EXPECT_EQ(UnRegisterTypeLib(kLarkspan, 1, 0, 0, SYS_MAC), E_INVALIDARG);
}

TEST_F(TypeLibRegistration, UserAndMachineRegistrationsAreRemovedSeparately) {
  ASSERT_EQ(RegisterTypeLib(library_, u"/machine/tovrel.so", nullptr), S_OK);
  ASSERT_EQ(RegisterTypeLibForUser(library_, u"/user/tovrel.so", nullptr), S_OK);
  const std::u16string path = std::u16string(u"TypeLib\\") + kLibid + u"\\1.0\\0\\win64";
  // The user's classes are seen over the machine's.
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, path), u"/user/tovrel.so");
  // Removing the user's registration uncovers the machine's at the same merged path.
  ASSERT_EQ(UnRegisterTypeLibForUser(kLarkspan, 1, 0, 0, SYS_WIN64), S_OK);
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, path), u"/machine/tovrel.so");
  // Only the user's interface key went; the machine's still shows through.
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, std::u16string(u"Interface\\") + kIid), u"IServiceAccount");
  ASSERT_EQ(UnRegisterTypeLib(kLarkspan, 1, 0, 0, SYS_WIN64), S_OK);
  // With both removed, the merged view holds nothing.
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, path), u"<missing>");
}

TEST_F(TypeLibRegistration, LoadRegTypeLibFindsTheRegisteredFile) {
  // Seeded non-null so the next check proves that a failed lookup writes null instead of leaving
  // the pointer alone.
  ITypeLib* found = reinterpret_cast<ITypeLib*>(1);
  EXPECT_EQ(LoadRegTypeLib(kLarkspan, 1, 0, 0, &found), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(found, nullptr);

  // Registered with the real file, so locale 0 of version 1.0 can load.
  ASSERT_EQ(RegisterTypeLibForUser(library_, Wide(TOVREL_TYPELIB_FILE).c_str(), nullptr), S_OK);
  struct Case {
    WORD major;
    WORD minor;
    LCID locale;
    HRESULT expected;
  };
  // The version must match exactly: 1.1 and 0.0 fail just as 2.0 does, while a specific locale
  // falls back to locale 0.
  const Case cases[] = {
      {1, 0, 0, S_OK},
      {1, 0, 0x409, S_OK},  // falls back to the neutral locale
      {1, 1, 0, TYPE_E_LIBNOTREGISTERED},
      {2, 0, 0, TYPE_E_LIBNOTREGISTERED},
      {0, 0, 0, TYPE_E_LIBNOTREGISTERED},
  };
  for (const Case& c : cases) {
    ITypeLib* library = nullptr;
    EXPECT_EQ(LoadRegTypeLib(kLarkspan, c.major, c.minor, c.locale, &library), c.expected)
        << c.major << "." << c.minor << " " << c.locale;
    // A failed case leaves library null, with nothing to check or release.
    if (library == nullptr) continue;
    ITypeInfo* info = nullptr;
    // The loaded library works: it finds the interface by its IID.
    EXPECT_EQ(library->GetTypeInfoOfGuid(kIidServiceAccount, &info), S_OK);
    if (info != nullptr) info->Release();
    library->Release();
  }

  // A registration whose file is gone fails as the loader does.
  ASSERT_EQ(RegisterTypeLibForUser(library_, u"/nonexistent/tovrel.tlb", nullptr), S_OK);
  found = nullptr;
  // A registration that exists but cannot be loaded gives TYPE_E_CANTLOADLIBRARY, not
  // TYPE_E_LIBNOTREGISTERED, and still nulls the out pointer.
  EXPECT_EQ(LoadRegTypeLib(kLarkspan, 1, 0, 0, &found), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(found, nullptr);
}
