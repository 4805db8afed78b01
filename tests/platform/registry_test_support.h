// A private pair of hive files per test, and small helpers to read and write them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/temp_files.h"

namespace tovrel::testing {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, which is
// why callers assert that the text is not empty.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the file if it is absent and replaces any old contents. Writing an empty text leaves an
// empty file behind.
inline void WriteFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Encodes each UTF-16 unit low byte first, so u"ab" becomes 61 00 62 00, then 00 00 when terminate
// is true. Passing false builds values that are stored without a terminator.
inline std::vector<BYTE> WideBytes(std::u16string_view text, bool terminate = true) {
  std::vector<BYTE> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  if (terminate) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Points TOVREL_MACHINE_HIVE and TOVREL_USER_HIVE at files in a fresh folder for the test,
// and puts the previous values back afterwards.
class PrivateHives : public ::testing::Test {
 protected:
  // The old values are saved before UseHives overwrites the variables, so that TearDown can put
  // them back.
  void SetUp() override {
    ASSERT_TRUE(hives_folder_.ok());
    folder_ = hives_folder_.path();
    Save("TOVREL_MACHINE_HIVE", &old_machine_);
    Save("TOVREL_USER_HIVE", &old_user_);
    // The hive files are only named here. Nothing creates them at this point.
    UseHives(folder_ + "/machine.reg", folder_ + "/user.reg");
  }

  void TearDown() override {
    Restore("TOVREL_MACHINE_HIVE", old_machine_);
    Restore("TOVREL_USER_HIVE", old_user_);
  }

  // Both variables are overwritten, so a test can call this again to switch to other hive files
  // partway through.
  void UseHives(const std::string& machine, const std::string& user) {
    machine_ = machine;
    user_ = user;
    setenv("TOVREL_MACHINE_HIVE", machine_.c_str(), 1);
    setenv("TOVREL_USER_HIVE", user_.c_str(), 1);
  }

  // Reads a value in full through RegQueryValueExW; ERROR_SUCCESS or the failure.
  static LONG Query(HKEY root, const char16_t* sub_key, const char16_t* name, DWORD* type,
                    std::vector<BYTE>* data) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(root, sub_key, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return status;
    DWORD size = 0;
    // This first call passes no buffer and only learns the size. The buffer is then filled with
    // 0xCC so that bytes the second call leaves unwritten stand out, and it is cut to the size
    // that call reports.
    status = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
      data->assign(size, 0xCC);
      status = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
      data->resize(size);
    }
    RegCloseKey(key);
    return status;
  }

  static LONG Set(HKEY root, const char16_t* sub_key, const char16_t* name, DWORD type,
                  const std::vector<BYTE>& data) {
    HKEY key = nullptr;
    // The subkey is created if it is absent, so a test can write a value without preparing the key
    // first.
    LONG status =
        RegCreateKeyExW(root, sub_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return status;
  }

  static LONG SetDword(HKEY root, const char16_t* sub_key, const char16_t* name, DWORD value) {
    std::vector<BYTE> bytes(4);
    // The value is stored little-endian, so 0x04030201 becomes the bytes 01 02 03 04.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
    return Set(root, sub_key, name, REG_DWORD, bytes);
  }

  test_support::TempDir hives_folder_{"tovrel-hives-"};
  std::string folder_;
  std::string machine_;
  std::string user_;

 private:
  static void Save(const char* name, std::string* out) {
    const char* value = getenv(name);
    *out = value != nullptr ? value : std::string();
  }
  static void Restore(const char* name, const std::string& value) {
    // Save stores an empty string for an unset variable, and an empty value here removes the
    // variable again.
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }

  std::string old_machine_;
  std::string old_user_;
};

}  // namespace tovrel::testing
