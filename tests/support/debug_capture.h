// Captures the debugger output of the process for the life of one test.
#pragma once

#include <mutex>
#include <string>

#include "platform/platform.h"

// Collects the text the platform sends to its debug output sink: the constructor installs the
// static Sink with this object as context, the destructor uninstalls it, and one mutex serializes
// appends against Text and Clear.
class DebugOutputCapture {
 public:
  DebugOutputCapture() { PlatformSetDebugOutputSink(&DebugOutputCapture::Sink, this); }
  ~DebugOutputCapture() { PlatformSetDebugOutputSink(nullptr, nullptr); }
  // Copying is deleted because the sink holds this object's address.
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

  std::string Text() {
    std::lock_guard<std::mutex> hold(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    text_.clear();
  }

 private:
  static void Sink(const char* text, void* context) {
    auto* self = static_cast<DebugOutputCapture*>(context);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->text_ += text;
  }

  std::mutex mutex_;
  std::string text_;
};
