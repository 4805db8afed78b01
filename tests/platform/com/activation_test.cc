// Class activation: entering and leaving COM, GUID texts, ProgIDs, and creating an object of
// an in-process server found through the registry.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/registry_test_support.h"
#include "support/wide_text.h"
#include "tovrel/tovrel_interface.h"

namespace {

using tovrel::testing::PrivateHives;
using tovrel::testing::WideBytes;

// Registry key of the class whose GUID text is the one StringFromGUID2 gives for
// CLSID_ServiceAccount (see GuidText below); RegisterServer adds InprocServer32 beneath it.
constexpr char16_t kClassKey[] =
    u"Software\\Classes\\CLSID\\{F52B19BD-F687-4D5D-850F-9068E3BB4809}";

using test_support::Wide;

// The built component; the same path is registered as the server and later probed with dlopen to
// see whether the component is still loaded.
std::string ModulePath() { return std::string(TOVREL_BINARY_DIR) + "/tovrel.so"; }

// Runs `body` on a thread of its own, so that the thread's COM standing starts fresh.
template <typename Body>
void OnFreshThread(Body body) {
  // join blocks until the body ends, so its EXPECTs are reported within the calling test and any
  // COM entry it made ends with its thread.
  std::thread thread(body);
  thread.join();
}

// Adds helpers for writing class registrations through Set, which PrivateHives provides.
class Activation : public PrivateHives {
 protected:
  // Writes `value` as a REG_SZ under root\path and returns the registry status, so callers can
  // ASSERT on ERROR_SUCCESS.
  LONG SetText(HKEY root, const std::u16string& path, const char16_t* name,
               const std::u16string& value) {
    return Set(root, path.c_str(), name, REG_SZ, WideBytes(value));
  }
  // Overwrites the same value on each call, so a loop may register one path after another; the
  // ASSERT inside returns only from this helper, not from the test.
  void RegisterServer(const std::string& path) {
    ASSERT_EQ(SetText(HKEY_CURRENT_USER, std::u16string(kClassKey) + u"\\InprocServer32", nullptr,
                      Wide(path)),
              ERROR_SUCCESS);
  }
};

}  // namespace

