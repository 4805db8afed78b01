// Shell helpers: typed registry reads, special folders and path texts.
#include "platform/shell.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry_test_support.h"
#include "support/wide_text.h"

namespace tovrel::testing {
namespace {

using Bytes = std::vector<BYTE>;
using test_support::Wide;

// ---- SHRegGetValueW ---------------------------------------------------------------------

class ShRegGetValueTest : public PrivateHives {
 protected:
  void SetUp() override {
    // The base SetUp must run first so that every Set below writes into the private hive files.
    PrivateHives::SetUp();
    // The Expand value refers to this variable, so its expansion should become /opt/x.
    setenv("TOVREL_SHELL_TEST", "/opt/x", 1);
    Bytes binary4 = {1, 2, 3, 4};
    Bytes binary8 = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(Set(HKEY_CURRENT_USER, kKey, u"Sz", REG_SZ, WideBytes(u"text")), ERROR_SUCCESS);
    // Stored without a terminator: 6 bytes for "abc".
    ASSERT_EQ(Set(HKEY_CURRENT_USER, kKey, u"Bare", REG_SZ, WideBytes(u"abc", false)),
              ERROR_SUCCESS);
    // The text holds a set variable, an unset one and a lone %, so that expansion can be checked
    // on all three.
    ASSERT_EQ(Set(HKEY_CURRENT_USER, kKey, u"Expand", REG_EXPAND_SZ,
                  WideBytes(u"%TOVREL_SHELL_TEST%\\%UNSET_TOVREL_NAME%\\%")),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, kKey, u"Dword", REG_DWORD, binary4), ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, kKey, u"Bin4", REG_BINARY, binary4), ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, kKey, u"Bin8", REG_BINARY, binary8), ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, kKey, u"Qword", REG_QWORD, binary8), ERROR_SUCCESS);
    // A REG_DWORD of only 2 bytes, for the size check.
    ASSERT_EQ(Set(HKEY_CURRENT_USER, kKey, u"ShortDword", REG_DWORD, {1, 2}), ERROR_SUCCESS);
    // The three units a, 0, b are stored without any terminator.
    ASSERT_EQ(Set(HKEY_CURRENT_USER, kKey, u"Multi", REG_MULTI_SZ,
                  WideBytes(std::u16string(u"a\0b", 3), false)),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // The variable is removed before the base TearDown restores the hive variables.
    unsetenv("TOVREL_SHELL_TEST");
    PrivateHives::TearDown();
  }

  static constexpr const char16_t* kKey = u"Software\\Corvane\\Tessel\\Other";
};

