// The registry: hive files in .reg text, values of every type, names without regard to case,
// error codes, and writers in several processes.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry_test_support.h"
#include "support/debug_capture.h"
#include "support/wide_text.h"

namespace tovrel::testing {
namespace {

using Bytes = std::vector<BYTE>;

class RegistryTest : public PrivateHives {};

using test_support::Narrow;

// ---- The text form ----------------------------------------------------------------------

// A file as an administrator might write it: comments, CRLF and LF line ends, blank lines,
// upper-case hex digits, a continued hex list, a repeated section, the short root name.
constexpr char kHandWritten[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; settings of the trace log\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessel\\Tracing]\r\n"
    "\"Enabled\"=dword:00000001\r\n"
    "\"Level\"=dword:0000001F\n"
    "@=\"default text\"\n"
    "\"Quoted\"=\"a \\\"b\\\" c:\\\\dir\\\\\"\n"
    "\"Blob\"=hex:00,01,FE,\\\n"
    "  ff\n"
    "\"Expand\"=hex(2):25,00,58,00,25,00,00,00\n"
    "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
    "\"Big\"=hex(b):08,07,06,05,04,03,02,01\n"
    "\"Nothing\"=hex(0):\n"
    "\"Unicode \xC3\xA9t\xC3\xA9\"=\"\xE2\x82\xAC \xF0\x9F\x98\x80\"\n"
    "\n"
    "[HKLM\\Software\\Corvane\\Empty]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessel\\Tracing]\n"
    "\"Enabled\"=dword:00000000\n";

TEST_F(RegistryTest, HandWrittenHiveReadsAsWritten) {
  WriteFileText(machine_, kHandWritten);
  struct Row {
    const char16_t* name;
    DWORD type;
    Bytes data;
  };
  const Row rows[] = {
      {u"Enabled", REG_DWORD, {0, 0, 0, 0}},  // the later section wins
      {u"Level", REG_DWORD, {0x1F, 0, 0, 0}},
      {nullptr, REG_SZ, WideBytes(u"default text")},
      {u"", REG_SZ, WideBytes(u"default text")},
      {u"Quoted", REG_SZ, WideBytes(u"a \"b\" c:\\dir\\")},
      {u"Blob", REG_BINARY, {0x00, 0x01, 0xFE, 0xFF}},
      {u"Expand", REG_EXPAND_SZ, WideBytes(u"%X%")},
      {u"Multi", REG_MULTI_SZ, WideBytes(std::u16string(u"a\0bc\0", 5))},
      {u"Big", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
      {u"Nothing", REG_NONE, {}},
      {u"Unicode \u00e9t\u00e9", REG_SZ, WideBytes(u"\u20ac \U0001F600")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name == nullptr ? std::string("(null)") : Narrow(row.name));
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(
        Query(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Tessel\\Tracing", row.name, &type, &data),
        ERROR_SUCCESS);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(data, row.data);
  }
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Empty", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryTest, UserHiveReadsFromUserFile) {
  WriteFileText(user_,
                "Windows Registry Editor Version 5.00\n\n"
                "[HKEY_CURRENT_USER\\Software\\Corvane\\Tessel]\n"
                "\"LogFolder\"=\"/var/log/tessel\"\n");
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(Query(HKEY_CURRENT_USER, u"Software\\Corvane\\Tessel", u"LogFolder", &type, &data),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, WideBytes(u"/var/log/tessel"));
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Tessel", u"LogFolder", &type, &data),
            ERROR_FILE_NOT_FOUND);
}

// Every type written through the API comes back byte for byte from a fresh parse of the file,
// and the file uses the plain notations where they apply.
TEST_F(RegistryTest, EveryValueTypeSurvivesTheFile) {
  Bytes long_binary;
  for (int i = 0; i < 100; ++i) long_binary.push_back(static_cast<BYTE>(i * 7));
  struct Row {
    const char16_t* name;
    DWORD type;
    Bytes data;
    const char* line;  // expected in the file, or null
  };
  const Row rows[] = {
      {u"", REG_SZ, WideBytes(u"default"), "@=\"default\"\n"},
      {u"Path", REG_SZ, WideBytes(u"C:\\Program Files\\\"x\""),
       "\"Path\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\n"},
      {u"Empty", REG_SZ, WideBytes(u""), "\"Empty\"=\"\"\n"},
      {u"Unterminated", REG_SZ, WideBytes(u"abc", false),
       "\"Unterminated\"=hex(1):61,00,62,00,63,00\n"},
      {u"Two lines", REG_SZ, WideBytes(u"a\nb"), "\"Two lines\"=hex(1):61,00,0a,00,62,00,00,00\n"},
      {u"Lone surrogate", REG_SZ, WideBytes(u"\xD800x"), nullptr},
      {u"Accents \u00e0", REG_SZ, WideBytes(u"\u00e9\u20ac"),
       "\"Accents \xC3\xA0\"=\"\xC3\xA9\xE2\x82\xAC\"\n"},
      {u"Count", REG_DWORD, {0x2A, 0, 0, 0}, "\"Count\"=dword:0000002a\n"},
      {u"Short dword", REG_DWORD, {1, 2, 3}, "\"Short dword\"=hex(4):01,02,03\n"},
      {u"Expand", REG_EXPAND_SZ, WideBytes(u"%HOME%\\x"), nullptr},
      {u"Multi", REG_MULTI_SZ, WideBytes(std::u16string(u"one\0two\0", 8)), nullptr},
      {u"Quad",
       REG_QWORD,
       {1, 2, 3, 4, 5, 6, 7, 0x80},
       "\"Quad\"=hex(b):01,02,03,04,05,06,07,80\n"},
      {u"Blob", REG_BINARY, long_binary, nullptr},
      {u"Empty blob", REG_BINARY, {}, "\"Empty blob\"=hex:\n"},
      {u"None", REG_NONE, {9}, "\"None\"=hex(0):09\n"},
      {u"Big endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, "\"Big endian\"=hex(5):00,00,00,01\n"},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"Software\\Round\\Trip", row.name, row.type, row.data),
              ERROR_SUCCESS);
  }

