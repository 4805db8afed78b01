#include "platform/registrar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/debug_capture.h"
#include "support/registry_listing.h"
#include "platform/registry_test_support.h"

namespace {

using tovrel::testing::RegistryListing;
using Lines = std::vector<std::string>;

Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class RegistrarTest : public tovrel::testing::PrivateHives {
 protected:
  static HRESULT Run(const std::u16string& script, bool do_register, bool per_user = false) {
    static const RegistrarReplacement kReplacements[] = {
        {u"MODULE", u"/opt/o'brien/tovrel.so"},
        {u"AppId", u"{B4BDA783-4F83-431C-B018-F3D30367EA50}"},
    };
    return RegistrarRunScript(script.c_str(), do_register ? TRUE : FALSE, per_user ? TRUE : FALSE,
                              kReplacements, 2);
  }

  static Lines Machine() { return RegistryListing(HKEY_LOCAL_MACHINE); }
  static Lines User() { return RegistryListing(HKEY_CURRENT_USER); }
};

struct GoodScript {
  const char* what;
  const char16_t* script;
  Lines registered;    // the machine hive after registration
  Lines unregistered;  // the machine hive after unregistration
};

const GoodScript kGoodScripts[] = {
    {"keys, default values and named values, bare and quoted",
     uR"(HKCR
{
  Larkspan.Thing.1 = s 'Thing Class'
  {
    CLSID = s '{F52B19BD-F687-4D5D-850F-9068E3BB4809}'
  }
  'Two Words' { val 'A Name' = s 'it''s' }
})",
     {R"(Software)", R"(Software\Classes)", R"(Software\Classes\Larkspan.Thing.1)",
      R"(Software\Classes\Larkspan.Thing.1 @ = "Thing Class")",
      R"(Software\Classes\Larkspan.Thing.1\CLSID)",
      R"(Software\Classes\Larkspan.Thing.1\CLSID @ = "{F52B19BD-F687-4D5D-850F-9068E3BB4809}")",
      R"(Software\Classes\Two Words)", R"(Software\Classes\Two Words A Name = "it's")"},
     {R"(Software)", R"(Software\Classes)"}},
    {"a bare GUID key and an empty block",
     uR"(HKCR { NoRemove CLSID { ForceRemove {AD75BFA8-3534-4877-B9F2-E3B5BA5B0D8F} {} } })",
     {R"(Software)", R"(Software\Classes)", R"(Software\Classes\CLSID)",
      R"(Software\Classes\CLSID\{AD75BFA8-3534-4877-B9F2-E3B5BA5B0D8F})"},
     {R"(Software)", R"(Software\Classes)", R"(Software\Classes\CLSID)"}},
    {"replacements inside names and values; a quote in a value changes nothing",
     uR"(HKLM { 'Apps' { %APPID% = s '%module%' { val Share = s '100%%' } } })",
     {R"(Apps)", R"(Apps\{B4BDA783-4F83-431C-B018-F3D30367EA50})",
      R"(Apps\{B4BDA783-4F83-431C-B018-F3D30367EA50} @ = "/opt/o'brien/tovrel.so")",
      R"(Apps\{B4BDA783-4F83-431C-B018-F3D30367EA50} Share = "100%")"},
     {}},
    {"numbers: decimal, hexadecimal, quoted or bare, up to 32 bits",
     uR"(HKEY_LOCAL_MACHINE { Numbers = d '55' { val Hex = d 0x2A val Max = d '4294967295' } })",
     {R"(Numbers)", R"(Numbers @ = dword:37)", R"(Numbers Hex = dword:2a)",
      R"(Numbers Max = dword:ffffffff)"},
     {}},
    {"keywords, roots and types in any case; a quoted keyword is a name",
     uR"(hklm { noremove Kept { 'NoRemove' = S 'a key' } FORCEREMOVE 'val' { VAL x = s y } })",
     {R"(Kept)", R"(Kept\NoRemove)", R"(Kept\NoRemove @ = "a key")", R"(val)", R"(val x = "y")"},
     {R"(Kept)"}},
    {"several trees; a HKCU tree goes to the user's hive, not this one",
     uR"(HKLM { A } HKCU { B } HKLM { C = s 'c' })",
     {R"(A)", R"(C)", R"(C @ = "c")"},
     {}},
};

TEST_F(RegistrarTest, GoodScriptsWriteWhatTheySayAndUnregisterTakesItBack) {
  for (const GoodScript& row : kGoodScripts) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Run(row.script, true), S_OK);
    EXPECT_EQ(Machine(), Sorted(row.registered));
    ASSERT_EQ(Run(row.script, false), S_OK);
    EXPECT_EQ(Machine(), Sorted(row.unregistered));
    EXPECT_EQ(User(), Lines{});
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);
  }
}

