// The type library's text: the component's own library as the build compiles it, what the
// parser accepts, and each way a text can be wrong.
#include "com/type_library_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using tovrel::platform::com::FormatTypeLibraryText;
using tovrel::platform::com::ParseTypeLibraryText;
using tovrel::platform::com::TypeLibrary;
using tovrel::platform::com::TypeLibraryTextError;

// Binary mode keeps CR LF as written, so byte comparisons against the formatter are exact; a file
// that does not open yields an empty string, which the parser refuses as empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr char kHeader[] =
    "typelib 1\n"
    "library Lib {11111111-2222-3333-4444-555555555555} 1.0 0\n";
constexpr char kInterface[] = "interface IThing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE} dual\n";

}  // namespace

TEST(TypeLibraryText, TheComponentsLibraryDescribesIServiceAccount) {
  // The source text as written in the tree, not the built file, which is compared further down.
  std::string source = ReadText(std::string(TOVREL_SOURCE_DIR) + "/src/component/tovrel_typelib.txt");
  TypeLibrary library;
  TypeLibraryTextError error;
  // On failure the message names the line and the reason.
  ASSERT_TRUE(ParseTypeLibraryText(source, &library, &error)) << error.line << ": " << error.reason;
  EXPECT_EQ(library.name, "Larkspan");
  EXPECT_EQ(library.major, 1);
  EXPECT_EQ(library.minor, 0);
  EXPECT_EQ(library.lcid, 0u);
  ASSERT_EQ(library.interfaces.size(), 1u);
  const auto& type = library.interfaces[0];
  EXPECT_EQ(type.name, "IServiceAccount");
  // The interface's flags are the OR of four TYPEFLAG bits.
  EXPECT_EQ(type.flags, TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION |
                            TYPEFLAG_FDISPATCHABLE);
  struct Expected {
    DISPID id;
    const char* name;
    size_t inputs;
  };
  // DISPIDs run from 1 to 4 in file order; inputs is what InputCount reports, and each method also
  // has a retval.
  const Expected methods[] = {{1, "GetVersion", 0},
                              {2, "GetAccessToken", 5},
                              {3, "GetAccessTokenWithJson", 3},
                              {4, "GetJwt", 4}};
  ASSERT_EQ(type.methods.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(type.methods[i].id, methods[i].id);
    EXPECT_EQ(type.methods[i].name, methods[i].name);
    EXPECT_EQ(type.methods[i].InputCount(), methods[i].inputs) << methods[i].name;
    EXPECT_TRUE(type.methods[i].HasRetval()) << methods[i].name;
  }
  // GetJwt's fourth parameter is target_url.
  EXPECT_EQ(type.methods[3].parameters[3].name, "target_url");
  ASSERT_EQ(library.classes.size(), 1u);
  EXPECT_EQ(library.classes[0].name, "ServiceAccount");
  // The class is creatable and carries no other flag.
  EXPECT_EQ(library.classes[0].flags, TYPEFLAG_FCANCREATE);

  // The build writes the canonical form, which reads back as the same library.
  std::string built = ReadText(TOVREL_TYPELIB_FILE);
  // Byte-for-byte equality: the file the build wrote and the formatter's output for the parsed
  // source must agree.
  EXPECT_EQ(built, FormatTypeLibraryText(library));
  TypeLibrary again;
  ASSERT_TRUE(ParseTypeLibraryText(built, &again, &error)) << error.reason;
  // Parsing and formatting again gives the same text, so the canonical form is a fixed point.
  EXPECT_EQ(FormatTypeLibraryText(again), built);
}