  std::string text = ReadFileText(machine_);
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n[HKEY_LOCAL_MACHINE\\Software\\Round\\Trip]\n"), std::string::npos);
  for (const Row& row : rows) {
    if (row.line != nullptr) {
      EXPECT_NE(text.find(row.line), std::string::npos) << row.line;
    }
  }
  // Long hex lists are wrapped with a continuation backslash, within 80 columns.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_NE(text.find(",\\\n  "), std::string::npos);

  // A fresh parse: the same text under another name, so nothing cached can answer.
  std::string copy = folder_ + "/copy.reg";
  WriteFileText(copy, text);
  UseHives(copy, user_);
  for (const Row& row : rows) {
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"SOFTWARE\\round\\TRIP", row.name, &type, &data),
              ERROR_SUCCESS);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(data, row.data);
  }
  // Values enumerate in the order they were first written.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Round\\Trip", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  for (DWORD i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    WCHAR name[64];
    DWORD name_size = 64;
    DWORD type = 0;
    ASSERT_EQ(RegEnumValueW(key, i, name, &name_size, nullptr, &type, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, name_size), std::u16string(rows[i].name));
    EXPECT_EQ(type, rows[i].type);
  }
  WCHAR name[64];
  DWORD name_size = 64;
  EXPECT_EQ(RegEnumValueW(key, 16, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

// A line that cannot be read is skipped and said on the debugger output; the rest of the file
// stays in force, and the file is never rewritten, so nothing of what was written is lost.
TEST_F(RegistryTest, UnreadableLineIsSkippedAndTheFileIsNeverRewritten) {
  constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n";
  const std::string good = "[HKEY_LOCAL_MACHINE\\Good]\n\"V\"=dword:00000007\n";
  const std::string start = kHeader + good;  // lines 1 to 3
  struct Row {
    std::string text;
    size_t bad_line;  // 0: a fault of the file as a whole
  };
  const Row rows[] = {
      {"Windows Registry Editor Version 4.00\n" + good, 1},  // unknown header
      {good, 0},                                             // no header: the rest is read
      {kHeader + std::string("\"A\"=dword:1\n") + good, 2},  // value outside a key
      {kHeader + std::string("[HKEY_CURRENT_USER\\Software]\n\"W\"=dword:1\n") + good, 2},
      {kHeader + std::string("[-HKEY_LOCAL_MACHINE\\Software]\n") + good, 2},
      {kHeader + std::string("[HKEY_LOCAL_MACHINE\\Software\n") + good, 2},
      {kHeader + std::string("[HKEY_LOCAL_MACHINE\\\\Software]\n") + good, 2},
      {kHeader + std::string("[HKEY_LOCAL_MACHINE\\Bad\x01]\n\"W\"=dword:1\n") + good, 2},
      {kHeader + std::string("[HKEY_LOCAL_MACHINE\\\xC3\x28]\n") + good, 2},
      {start + "\"A\"=\"open\n", 4},
      {start + "\"A\"=\"c:\\dir\"\n", 4},
      {start + "\"A\"=dword:123456789\n", 4},
      {start + "\"A\"=dword:\n", 4},
      {start + "\"A\"=hex:1g\n", 4},
      {start + "\"A\"=hex:01,,02\n", 4},
      {start + "\"A\"=hex(2x):01\n", 4},
      {start + "\"A\"=hex:01,\\\n", 4},  // continued past the end
      {start + "\"A\"=-\n", 4},
      {start + "\"A\"=\"x\" trailing\n", 4},
      {start + "A=\"x\"\n", 4},
      {start + "\"A\"\n", 4},
      {start + "\"\xC3\x28\"=\"x\"\n", 4},
      {start + "garbage\n", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    WriteFileText(machine_, row.text);
    struct stat before;
    ASSERT_EQ(stat(machine_.c_str(), &before), 0);
    DebugOutputCapture debug;

    // The rest is in force; nothing of the skipped line, or of a key it named, is.
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"Good", u"V", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"Good", u"A", &type, &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"Good", u"W", &type, &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, nullptr, u"W", &type, &data), ERROR_FILE_NOT_FOUND);
    std::string said = row.bad_line != 0
                           ? " line " + std::to_string(row.bad_line) + " skipped: "
                           : ": the header \"Windows Registry Editor Version 5.00\" is missing";
    EXPECT_NE(debug.Text().find(machine_ + said), std::string::npos) << debug.Text();

    // Writes are refused, whatever they touch.
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_BADDB);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, nullptr, u"A", 1), ERROR_BADDB);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Good", u"V", 8), ERROR_BADDB);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Good"), ERROR_BADDB);
    // Left exactly as it was: same bytes, same file.
    EXPECT_EQ(ReadFileText(machine_), row.text);
    struct stat after;
    ASSERT_EQ(stat(machine_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The other hive is not affected.
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"Software\\Fine", u"A", 1), ERROR_SUCCESS);
  }
}