TEST_F(ShRegGetValueTest, TypeRestrictionAndResults) {
  struct Row {
    const char16_t* value;
    SRRF flags;
    LONG result;
    DWORD type;  // when it succeeds
    Bytes data;  // when it succeeds
  };
  // A type that is not allowed gives ERROR_UNSUPPORTED_TYPE. SRRF_RT_DWORD and SRRF_RT_QWORD also
  // accept REG_BINARY but check its size, so 8-byte Bin8 passes as QWORD and fails as DWORD with
  // ERROR_DATATYPE_MISMATCH, as does the 2-byte ShortDword.
  const Row rows[] = {
      {u"Dword", SRRF_RT_REG_DWORD, ERROR_SUCCESS, REG_DWORD, {1, 2, 3, 4}},
      {u"Dword", SRRF_RT_DWORD, ERROR_SUCCESS, REG_DWORD, {1, 2, 3, 4}},
      {u"Dword", SRRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE, 0, {}},
      {u"Dword", SRRF_RT_ANY, ERROR_SUCCESS, REG_DWORD, {1, 2, 3, 4}},
      {u"Bin4", SRRF_RT_REG_DWORD | SRRF_RT_REG_BINARY, ERROR_SUCCESS, REG_BINARY, {1, 2, 3, 4}},
      {u"Bin4", SRRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, 0, {}},
      {u"Bin8", SRRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, {}},
      {u"Bin8", SRRF_RT_QWORD, ERROR_SUCCESS, REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"Bin8", SRRF_RT_REG_BINARY, ERROR_SUCCESS, REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"Qword", SRRF_RT_QWORD, ERROR_SUCCESS, REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"Qword", SRRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE, 0, {}},
      {u"ShortDword", SRRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, {}},
      {u"Sz", SRRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, WideBytes(u"text")},
      {u"Sz", SRRF_RT_REG_DWORD | SRRF_RT_REG_BINARY, ERROR_UNSUPPORTED_TYPE, 0, {}},
      {u"Sz", SRRF_RT_REG_EXPAND_SZ | SRRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, 0, {}},
      // Strings come back terminated even when stored without a terminator.
      {u"Bare", SRRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, WideBytes(u"abc")},
      {u"Multi", SRRF_RT_REG_MULTI_SZ, ERROR_SUCCESS, REG_MULTI_SZ,
       WideBytes(std::u16string(u"a\0b\0", 4))},
      // Expansion: set names replaced, unknown ones and a lone % kept; the result is REG_SZ.
      {u"Expand", SRRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ,
       WideBytes(u"/opt/x\\%UNSET_TOVREL_NAME%\\%")},
      {u"Expand", SRRF_RT_ANY, ERROR_SUCCESS, REG_SZ, WideBytes(u"/opt/x\\%UNSET_TOVREL_NAME%\\%")},
      {u"Expand", SRRF_RT_REG_EXPAND_SZ | SRRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ,
       WideBytes(u"%TOVREL_SHELL_TEST%\\%UNSET_TOVREL_NAME%\\%")},
      {u"Expand", SRRF_RT_REG_SZ | SRRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, 0, {}},
      {u"Expand", SRRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, {}},
      {u"Missing", SRRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, {}},
      {u"Sz", 0, ERROR_INVALID_PARAMETER, 0, {}},
  };
  for (const Row& row : rows) {
    std::u16string value(row.value);
    // The value name is narrowed one unit at a time for the trace. This is plain for these ASCII
    // names.
    SCOPED_TRACE(std::string(value.begin(), value.end()) + " flags " + std::to_string(row.flags));
    BYTE buffer[128];
    // The 0xEE fill shows whether a failing call wrote to the buffer at all.
    memset(buffer, 0xEE, sizeof(buffer));
    DWORD size = sizeof(buffer);
    DWORD type = 0xFFFF;
    LONG result =
        SHRegGetValueW(HKEY_CURRENT_USER, kKey, row.value, row.flags, &type, buffer, &size);
    // ASSERT stops at the first row whose result differs, before its buffer is read.
    ASSERT_EQ(result, row.result);
    if (result != ERROR_SUCCESS) {
      EXPECT_EQ(buffer[0], 0xEE);  // left alone without SRRF_ZEROONFAILURE
      continue;
    }
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(Bytes(buffer, buffer + size), row.data);
    // The size alone, with no buffer, is the same.
    DWORD needed = 0;
    EXPECT_EQ(
        SHRegGetValueW(HKEY_CURRENT_USER, kKey, row.value, row.flags, nullptr, nullptr, &needed),
        ERROR_SUCCESS);
    EXPECT_EQ(needed, row.data.size());
  }
}

