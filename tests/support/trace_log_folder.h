// Private hives with the trace log sent to a folder of the test's own, and the log's text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry_test_support.h"
#include "core/tracer.h"

namespace tovrel::testing {

class TraceLogFolder : public PrivateHives {
 protected:
  static constexpr WCHAR kTracingKey[] = u"Software\\Corvane\\Tessel\\Tracing";

  void SetUp() override {
    Tracer::Destroy();
    PrivateHives::SetUp();
    log_folder_ = folder_ + "/logs";
    std::u16string wide(log_folder_.begin(), log_folder_.end());
    ASSERT_EQ(
        Set(HKEY_CURRENT_USER, u"Software\\Corvane\\Tessel", u"LogFolder", REG_SZ, WideBytes(wide)),
        ERROR_SUCCESS);
  }

  void TearDown() override {
    Tracer::Destroy();
    PrivateHives::TearDown();
  }

  // Installs a trace log whose every category has `level` as its level mask.
  void StartTracing(DWORD level = 0x07) {
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kTracingKey, u"Level", level), ERROR_SUCCESS);
    ASSERT_EQ(Tracer::Create(), S_OK);
  }

  // The log files written so far, oldest first.
  std::vector<std::string> LogFiles() const {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(log_folder_, error)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  // Every log file's text, in order.
  std::string LogText() const {
    std::string text;
    for (const std::string& file : LogFiles()) text += ReadFileText(file);
    return text;
  }

  static size_t Count(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
      ++count;
    }
    return count;
  }

  std::string log_folder_;
};

}  // namespace tovrel::testing