// A typo beside a switch must not turn the switch back to its default; the line and the reason
// are said once for the version of the file, not on every read.
TEST_F(RegistryTest, TypoBesideASettingKeepsTheSettingAndIsSaidOnce) {
  WriteFileText(machine_,
                "Windows Registry Editor Version 5.00\n\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessel\\Tracing]\n"
                "\"Enabled\"=dword:00000000\n"
                "\"Level\"=dword:0000001G\n");
  DebugOutputCapture debug;
  for (int i = 0; i < 3; ++i) {
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(
        Query(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Tessel\\Tracing", u"Enabled", &type, &data),
        ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(
        Query(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Tessel\\Tracing", u"Level", &type, &data),
        ERROR_FILE_NOT_FOUND);
  }
  std::string said = debug.Text();
  std::string line = machine_ + " line 5 skipped: a dword that is not 1 to 8 hex digits\n";
  ASSERT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
  EXPECT_NE(said.find(machine_ + " is not rewritten"), std::string::npos) << said;
  // Nothing of the line's text is repeated, only where it is and why.
  EXPECT_EQ(said.find("0000001G"), std::string::npos) << said;

  // A command can show the same words to its user, once, whole or cut to its buffer.
  std::string faults(RegistryReadFaults(nullptr, 0), '\0');
  ASSERT_EQ(RegistryReadFaults(faults.data(), faults.size() + 1), faults.size());
  ASSERT_NE(faults.find(line), std::string::npos) << faults;
  EXPECT_EQ(faults.find(line, faults.find(line) + 1), std::string::npos) << faults;
  EXPECT_EQ(faults.find("0000001G"), std::string::npos) << faults;
  char cut[8];
  EXPECT_EQ(RegistryReadFaults(cut, sizeof(cut)), faults.size());
  EXPECT_EQ(std::string(cut), faults.substr(0, sizeof(cut) - 1));
}

TEST_F(RegistryTest, BlankOrMissingFileIsAnEmptyHive) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  WriteFileText(machine_, "\n  \n");
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  // A hive in a folder that does not exist yet is created with it on the first write.
  UseHives(folder_ + "/deeper/still/machine.reg", user_);
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Software", u"A", 7), ERROR_SUCCESS);
  EXPECT_NE(ReadFileText(folder_ + "/deeper/still/machine.reg").find("\"A\"=dword:00000007"),
            std::string::npos);
}

// The UTF-16LE form the platform's own editor exports is read as well.
TEST_F(RegistryTest, Utf16FileIsRead) {
  std::u16string text =
      u"\uFEFFWindows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\Software\\Wide]\r\n\"Name\"=\"\u00e9\"\r\n";
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  WriteFileText(machine_, bytes);
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Wide", u"Name", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, WideBytes(u"\u00e9"));
}

// ---- Files shaped by someone else ------------------------------------------------------

// The UTF-16LE form of UTF-8 text, with its byte-order mark.
std::string Utf16File(std::string_view utf8) {
  std::string bytes = "\xFF\xFE";
  for (size_t i = 0; i < utf8.size(); ++i) {
    // The fixtures are ASCII but for one two-byte letter.
    char16_t c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xE0) == 0xC0) c = static_cast<char16_t>(((c & 0x1F) << 6) | (utf8[++i] & 0x3F));
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// A hive is text its owner can shape at will: a section line 200,000 keys deep (the tree was
// freed, copied and written recursively and overflowed the stack), names and depths beyond what
// the platform allows. Such a line is skipped; the limits themselves are kept by the API too.
TEST_F(RegistryTest, KeysTooDeepOrTooLongAreRefusedLineByLine) {
  auto path_of = [](size_t depth, size_t name_length) {
    std::string path;
    for (size_t i = 0; i < depth; ++i) path += "\\" + std::string(name_length, 'k');
    return path;
  };
  struct Row {
    size_t depth;
    size_t name_length;
    const char* reason;  // null: accepted
  };
  const Row rows[] = {
      {200000, 1, "a key path deeper than 512 levels"},
      {513, 1, "a key path deeper than 512 levels"},
      {512, 1, nullptr},
      {1, 256, "a key name longer than 255 characters"},
      {2, 255, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.depth) + " keys of " + std::to_string(row.name_length));
    std::string deep = path_of(row.depth, row.name_length);
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER" + deep +
                       "]\n\"Deep\"=dword:00000001\n\n[HKEY_CURRENT_USER\\Good]\n"
                       "\"V\"=dword:00000007\n";
    WriteFileText(user_, text);
    DebugOutputCapture debug;
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Query(HKEY_CURRENT_USER, u"Good", u"V", &type, &data), ERROR_SUCCESS);
    std::u16string sub_key(deep.begin() + 1, deep.end());
    if (row.reason != nullptr) {
      EXPECT_NE(debug.Text().find(user_ + " line 3 skipped: " + row.reason), std::string::npos)
          << debug.Text();
      // Nothing of the line was added, not even the keys above the one refused.
      HKEY key = nullptr;
      EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, sub_key.substr(0, row.name_length).c_str(), 0,
                              KEY_READ, &key),
                ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"Good", u"V", 8), ERROR_BADDB);
      EXPECT_EQ(ReadFileText(user_), text);
      continue;
    }
    EXPECT_EQ(debug.Text(), "");
    ASSERT_EQ(Query(HKEY_CURRENT_USER, sub_key.c_str(), u"Deep", &type, &data), ERROR_SUCCESS);
    // Copied, written and read back.
    ASSERT_EQ(SetDword(HKEY_CURRENT_USER, u"Good", u"V", 8), ERROR_SUCCESS);
    std::string copy = folder_ + "/copy.reg";
    WriteFileText(copy, ReadFileText(user_));
    UseHives(machine_, copy);
    ASSERT_EQ(Query(HKEY_CURRENT_USER, sub_key.c_str(), u"Deep", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{1, 0, 0, 0}));
    UseHives(machine_, folder_ + "/user.reg");
  }

  // The API keeps the same limits, so it never writes a file that would not read back.
  std::u16string at_limit;
  for (int i = 0; i < 512; ++i) at_limit += i == 0 ? u"k" : u"\\k";
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (at_limit + u"\\k").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key, nullptr);
  // Below HKEY_CLASSES_ROOT the depth counts from the hive's root (Software\Classes\...).
  std::u16string classes_limit = at_limit.substr(0, (512 - 2) * 2 - 1);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (classes_limit + u"\\k").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, classes_limit.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, at_limit.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  HKEY deeper = nullptr;
  EXPECT_EQ(RegCreateKeyExW(key, u"k", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deeper, nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, at_limit.c_str(), u"Deep", 2), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"k"), ERROR_SUCCESS);
}

