// Installs a trace log that takes every level of every category into a private folder for the
// life of one test, and reads its lines back. The Tracing settings are removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/tracer.h"
#include "support/temp_files.h"
#include "support/wide_text.h"

class TraceLogCapture {
 public:
  // `level_mask` is the level mask of every category (0xFF: all levels).
  explicit TraceLogCapture(DWORD level_mask = 0xFF) {
    if (!made_.ok()) {
      ADD_FAILURE() << "no temporary folder";
      return;
    }
    root_ = made_.path();
    std::u16string folder = test_support::Wide(made_.path());
    SetValue(HKEY_CURRENT_USER, u"Software\\Corvane\\Tessel", u"LogFolder", REG_SZ, folder.c_str(),
             static_cast<DWORD>((folder.size() + 1) * sizeof(WCHAR)));
    DWORD one = 1;
    DWORD all = 0xFFFFFFFF;
    SetValue(HKEY_LOCAL_MACHINE, kTracingKey, u"Enabled", REG_DWORD, &one, sizeof(one));
    SetValue(HKEY_LOCAL_MACHINE, kTracingKey, u"Categories", REG_DWORD, &all, sizeof(all));
    SetValue(HKEY_LOCAL_MACHINE, kTracingKey, u"Level", REG_DWORD, &level_mask, sizeof(level_mask));
    EXPECT_EQ(Tracer::Create(), S_OK);
  }

  ~TraceLogCapture() {
    Tracer::Destroy();
    (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTracingKey);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Corvane\\Tessel", 0, KEY_WRITE | KEY_READ,
                      &key) == ERROR_SUCCESS) {
      (void)RegDeleteValueW(key, u"LogFolder");
      RegCloseKey(key);
    }
  }

  TraceLogCapture(const TraceLogCapture&) = delete;
  TraceLogCapture& operator=(const TraceLogCapture&) = delete;

  // Everything written so far, all files in name order, as UTF-8.
  std::string Text() const {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_, error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

  // The lines (without CR LF) that contain `needle`.
  std::vector<std::string> LinesWith(const std::string& needle) const {
    std::vector<std::string> found;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  bool Contains(const std::string& needle) const {
    return Text().find(needle) != std::string::npos;
  }

 private:
  static constexpr WCHAR kTracingKey[] = u"Software\\Corvane\\Tessel\\Tracing";

  static void SetValue(HKEY root, const WCHAR* path, const WCHAR* name, DWORD type,
                       const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  test_support::TempDir made_{"tovrel-capture-"};
  std::filesystem::path root_;
};