TEST(TypeLibraryText, AcceptsCommentsBlankLinesTabsAndCrLf) {
  // Covers what the parser tolerates: a comment before the header, CR LF endings, a blank line, a
  // tab and runs of spaces as separators, an indented comment, a lowercase GUID, flags in either
  // order, and a last line with no newline.
  std::string text =
      "# a comment before the header\r\n"
      "typelib 1\r\n"
      "\r\n"
      "library\tLib {11111111-2222-3333-4444-555555555555}   2.3 1033 hidden control\r\n"
      "   # indented comment\r\n"
      "interface IThing {aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee} oleautomation hidden\r\n"
      "method 7 Echo\r\n"
      "in text BSTR\r\n"
      "method 8 Nothing\r\n"
      "coclass Thing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEF} IThing noncreatable";
  TypeLibrary library;
  TypeLibraryTextError error;
  ASSERT_TRUE(ParseTypeLibraryText(text, &library, &error)) << error.line << ": " << error.reason;
  // 2.3 splits at the dot into major 2 and minor 3, and 1033 becomes the locale number.
  EXPECT_EQ(library.major, 2);
  EXPECT_EQ(library.minor, 3);
  EXPECT_EQ(library.lcid, 1033u);
  EXPECT_EQ(library.flags, LIBFLAG_FHIDDEN | LIBFLAG_FCONTROL);
  EXPECT_EQ(library.interfaces[0].flags, TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FHIDDEN);
  // Lowercase hex reads the same as uppercase, so Data1 is 0xAAAAAAAA.
  EXPECT_EQ(library.interfaces[0].iid.Data1, 0xAAAAAAAAu);
  // Echo has an in parameter but no retval line, so HasRetval is false.
  EXPECT_FALSE(library.interfaces[0].methods[0].HasRetval());
  EXPECT_EQ(library.interfaces[0].methods[1].parameters.size(), 0u);
  // noncreatable leaves the class with no flags, whereas ServiceAccount above has
  // TYPEFLAG_FCANCREATE.
  EXPECT_EQ(library.classes[0].flags, 0);
  // Canonical form: LF endings with a final newline, comments and blank lines dropped, single
  // spaces, GUIDs in upper case, and library flags in a fixed order, with control before hidden
  // even though the input had them the other way round.
  EXPECT_EQ(FormatTypeLibraryText(library),
            "typelib 1\n"
            "library Lib {11111111-2222-3333-4444-555555555555} 2.3 1033 control hidden\n"
            "interface IThing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE} oleautomation hidden\n"
            "method 7 Echo\n"
            "in text BSTR\n"
            "method 8 Nothing\n"
            "coclass Thing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEF} IThing noncreatable\n");
}