// 100,000 values in one key (2.4 MB) took about 50 s to read, as every value was looked up
// among those before it. They are read in order, with a later line of the same name (in any
// case) replacing an earlier one in its place.
TEST_F(RegistryTest, HundredThousandValuesInOneKeyAreRead) {
  constexpr int kValues = 100000;
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Many]\n";
  char line[64];
  for (int i = 0; i < kValues; ++i) {
    snprintf(line, sizeof(line), "\"Value%06d\"=dword:%08x\n", i, i);
    text += line;
  }
  text += "[HKEY_CURRENT_USER\\Many]\n\"VALUE000002\"=dword:ffffffff\n\"Last\"=\"end\"\n";
  WriteFileText(user_, text);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Many", 0, KEY_READ, &key), ERROR_SUCCESS);
  struct Row {
    DWORD index;
    std::u16string name;
    Bytes data;
  };
  const Row rows[] = {
      {0, u"Value000000", {0, 0, 0, 0}},
      {2, u"Value000002", {0xFF, 0xFF, 0xFF, 0xFF}},
      {kValues - 1, u"Value099999", {0x9F, 0x86, 0x01, 0}},
      {kValues, u"Last", WideBytes(u"end")},
  };
  for (const Row& row : rows) {
    WCHAR name[32];
    DWORD name_size = 32;
    BYTE data[16];
    DWORD size = sizeof(data);
    ASSERT_EQ(RegEnumValueW(key, row.index, name, &name_size, nullptr, nullptr, data, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, name_size), row.name);
    EXPECT_EQ(Bytes(data, data + size), row.data);
  }
  WCHAR name[32];
  DWORD name_size = 32;
  EXPECT_EQ(RegEnumValueW(key, kValues + 1, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  DWORD value = 0;
  DWORD size = sizeof(value);
  ASSERT_EQ(RegQueryValueExW(key, u"value054321", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 54321u);
  RegCloseKey(key);
  // Removing one keeps the others found by name and in order.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Many", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, u"Value000001"), ERROR_SUCCESS);
  size = sizeof(value);
  ASSERT_EQ(RegQueryValueExW(key, u"Value000003", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 3u);
  name_size = 32;
  ASSERT_EQ(RegEnumValueW(key, 1, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, name_size), u"Value000002");
  RegCloseKey(key);
}

// A file beyond 64 MiB is not read (a reader would spend memory and time on it), and no write
// makes a file that large, as it would not be read back.
TEST_F(RegistryTest, HiveBeyondSixtyFourMebibytesIsRefused) {
  constexpr size_t kLimit = size_t{64} << 20;
  std::string text =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Good]\n\"V\"=dword:00000007\n";
  // One long comment line brings the file to one byte over the limit.
  WriteFileText(user_, text + "; " + std::string(kLimit + 1 - text.size() - 3, 'x') + "\n");
  DebugOutputCapture debug;
  DWORD type = 0;
  Bytes data;
  EXPECT_EQ(Query(HKEY_CURRENT_USER, u"Good", u"V", &type, &data), ERROR_BADDB);
  EXPECT_NE(debug.Text().find(user_ + " is larger than 64 MiB and is not read"), std::string::npos)
      << debug.Text();
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"Good", u"V", 8), ERROR_BADDB);
  struct stat before;
  ASSERT_EQ(stat(user_.c_str(), &before), 0);
  EXPECT_EQ(static_cast<size_t>(before.st_size), kLimit + 1);

  // At the limit it is read, but it cannot grow.
  ASSERT_EQ(truncate(user_.c_str(), static_cast<off_t>(kLimit)), 0);
  ASSERT_EQ(Query(HKEY_CURRENT_USER, u"Good", u"V", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{7, 0, 0, 0}));
  ASSERT_EQ(stat(user_.c_str(), &before), 0);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, u"Good", u"W", 1), ERROR_CANTWRITE);
  struct stat after;
  ASSERT_EQ(stat(user_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(static_cast<size_t>(after.st_size), kLimit);
}

// A rewrite changes what was changed and nothing else an administrator wrote: comment lines
// stay where they were, the file keeps its encoding (UTF-16LE is what the platform's editor
// exports) and line ends.
TEST_F(RegistryTest, RewriteKeepsCommentsEncodingAndLineEnds) {
  constexpr char kBefore[] =
      "; kept by hand, see the runbook\n"
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "; tracing of the service\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Tessel\\Tracing]\n"
      "; off while we look into it\n"
      "\"Enabled\"=dword:00000000\n"
      "\"Level\"=dword:0000001f\n"
      "\n"
      "; the end\n";
  constexpr char kAfter[] =
      "; kept by hand, see the runbook\n"
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Software]\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Tessel]\n"
      "\n"
      "; tracing of the service\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Tessel\\Tracing]\n"
      "; off while we look into it\n"
      "\"Enabled\"=dword:00000000\n"
      "\"Level\"=dword:0000001f\n"
      "\"Name\"=\"\xC3\xA9t\xC3\xA9\"\n"
      "\n"
      "; the end\n";
  auto crlf = [](std::string text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
      text.insert(at, "\r");
    }
    return text;
  };
  struct Row {
    const char* form;
    std::string before;
    std::string after;
  };
  const Row rows[] = {
      {"UTF-8", kBefore, kAfter},
      {"UTF-8, CRLF", crlf(kBefore), crlf(kAfter)},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + std::string(kBefore),
       "\xEF\xBB\xBF" + std::string(kAfter)},
      {"UTF-16LE, CRLF", Utf16File(crlf(kBefore)), Utf16File(crlf(kAfter))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    WriteFileText(machine_, row.before);
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, u"Software\\Tessel\\Tracing", u"Name", REG_SZ,
                  WideBytes(u"\u00e9t\u00e9")),
              ERROR_SUCCESS);
    EXPECT_EQ(ReadFileText(machine_), row.after);
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"Software\\Tessel\\Tracing", u"Level", &type, &data),
              ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{0x1F, 0, 0, 0}));
  }
  // A comment goes with what it is written above.
  WriteFileText(machine_, kBefore);
  HKEY key = nullptr;
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tessel\\Tracing", 0, KEY_ALL_ACCESS, &key),
      ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, u"Enabled"), ERROR_SUCCESS);
  RegCloseKey(key);
  std::string text = ReadFileText(machine_);
  EXPECT_EQ(text.find("off while"), std::string::npos);
  EXPECT_NE(text.find("tracing of the service"), std::string::npos);
}