TEST_F(ShRegGetValueTest, SmallBufferAndZeroOnFailure) {
  BYTE buffer[8];
  memset(buffer, 0xEE, sizeof(buffer));
  // Bare needs 8 bytes, 3 characters plus the terminator it is given, so 4 is too small.
  DWORD size = 4;
  DWORD type = 0;
  EXPECT_EQ(SHRegGetValueW(HKEY_CURRENT_USER, kKey, u"Bare", SRRF_RT_REG_SZ, &type, buffer, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);  // "abc" and the terminator it is given
  EXPECT_EQ(buffer[0], 0xEE);

  size = 4;
  // SRRF_ZEROONFAILURE clears the buffer when the call fails, here because it is too small.
  EXPECT_EQ(SHRegGetValueW(HKEY_CURRENT_USER, kKey, u"Bare", SRRF_RT_REG_SZ | SRRF_ZEROONFAILURE,
                           &type, buffer, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(buffer[4], 0xEE);  // only the buffer's stated size

  memset(buffer, 0xEE, sizeof(buffer));
  size = 8;
  // A type failure clears the whole stated size too, here all 8 bytes.
  EXPECT_EQ(SHRegGetValueW(HKEY_CURRENT_USER, kKey, u"Sz", SRRF_RT_DWORD | SRRF_ZEROONFAILURE,
                           &type, buffer, &size),
            ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(8, 0));

  DWORD value = 0;
  size = sizeof(value);
  // A missing key gives the same error as a missing value.
  EXPECT_EQ(SHRegGetValueW(HKEY_CURRENT_USER, u"Software\\Missing", u"Dword", SRRF_RT_ANY, nullptr,
                           &value, &size),
            ERROR_FILE_NOT_FOUND);
  // A buffer with no size pointer is refused.
  EXPECT_EQ(
      SHRegGetValueW(HKEY_CURRENT_USER, kKey, u"Dword", SRRF_RT_ANY, nullptr, &value, nullptr),
      ERROR_INVALID_PARAMETER);
  // The value of an open key, without a subkey.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  size = sizeof(value);
  // A null subkey reads the value from the open key itself.
  EXPECT_EQ(SHRegGetValueW(key, nullptr, u"Dword", SRRF_RT_DWORD, nullptr, &value, &size),
            ERROR_SUCCESS);
  // The stored bytes 01 02 03 04 read as a little-endian DWORD give 0x04030201.
  EXPECT_EQ(value, 0x04030201u);
  RegCloseKey(key);
}

// ---- Special folders --------------------------------------------------------------------

class FolderTest : public PrivateHives {
 protected:
  void SetUp() override {
    // The base SetUp runs first, then the XDG and HOME variables this test changes are saved.
    // TearDown undoes the steps in reverse order.
    PrivateHives::SetUp();
    Save("XDG_DATA_HOME", &old_data_);
    Save("XDG_CONFIG_HOME", &old_config_);
    Save("HOME", &old_home_);
  }
  void TearDown() override {
    Restore("XDG_DATA_HOME", old_data_);
    Restore("XDG_CONFIG_HOME", old_config_);
    Restore("HOME", old_home_);
    PrivateHives::TearDown();
  }
  static std::u16string Folder(int csidl, HRESULT* hr) {
    WCHAR path[MAX_PATH];
    // If the call leaves the buffer unwritten, the result shows "?". The empty results expected on
    // failure show that failures write an empty string.
    path[0] = u'?';
    *hr = SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    return std::u16string(path);
  }

 private:
  // This hides the base Save. A marker string, rather than an empty one, stands for "was not set",
  // so a variable that was set but empty is restored as set.
  static void Save(const char* name, std::string* out) {
    const char* value = getenv(name);
    *out = value != nullptr ? value : "\x01unset";
  }
  static void Restore(const char* name, const std::string& value) {
    if (value == "\x01unset") {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  std::string old_data_;
  std::string old_config_;
  std::string old_home_;
};

TEST_F(FolderTest, FoldersFollowTheXdgVariablesAndHome) {
  // The data folder lies inside the test's own folder, two levels down, so the create flag has to
  // make the parents too.
  std::string data = folder_ + "/data/deep";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("HOME", (folder_ + "/home").c_str(), 1);
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA, &hr), Wide(data));
  EXPECT_EQ(hr, S_OK);
  struct stat st;
  // Without CSIDL_FLAG_CREATE the path is only computed and the folder is not made.
  EXPECT_NE(stat(data.c_str(), &st), 0);  // not created without the flag

  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, &hr), Wide(data));
  EXPECT_EQ(hr, S_OK);
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The created folder is private to its owner: mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Relative values are ignored, as the XDG rules say.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  // With no usable XDG_DATA_HOME, the path falls back to HOME plus /.local/share.
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA, &hr), Wide(folder_ + "/home/.local/share"));
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA, &hr), Wide(folder_ + "/home/.local/share"));
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Folder(CSIDL_APPDATA, &hr), Wide(folder_ + "/home/.config"));

  // The machine-wide folder is the fixed /var/lib, even with the create flag.
  EXPECT_EQ(Folder(CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, &hr), u"/var/lib");
  EXPECT_EQ(hr, S_OK);

  // A folder id the function does not handle gives E_INVALIDARG and an empty path.
  EXPECT_EQ(Folder(0x7F, &hr), u"");
  EXPECT_EQ(hr, E_INVALIDARG);
  // A folder that cannot be made: its parent is a file.
  setenv("XDG_DATA_HOME", (folder_ + "/machine.reg/data").c_str(), 1);
  // machine.reg is the hive path that PrivateHives set. It is written here as an empty file, so
  // the folder under it cannot be created.
  WriteFileText(folder_ + "/machine.reg", "");
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, &hr), u"");
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  // Longer than MAX_PATH.
  setenv("XDG_DATA_HOME", ("/" + std::string(300, 'x')).c_str(), 1);
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA, &hr), u"");
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
}