TEST(TypeLibraryText, RefusesEachKindOfBadText) {
  const std::string head = std::string(kHeader) + kInterface + "method 1 Run\n";
  // line is where the error is reported, 0 when it belongs to no line; reason only has to appear
  // somewhere within the message.
  struct Case {
    const char* what;
    std::string text;
    size_t line;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", 0, "empty text"},
      {"only comments", "# nothing\n\n", 0, "empty text"},
      {"other format version", "typelib 2\n", 1, "the first line must be"},
      {"header with more", "typelib 1 x\n", 1, "the first line must be"},
      {"no library", "typelib 1\n", 0, "no library line"},
      {"interface first", std::string("typelib 1\n") + kInterface, 2, "before the library line"},
      {"second library",
       std::string(kHeader) + "library Two {11111111-2222-3333-4444-555555555556} 1.0 0\n", 3,
       "a second library line"},
      {"library too short", "typelib 1\nlibrary Lib {11111111-2222-3333-4444-555555555555} 1.0\n",
       2, "library needs"},
      {"library name", "typelib 1\nlibrary 9Lib {11111111-2222-3333-4444-555555555555} 1.0 0\n", 2,
       "bad library name"},
      {"guid without braces", "typelib 1\nlibrary Lib 11111111-2222-3333-4444-555555555555 1.0 0\n",
       2, "bad library GUID"},
      {"guid with a non-hex digit",
       "typelib 1\nlibrary Lib {1111111G-2222-3333-4444-555555555555} 1.0 0\n", 2,
       "bad library GUID"},
      {"guid with a dash moved",
       "typelib 1\nlibrary Lib {11111111-2222-3333-44445-55555555555} 1.0 0\n", 2,
       "bad library GUID"},
      {"version without minor",
       "typelib 1\nlibrary Lib {11111111-2222-3333-4444-555555555555} 1 0\n", 2, "bad version"},
      {"version too large",
       "typelib 1\nlibrary Lib {11111111-2222-3333-4444-555555555555} 65536.0 0\n", 2,
       "bad version"},
      {"negative locale", "typelib 1\nlibrary Lib {11111111-2222-3333-4444-555555555555} 1.0 -1\n",
       2, "bad locale"},
      {"library flag",
       "typelib 1\nlibrary Lib {11111111-2222-3333-4444-555555555555} 1.0 0 shiny\n", 2,
       "unknown flag \"shiny\""},
      {"unknown line", std::string(kHeader) + "enum Colour\n", 3, "unknown line \"enum\""},
      {"interface without guid", std::string(kHeader) + "interface IThing\n", 3, "interface needs"},
      {"interface name",
       std::string(kHeader) + "interface I-Thing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\n", 3,
       "bad interface name"},
      {"interface flag",
       std::string(kHeader) + "interface IThing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE} local\n", 3,
       "unknown flag \"local\""},
      {"method outside interface", std::string(kHeader) + "method 1 Run\n", 3,
       "method outside an interface"},
      {"method without name", std::string(kHeader) + kInterface + "method 1\n", 4, "method needs"},
      {"dispid zero", std::string(kHeader) + kInterface + "method 0 Run\n", 4, "bad DISPID"},
      {"dispid not a number", std::string(kHeader) + kInterface + "method one Run\n", 4,
       "bad DISPID"},
      {"dispid used twice", head + "method 1 Walk\n", 5, "DISPID used twice"},
      {"method name twice, other case", head + "method 2 RUN\n", 5, "method name used twice"},
      {"parameter outside method", std::string(kHeader) + kInterface + "in text BSTR\n", 4,
       "parameter outside a method"},
      {"unsupported type", head + "in count LONG\n", 5, "unsupported type \"LONG\""},
      {"parameter without type", head + "in text\n", 5, "parameter needs"},
      {"input after retval", head + "retval out BSTR\nin text BSTR\n", 6,
       "parameter after the retval parameter"},
      {"second retval", head + "retval out BSTR\nretval more BSTR\n", 6,
       "parameter after the retval parameter"},
      {"parameter name twice", head + "in text BSTR\nin Text BSTR\n", 6,
       "parameter name used twice"},
      {"nine parameters",
       head + "in a BSTR\nin b BSTR\nin c BSTR\nin d BSTR\nin e BSTR\nin f BSTR\nin g BSTR\n"
              "in h BSTR\nin i BSTR\n",
       13, "too many parameters"},
      {"class of unknown interface",
       std::string(kHeader) + "coclass Thing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEF} IThing\n", 3,
       "class of an unknown interface"},
      {"class flag",
       head + "coclass Thing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEF} IThing licensed\n", 5,
       "unknown flag \"licensed\""},
      {"method after class",
       head + "coclass Thing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEF} IThing\nmethod 2 Walk\n", 6,
       "method outside an interface"},
      {"type guid twice", head + "coclass Thing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE} IThing\n", 5,
       "type GUID used twice"},
      {"type name twice", head + "interface ithing {AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEF}\n", 5,
       "type name used twice"},
  };
  for (const Case& c : cases) {
    TypeLibrary library;
    // A name set before the call detects any write to the output on failure.
    library.name = "untouched";
    TypeLibraryTextError error;
    EXPECT_FALSE(ParseTypeLibraryText(c.text, &library, &error)) << c.what;
    EXPECT_EQ(error.line, c.line) << c.what;
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << c.what << ": " << error.reason;
    EXPECT_EQ(library.name, "untouched") << c.what;
  }
}