// An administrator may point the hive path at a file elsewhere with a symbolic link, before
// that file exists. Writes go through the link, which stays.
TEST_F(RegistryTest, WritesGoThroughSymbolicLinks) {
  struct Row {
    const char* case_name;
    std::string link_target;  // as stored in the link
    std::string file;         // where the hive ends up
  };
  const Row rows[] = {
      {"dangling, relative", "elsewhere/user.reg", folder_ + "/elsewhere/user.reg"},
      {"dangling, absolute", folder_ + "/absolute/u.reg", folder_ + "/absolute/u.reg"},
      {"to a link", "second.reg", folder_ + "/final/user.reg"},
  };
  ASSERT_EQ(symlink((folder_ + "/final/user.reg").c_str(), (folder_ + "/second.reg").c_str()), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.case_name);
    unlink(user_.c_str());
    ASSERT_EQ(symlink(row.link_target.c_str(), user_.c_str()), 0);
    ASSERT_EQ(SetDword(HKEY_CURRENT_USER, u"Software\\Linked", u"V", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(HKEY_CURRENT_USER, u"Software\\Linked", u"W", 2), ERROR_SUCCESS);
    struct stat st;
    ASSERT_EQ(lstat(user_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(ReadFileText(row.file).find("\"W\"=dword:00000002"), std::string::npos);
    ASSERT_EQ(stat(row.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DWORD type = 0;
    Bytes data;
    ASSERT_EQ(Query(HKEY_CURRENT_USER, u"Software\\Linked", u"V", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, (Bytes{1, 0, 0, 0}));
  }
}

// ---- Names, handles and results ---------------------------------------------------------

TEST_F(RegistryTest, NamesCompareWithoutRegardToCase) {
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, u"Software\\Corvane\\Tessel\\Other", u"ResolveTimeout", 1),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, u"SOFTWARE\\CORVANE\\tessel\\other", u"RESOLVETIMEOUT", 2),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, u"software\\\u00c9t\u00c9", u"\u0416", 3), ERROR_SUCCESS);
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(Query(HKEY_CURRENT_USER, u"software\\corvane\\TESSEL\\Other", u"resolvetimeout", &type,
                  &data),
            ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));
  ASSERT_EQ(Query(HKEY_CURRENT_USER, u"Software\\\u00e9t\u00e9", u"\u0436", &type, &data),
            ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{3, 0, 0, 0}));
  // One key and one value, spelled as first written.
  std::string text = ReadFileText(user_);
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Corvane\\Tessel\\Other]\n"
                      "\"ResolveTimeout\"=dword:00000002\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("RESOLVETIMEOUT"), std::string::npos);
  EXPECT_EQ(text.find("CORVANE"), std::string::npos);
}