TEST(GuidText, FormatsUpperCaseAndReadsEitherCase) {
  OLECHAR text[39];
  // 39 units: two braces, 32 hex digits, four dashes and the terminator; the count returned
  // includes the terminator.
  EXPECT_EQ(StringFromGUID2(CLSID_ServiceAccount, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{F52B19BD-F687-4D5D-850F-9068E3BB4809}");
  // One unit short of room is a failure with 0, not a truncated text.
  EXPECT_EQ(StringFromGUID2(CLSID_ServiceAccount, text, 38), 0);

  struct Case {
    const char16_t* text;
    HRESULT expected;
  };
  // Missing braces, one hex digit too few or too many, a wrong separator, a non-hex digit, and the
  // empty text.
  const Case cases[] = {
      {u"{F52B19BD-F687-4D5D-850F-9068E3BB4809}", S_OK},
      {u"{f52b19bd-f687-4d5d-850f-9068e3bb4809}", S_OK},
      {u"F52B19BD-F687-4D5D-850F-9068E3BB4809", CO_E_CLASSSTRING},
      {u"{F52B19BD-F687-4D5D-850F-9068E3BB480}", CO_E_CLASSSTRING},
      {u"{F52B19BD-F687-4D5D-850F-9068E3BB48099}", CO_E_CLASSSTRING},
      {u"{F52B19BD+F687-4D5D-850F-9068E3BB4809}", CO_E_CLASSSTRING},
      {u"{F52B19BD-F687-4D5D-850F-9068E3BB48X9}", CO_E_CLASSSTRING},
      {u"", CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    CLSID clsid = CLSID_ServiceAccount;
    // The CLSID starts non-zero, so a success must overwrite all of it and a failure must zero it.
    clsid.Data1 = 7;
    // The pointer is printed only to tell the cases apart, since gtest does not print char16_t
    // text.
    EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.expected) << static_cast<const void*>(c.text);
    if (c.expected == S_OK) {
      EXPECT_TRUE(clsid == CLSID_ServiceAccount);
    } else {
      EXPECT_TRUE(clsid == CLSID{});
    }
  }
}

TEST(ComApartment, CountsEachEntryAndRefusesAChangeOfModel) {
  OnFreshThread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // A repeated entry in the same model succeeds with S_FALSE and still counts as an entry.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    IUnknown* object = nullptr;
    // Still in: two entries need two exits (the refused one did not count).
    CoUninitialize();
    // COM is still entered, so the lookup gets as far as the registry, where no class is
    // registered in this test.
    EXPECT_EQ(CoCreateInstance(CLSID_ServiceAccount, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
    // The second exit left COM, so creation is refused before any lookup.
    EXPECT_EQ(CoCreateInstance(CLSID_ServiceAccount, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    // A stray exit does nothing; then the thread may choose the other model.
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    // An unsupported flag value is refused without entering.
    EXPECT_EQ(CoInitializeEx(nullptr, 0x8), E_INVALIDARG);
    int reserved = 0;
    // The reserved pointer must be null.
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
  });
}

TEST(ComApartment, AThreadMayUseComWhileAnotherHoldsTheMultithreadedModel) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  OnFreshThread([] {
    IUnknown* object = nullptr;
    // This thread never called CoInitializeEx, yet the lookup is not refused as uninitialized
    // while the main thread holds the multithreaded model; IID_NULL is simply an unregistered
    // class.
    EXPECT_EQ(CoGetClassObject(IID_NULL, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              REGDB_E_CLASSNOTREG);
  });
  // After join, so the main thread's entry spans the other thread's call.
  CoUninitialize();
}

// The versioned ProgID names the class directly; the version-independent one reaches it through
// CurVer. Loop.A and Loop.B point at each other, so the lookup has to stop on a cycle and report
// an error.
TEST_F(Activation, ProgIdsLeadToTheirClassDirectlyOrThroughCurVer) {
  ASSERT_EQ(SetText(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Larkspan.ServiceAccount.1\\CLSID",
                    nullptr, u"{F52B19BD-F687-4D5D-850F-9068E3BB4809}"),
            ERROR_SUCCESS);
  ASSERT_EQ(SetText(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Larkspan.ServiceAccount\\CurVer",
                    nullptr, u"Larkspan.ServiceAccount.1"),
            ERROR_SUCCESS);
  ASSERT_EQ(SetText(HKEY_CURRENT_USER, u"Software\\Classes\\Bad.Class\\CLSID", nullptr, u"{nope}"),
            ERROR_SUCCESS);
  ASSERT_EQ(SetText(HKEY_CURRENT_USER, u"Software\\Classes\\Loop.A\\CurVer", nullptr, u"Loop.B"),
            ERROR_SUCCESS);
  ASSERT_EQ(SetText(HKEY_CURRENT_USER, u"Software\\Classes\\Loop.B\\CurVer", nullptr, u"Loop.A"),
            ERROR_SUCCESS);
  struct Case {
    const char16_t* progid;
    HRESULT expected;
  };
  const Case cases[] = {
      {u"Larkspan.ServiceAccount.1", S_OK},
      {u"larkspan.serviceaccount", S_OK},
      {u"Larkspan.ServiceAccount.2", CO_E_CLASSSTRING},
      {u"Bad.Class", CO_E_CLASSSTRING},
      {u"Loop.A", CO_E_CLASSSTRING},
      {u"", CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    CLSID clsid{};
    // Non-zero start, so each failure is seen to zero the CLSID.
    clsid.Data1 = 1;
    EXPECT_EQ(CLSIDFromProgID(c.progid, &clsid), c.expected) << static_cast<const void*>(c.progid);
    EXPECT_TRUE(clsid == (c.expected == S_OK ? CLSID_ServiceAccount : CLSID{}));
  }
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
}

TEST_F(Activation, CreatesTheRegisteredServerAndKeepsItWhileObjectsLive) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // A non-null start value, so the failure is seen to write null.
  IServiceAccount* account = reinterpret_cast<IServiceAccount*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_ServiceAccount, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IServiceAccount, reinterpret_cast<void**>(&account)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(account, nullptr);

  RegisterServer(ModulePath());
  // Only an in-process server is registered, so asking for a local server alone finds nothing,
  // while CLSCTX_ALL includes the in-process one.
  EXPECT_EQ(CoCreateInstance(CLSID_ServiceAccount, nullptr, CLSCTX_LOCAL_SERVER,
                             IID_IServiceAccount, reinterpret_cast<void**>(&account)),
            REGDB_E_CLASSNOTREG);
  ASSERT_EQ(CoCreateInstance(CLSID_ServiceAccount, nullptr, CLSCTX_ALL, IID_IServiceAccount,
                             reinterpret_cast<void**>(&account)),
            S_OK);
  BSTR version = nullptr;
  ASSERT_EQ(account->GetVersion(&version), S_OK);
  EXPECT_NE(std::u16string(version).find(u"\"" TOVREL_VERSION "\""), std::u16string::npos);
  SysFreeString(version);
  // The module's own answer for an interface it does not have.
  IUnknown* other = reinterpret_cast<IUnknown*>(1);
  // The class is registered and loads, so this error comes from the module's own QueryInterface.
  EXPECT_EQ(CoCreateInstance(CLSID_ServiceAccount, nullptr, CLSCTX_INPROC_SERVER, IID_IStream,
                             reinterpret_cast<void**>(&other)),
            E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);

  // While the object lives, the module stays.
  CoFreeUnusedLibraries();
  void* still_loaded = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still_loaded, nullptr);
  if (still_loaded != nullptr) dlclose(still_loaded);
  account->Release();
  // The last exit lets the module go (the system loader may keep its mapping while this
  // thread holds thread-local objects of it); entering again loads it afresh.
  CoUninitialize();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // After the exit released the module, creating again must load it anew and work.
  ASSERT_EQ(CoCreateInstance(CLSID_ServiceAccount, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IServiceAccount, reinterpret_cast<void**>(&account)),
            S_OK);
  ASSERT_EQ(account->GetVersion(&version), S_OK);
  SysFreeString(version);
  account->Release();
  CoUninitialize();
}

TEST_F(Activation, AServerThatCannotBeLoadedIsAnError) {
  struct Case {
    std::string path;
    HRESULT expected;
  };
  // A missing file and a file that is no library are both not found; an empty path counts as no
  // registration at all.
  const Case cases[] = {
      {"/nonexistent/tovrel.so", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {std::string(TOVREL_SOURCE_DIR) + "/README.md", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      // A library that is no server: it lacks DllGetClassObject.
      {std::string(TOVREL_BINARY_DIR) + "/libtovrel_platform.so",
       HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
      {"", REGDB_E_CLASSNOTREG},
  };
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  for (const Case& c : cases) {
    RegisterServer(c.path);
    // Non-null start, so each failure is seen to write null.
    IClassFactory* factory = reinterpret_cast<IClassFactory*>(1);
    EXPECT_EQ(CoGetClassObject(CLSID_ServiceAccount, CLSCTX_INPROC_SERVER, nullptr,
                               IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              c.expected)
        << c.path;
    EXPECT_EQ(factory, nullptr);
  }
  CoUninitialize();
}