TEST_F(RegistrarTest, HkcuTreesGoToTheUsersHive) {
  ASSERT_EQ(Run(u"HKCU { 'Software' { Tovrel = s 'x' } }", true), S_OK);
  EXPECT_EQ(User(), Sorted({R"(Software)", R"(Software\Tovrel)", R"(Software\Tovrel @ = "x")"}));
  ASSERT_EQ(Run(u"HKCU { NoRemove 'Software' { Tovrel = s 'x' } }", false), S_OK);
  EXPECT_EQ(User(), Lines{"Software"});
}

struct BadScript {
  const char16_t* script;
  int line;  // the line the error is reported on
};

const BadScript kBadScripts[] = {
    {u"{ }", 1},                             // no root key
    {u"HKU { }", 1},                         // a root this registry does not have
    {u"'HKCR' { }", 1},                      // a quoted root is no root
    {u"HKCR", 1},                            // a root without its block
    {u"HKCR\n{\n  Key\n", 4},                // a block without its "}"
    {u"HKCR { Key = s 'open }", 1},          // quoted text without its quote
    {u"HKCR {\n val Name }", 2},             // val without "="
    {u"HKCR { val Name = q 'x' }", 1},       // an unknown type
    {u"HKCR { val Name = s }", 1},           // a type without its value
    {u"HKCR { Key = }", 1},                  // "=" without a type
    {u"HKCR { Key = d 'twelve' }", 1},       // d that is no number
    {u"HKCR { Key = d '4294967296' }", 1},   // d beyond 32 bits
    {u"HKCR { Key = d 0x }", 1},             // hexadecimal without digits
    {u"HKCR { Delete Key { } }", 1},         // Delete with a block
    {u"HKCR { Delete Key = s 'x' }", 1},     // Delete with a value
    {u"HKCR { val Name = s 'x' { } }", 1},   // a val with a block
    {u"HKCR {\n\n Key = s '%NOPE%' }", 3},   // an unknown replacement
    {u"HKCR { Key = s '50% off' }", 1},      // a "%" without its pair
    {u"HKCR { 'Software\\Classes' }", 1},    // a key name with a path
    {u"HKCR { '' = s 'x' }", 1},             // an empty key name
    {u"HKCR { = s 'x' }", 1},                // no key name
    {u"HKCR { Good } HKLM { Bad = }\n", 1},  // a bad tree after a good one
    {u"HKCR { Good }\nwhatever", 2},         // text after the last tree
    {u"HKCR { ForceRemove }", 1},            // a modifier without its key
};

TEST_F(RegistrarTest, SyntaxErrorsWriteNothingAndSayWhere) {
  for (const BadScript& row : kBadScripts) {
    SCOPED_TRACE(tovrel::testing::ListingUtf8(row.script));
    for (bool do_register : {true, false}) {
      DebugOutputCapture debug;
      EXPECT_EQ(Run(row.script, do_register), DISP_E_EXCEPTION);
      EXPECT_NE(debug.Text().find("line " + std::to_string(row.line) + ":"), std::string::npos)
          << debug.Text();
      EXPECT_EQ(Machine(), Lines{});
      EXPECT_EQ(User(), Lines{});
    }
  }
}

TEST_F(RegistrarTest, NestingBeyondTheRegistryIsAnErrorNotACrash) {
  std::u16string script = u"HKLM { ";
  for (int i = 0; i < 600; ++i) script += u"K { ";
  for (int i = 0; i < 600; ++i) script += u"} ";
  script += u"}";
  EXPECT_EQ(Run(script, true), DISP_E_EXCEPTION);
  EXPECT_EQ(Machine(), Lines{});
}

TEST_F(RegistrarTest, ArgumentsAreChecked) {
  EXPECT_EQ(RegistrarRunScript(nullptr, TRUE, FALSE, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(RegistrarRunScript(u"HKLM { }", TRUE, FALSE, nullptr, 1), E_INVALIDARG);
  EXPECT_EQ(RegistrarRunResource(nullptr, 101, TRUE, FALSE, nullptr, 1), E_INVALIDARG);
}

// A class registration as COM servers write it, with keys that belong to others around it.
const char16_t kClassScript[] =
    uR"(HKCR
{
  Thing.1 = s 'Thing Class'
  {
    CLSID = s '{1}'
  }
  NoRemove CLSID
  {
    ForceRemove {1} = s 'Thing Class'
    {
      ForceRemove Programmable
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Apartment'
      }
    }
  }
})";