TEST_F(RegistryTest, EmptySubKeyOpensAnotherHandleOnTheSameKey) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Software\\Tracing", u"Level", 5), ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tracing", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  for (const char16_t* sub_key : {static_cast<const char16_t*>(nullptr), u""}) {
    HKEY again = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key, sub_key, 0, KEY_READ, &again), ERROR_SUCCESS);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, key);
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    EXPECT_EQ(
        RegQueryValueExW(again, u"Level", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, FailuresReportThePlatformCodes) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"Software\\A", u"V", 1), ERROR_SUCCESS);
  HKEY read_only = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A", 0, KEY_READ, &read_only),
            ERROR_SUCCESS);
  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A", 0, KEY_READ, &closed), ERROR_SUCCESS);
  RegCloseKey(closed);
  HKEY no_query = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A", 0, KEY_SET_VALUE, &no_query),
            ERROR_SUCCESS);
  DWORD one = 1;
  const BYTE* data = reinterpret_cast<const BYTE*>(&one);
  HKEY out = nullptr;
  DWORD size = 4;
  BYTE buffer[4];

  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Missing", 0, KEY_READ, &out),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Software", 0, KEY_READ, &out),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\\\A", 0, KEY_READ, &out),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\A\\", 0, KEY_READ, &out), ERROR_SUCCESS);
  RegCloseKey(out);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegOpenKeyExW(closed, nullptr, 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x1234), nullptr, 0, KEY_READ, &out),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(read_only, u"Missing", nullptr, nullptr, buffer, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(read_only, nullptr, nullptr, nullptr, buffer, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(read_only, u"V", nullptr, nullptr, buffer, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(no_query, u"V", nullptr, nullptr, buffer, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExW(read_only, u"V", 0, REG_DWORD, data, 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(read_only, u"V"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExW(read_only, u"Child", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(read_only, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExW(no_query, u"V", 0, REG_DWORD, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(no_query, u"Two\nlines", 0, REG_DWORD, data, 4),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteValueW(no_query, u"Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Bad\x01Name", 0, nullptr, 0, KEY_READ,
                            nullptr, &out, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software"), ERROR_ACCESS_DENIED);  // has keys
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Missing"), ERROR_FILE_NOT_FOUND);

  // The key goes away under open handles.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\A"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(read_only, u"V", nullptr, nullptr, buffer, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExW(no_query, u"V", 0, REG_DWORD, data, 4), ERROR_KEY_DELETED);
  EXPECT_EQ(RegOpenKeyExW(read_only, nullptr, 0, KEY_READ, &out), ERROR_KEY_DELETED);
  RegCloseKey(read_only);
  RegCloseKey(no_query);
}

TEST_F(RegistryTest, SmallBufferGetsMoreDataAndTheSizeNeeded) {
  ASSERT_EQ(Set(HKEY_CURRENT_USER, u"Software\\S", u"Text", REG_SZ, WideBytes(u"0123456789")),
            ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\S", 0, KEY_READ, &key), ERROR_SUCCESS);
  BYTE buffer[30];
  memset(buffer, 0xAB, sizeof(buffer));
  DWORD size = 21;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 22u);
  EXPECT_EQ(type, REG_SZ);
  for (BYTE b : buffer) EXPECT_EQ(b, 0xAB);
  size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 22u);
  size = 22;
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, nullptr, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + 22), WideBytes(u"0123456789"));
  EXPECT_EQ(buffer[22], 0xAB);

  WCHAR name[4];
  DWORD name_size = 4;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  name_size = 5;
  WCHAR long_name[5];
  size = 3;
  EXPECT_EQ(RegEnumValueW(key, 0, long_name, &name_size, nullptr, &type, buffer, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 22u);
  RegCloseKey(key);
}

TEST_F(RegistryTest, CreateReportsDispositionAndDeleteRemoves) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\New\\Deep", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\NEW\\deep", 0, nullptr, 0, KEY_READ,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);
  // An empty key is kept in the file.
  EXPECT_NE(ReadFileText(user_).find("[HKEY_CURRENT_USER\\Software\\New\\Deep]"),
            std::string::npos);

  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, u"Software\\New", u"V", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, u"Software\\New\\Other", u"W", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\New", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  WCHAR name[16];
  DWORD name_size = 16;
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    name_size = 16;
    LONG status = RegEnumKeyExW(key, i, name, &name_size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, ERROR_SUCCESS);
    names.emplace_back(name, name_size);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Deep", u"Other"}));
  EXPECT_EQ(RegDeleteKeyW(key, u"DEEP"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"v"), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Emptying the key through its own handle keeps the key.
  EXPECT_EQ(RegDeleteTreeW(key, nullptr), ERROR_SUCCESS);
  name_size = 16;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\New", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// ---- Changes from outside ---------------------------------------------------------------

TEST_F(RegistryTest, ChangedFileAndChangedVariableAreSeen) {
  const char* text =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\S]\n\"V\"=dword:00000001\n";
  WriteFileText(machine_, text);
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"S", u"V", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{1, 0, 0, 0}));
  // Edited in place by an administrator, to a text of the same size.
  std::string edited(text);
  edited[edited.size() - 2] = '2';
  WriteFileText(machine_, edited);
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"S", u"V", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));
  // Another file named by the environment.
  std::string other = folder_ + "/other.reg";
  edited[edited.size() - 2] = '3';
  WriteFileText(other, edited);
  UseHives(other, user_);
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"S", u"V", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{3, 0, 0, 0}));
  // Removed: an empty hive.
  unlink(other.c_str());
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, u"S", u"V", &type, &data), ERROR_FILE_NOT_FOUND);
}