// ---- Path texts -------------------------------------------------------------------------

TEST(PathTest, PathAppend) {
  struct Row {
    std::u16string path;
    const char16_t* more;
    BOOL result;
    std::u16string expected;
  };
  const std::u16string long_path(250, u'a');
  const Row rows[] = {
      {u"/home/u/.local/share", u"\\Corvane\\Tessel\\Tracing", TRUE,
       u"/home/u/.local/share\\Corvane\\Tessel\\Tracing"},
      {u"/var/lib", u"Corvane", TRUE, u"/var/lib\\Corvane"},
      {u"/var/lib/", u"Corvane", TRUE, u"/var/lib/Corvane"},
      {u"C:\\dir\\", u"\\\\x", TRUE, u"C:\\dir\\x"},
      {u"", u"name", TRUE, u"name"},
      {u"/tmp", u"", TRUE, u"/tmp"},
      {long_path, u"123456789", FALSE, long_path},  // 260 with the terminator and separator
      {long_path, u"12345678", TRUE, long_path + u"\\12345678"},
  };
  for (const Row& row : rows) {
    WCHAR buffer[MAX_PATH];
    // The copy includes the terminator, which is why the size is one unit more than the text.
    std::memcpy(buffer, row.path.c_str(), (row.path.size() + 1) * sizeof(WCHAR));
    EXPECT_EQ(PathAppendW(buffer, row.more), row.result);
    EXPECT_EQ(std::u16string(buffer), row.expected);
  }
  EXPECT_EQ(PathAppendW(nullptr, u"x"), FALSE);
}

TEST(PathTest, FileNameAndExtension) {
  struct Row {
    std::u16string path;
    std::u16string file_name;
    std::u16string without_extension;
  };
  // The file name starts after the last '/' or '\'. A dot counts only inside that last part, so
  // v1.2 in a folder name is kept. A trailing separator makes "sub\" the file name, and nothing is
  // removed from it.
  const Row rows[] = {
      {u"/work/bin/tovrel_tests", u"tovrel_tests", u"/work/bin/tovrel_tests"},
      {u"/work/bin/tovrel.so", u"tovrel.so", u"/work/bin/tovrel"},
      {u"C:\\Program Files\\host.app.exe", u"host.app.exe", u"C:\\Program Files\\host.app"},
      {u"/work/v1.2/host", u"host", u"/work/v1.2/host"},
      {u"name.txt", u"name.txt", u"name"},
      {u"/mixed\\sep/x.log", u"x.log", u"/mixed\\sep/x"},
      {u"dir\\sub\\", u"sub\\", u"dir\\sub\\"},
      {u"", u"", u""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(std::u16string(PathFindFileNameW(row.path.c_str())), row.file_name);
    WCHAR buffer[MAX_PATH];
    std::memcpy(buffer, row.path.c_str(), (row.path.size() + 1) * sizeof(WCHAR));
    PathRemoveExtensionW(buffer);
    EXPECT_EQ(std::u16string(buffer), row.without_extension);
  }
}

}  // namespace
}  // namespace tovrel::testing