TEST_F(RegistrarTest, UnregistrationRemovesWhatItWroteAndNothingElse) {
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, uR"(Software\Classes\CLSID\{other})", nullptr, REG_SZ,
                tovrel::testing::WideBytes(u"Other Class")),
            ERROR_SUCCESS);
  ASSERT_EQ(Run(kClassScript, true), S_OK);
  // Others add to keys of ours: a subkey and a value of the ProgID, and inside the class key.
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, uR"(Software\Classes\Thing.1\Shell)", nullptr, REG_SZ,
                tovrel::testing::WideBytes(u"theirs")),
            ERROR_SUCCESS);
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, uR"(Software\Classes\Thing.1\CLSID)", u"Extra", REG_SZ,
                tovrel::testing::WideBytes(u"theirs")),
            ERROR_SUCCESS);
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, uR"(Software\Classes\CLSID\{1}\Theirs)", nullptr, REG_SZ,
                tovrel::testing::WideBytes(u"theirs")),
            ERROR_SUCCESS);

  ASSERT_EQ(Run(kClassScript, false), S_OK);
  // The ForceRemove class key went whole; the plain keys stay only for what others put there,
  // without the values of ours; the NoRemove CLSID and the foreign class under it stay.
  EXPECT_EQ(Machine(), Sorted({
                           R"(Software)",
                           R"(Software\Classes)",
                           R"(Software\Classes\CLSID)",
                           R"(Software\Classes\CLSID\{other})",
                           R"(Software\Classes\CLSID\{other} @ = "Other Class")",
                           R"(Software\Classes\Thing.1)",
                           R"(Software\Classes\Thing.1\CLSID)",
                           R"(Software\Classes\Thing.1\CLSID Extra = "theirs")",
                           R"(Software\Classes\Thing.1\Shell)",
                           R"(Software\Classes\Thing.1\Shell @ = "theirs")",
                       }));

  // Unregistering what is not there is no error.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(Run(kClassScript, false), S_OK);
  EXPECT_EQ(Machine(), Lines{});
}

TEST_F(RegistrarTest, ForceRemoveRewritesTheKeyAndDeleteRemovesOne) {
  ASSERT_EQ(Run(kClassScript, true), S_OK);
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, uR"(Software\Classes\CLSID\{1}\Stale)", nullptr, REG_SZ,
                tovrel::testing::WideBytes(u"old")),
            ERROR_SUCCESS);
  ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, uR"(Software\Classes\Thing.1\Kept)", nullptr, REG_SZ,
                tovrel::testing::WideBytes(u"old")),
            ERROR_SUCCESS);
  ASSERT_EQ(Run(kClassScript, true), S_OK);
  Lines machine = Machine();
  EXPECT_EQ(std::count(machine.begin(), machine.end(), R"(Software\Classes\CLSID\{1}\Stale)"), 0);
  EXPECT_EQ(std::count(machine.begin(), machine.end(), R"(Software\Classes\Thing.1\Kept)"), 1);
  EXPECT_EQ(
      std::count(machine.begin(), machine.end(), R"(Software\Classes\CLSID\{1}\Programmable)"), 1);

  // Delete removes a key with its subkeys at registration, and does nothing at unregistration.
  ASSERT_EQ(Run(u"HKCR { Delete Thing.1 }", false), S_OK);
  EXPECT_EQ(Machine(), machine);
  ASSERT_EQ(Run(u"HKCR { Delete Thing.1 Delete Missing }", true), S_OK);
  machine = Machine();
  EXPECT_EQ(std::count(machine.begin(), machine.end(), R"(Software\Classes\Thing.1)"), 0);
}

TEST_F(RegistrarTest, PerUserRunsUseTheUsersClassesAndLeaveTheMachineAlone) {
  ASSERT_EQ(Run(kClassScript, true), S_OK);
  Lines machine = Machine();
  ASSERT_EQ(Run(kClassScript, true, true), S_OK);
  EXPECT_EQ(Machine(), machine);
  Lines expected;
  for (const std::string& line : machine) expected.push_back(line);
  EXPECT_EQ(User(), expected);  // the same tree, under the user's Software\Classes

  ASSERT_EQ(Run(kClassScript, false, true), S_OK);
  EXPECT_EQ(User(), Sorted({R"(Software)", R"(Software\Classes)", R"(Software\Classes\CLSID)"}));
  EXPECT_EQ(Machine(), machine);

  // An empty HKCR block touches neither hive, per user or not.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(Run(u"HKCR\r\n{\r\n}\r\n", true, true), S_OK);
  ASSERT_EQ(Run(u"HKCR\r\n{\r\n}\r\n", false, true), S_OK);
  EXPECT_EQ(User(), Lines{});
}

TEST_F(RegistrarTest, AWriteThatFailsEndsTheRunWithItsError) {
  // A hive with a line that cannot be read is never rewritten: every write to it fails.
  tovrel::testing::WriteFileText(machine_,
                                 "Windows Registry Editor Version 5.00\r\n\r\nnot a line\r\n");
  std::string before = tovrel::testing::ReadFileText(machine_);
  {
    DebugOutputCapture quiet;
    EXPECT_EQ(Run(kClassScript, true), HRESULT_FROM_WIN32(ERROR_BADDB));
  }
  EXPECT_EQ(tovrel::testing::ReadFileText(machine_), before);
}

}  // namespace