// Writers re-read the file under the lock, so an edit made by someone else in between is kept.
TEST_F(RegistryTest, WriteKeepsChangesMadeSinceTheLastRead) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"S", u"Mine", 1), ERROR_SUCCESS);
  std::string text = ReadFileText(machine_);
  WriteFileText(machine_, text + "\"Theirs\"=dword:00000002\n");
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"S", u"Mine", 3), ERROR_SUCCESS);
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"S", u"Theirs", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{2, 0, 0, 0}));
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, u"S", u"Mine", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, (Bytes{3, 0, 0, 0}));
}

// Other processes recognise a changed hive by its identity (inode, size, times). File systems
// stamp times with a coarse clock and reuse inodes, so every version gets a modification time
// later than the one before, even when that one lies in the future.
TEST_F(RegistryTest, EveryWriteLeavesANewerModificationTime) {
  auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
  };
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"S", u"V", 1), ERROR_SUCCESS);
  timespec future[2];
  clock_gettime(CLOCK_REALTIME, &future[0]);
  future[0].tv_sec += 3600;
  future[1] = future[0];
  ASSERT_EQ(utimensat(AT_FDCWD, machine_.c_str(), future, 0), 0);
  timespec previous = future[1];
  for (DWORD i = 0; i < 10; ++i) {
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"S", u"V", i % 2), ERROR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(machine_.c_str(), &st), 0);
    EXPECT_TRUE(later(st.st_mtim, previous)) << i;
    previous = st.st_mtim;
  }
}

TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing) {
  constexpr int kWriters = 3;
  constexpr int kValuesEach = 40;
  pid_t children[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kValuesEach; ++i) {
        std::u16string name = u"W";
        name += static_cast<char16_t>(u'0' + w);
        name += u"-" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                static_cast<char16_t>(u'a' + i / 26);
        if (SetDword(HKEY_LOCAL_MACHINE, u"Software\\Shared", name.c_str(),
                     static_cast<DWORD>(w * 1000 + i)) != ERROR_SUCCESS) {
          ++failures;
        }
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children[w] = pid;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Shared", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  int count = 0;
  for (DWORD i = 0;; ++i) {
    WCHAR name[16];
    DWORD name_size = 16;
    DWORD value = 0;
    DWORD size = 4;
    LONG status = RegEnumValueW(key, i, name, &name_size, nullptr, nullptr,
                                reinterpret_cast<BYTE*>(&value), &size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, ERROR_SUCCESS);
    int writer = name[1] - u'0';
    int index = (name[3] - u'A') + 26 * (name[4] - u'a');
    EXPECT_EQ(value, static_cast<DWORD>(writer * 1000 + index));
    ++count;
  }
  RegCloseKey(key);
  EXPECT_EQ(count, kWriters * kValuesEach);
  // No leftovers beside the hive but its lock file.
  EXPECT_NE(access((machine_ + ".lock").c_str(), F_OK), -1);
  EXPECT_EQ(access((machine_ + ".new").c_str(), F_OK), -1);
}

TEST_F(RegistryTest, HiveThatCannotBeWrittenIsAccessDenied) {
  // Nothing can be created under /sys, not even by root.
  UseHives("/sys/tovrel-test/machine.reg", user_);
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, nullptr, u"V", 1), ERROR_ACCESS_DENIED);
  // Reading it is fine: it is simply empty.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

// ---- HKEY_CLASSES_ROOT ------------------------------------------------------------------

TEST_F(RegistryTest, ClassesRootShowsUserClassesOverMachineClasses) {
  auto set_default = [](HKEY root, const char16_t* path, const char16_t* text) {
    return Set(root, path, nullptr, REG_SZ, WideBytes(text));
  };
  ASSERT_EQ(set_default(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{A}", u"machine A"),
            ERROR_SUCCESS);
  ASSERT_EQ(set_default(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{C}", u"machine C"),
            ERROR_SUCCESS);
  ASSERT_EQ(set_default(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{a}", u"user A"),
            ERROR_SUCCESS);
  ASSERT_EQ(set_default(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{B}", u"user B"),
            ERROR_SUCCESS);
  DWORD type = 0;
  Bytes data;
  ASSERT_EQ(Query(HKEY_CLASSES_ROOT, u"CLSID\\{A}", nullptr, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, WideBytes(u"user A"));
  ASSERT_EQ(Query(HKEY_CLASSES_ROOT, u"clsid\\{c}", nullptr, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, WideBytes(u"machine C"));

  HKEY clsid = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &clsid), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[16];
    DWORD name_size = 16;
    if (RegEnumKeyExW(clsid, i, name, &name_size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, name_size);
  }
  RegCloseKey(clsid);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"{a}", u"{B}", u"{C}"}));

  // New keys under the merged view go to the machine; a key the user has is written there.
  ASSERT_EQ(set_default(HKEY_CLASSES_ROOT, u"Larkspan.ServiceAccount", u"ServiceAccount Class"),
            ERROR_SUCCESS);
  EXPECT_NE(ReadFileText(machine_).find(
                "[HKEY_LOCAL_MACHINE\\Software\\Classes\\Larkspan.ServiceAccount]\n"
                "@=\"ServiceAccount Class\""),
            std::string::npos);
  ASSERT_EQ(
      Set(HKEY_CLASSES_ROOT, u"CLSID\\{A}", u"ThreadingModel", REG_SZ, WideBytes(u"Apartment")),
      ERROR_SUCCESS);
  EXPECT_NE(ReadFileText(user_).find("\"ThreadingModel\"=\"Apartment\""), std::string::npos);
  ASSERT_EQ(Query(HKEY_CLASSES_ROOT, u"CLSID\\{A}", u"ThreadingModel", &type, &data),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{C}"), ERROR_SUCCESS);
  EXPECT_EQ(Query(HKEY_CLASSES_ROOT, u"CLSID\\{C}", nullptr, &type, &data), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace tovrel::testing
