// The styled JSON text of the component's JSON writer.
//
// The layout is JsonCpp's StyledWriter (three-space indentation, " : " between name and
// value, members in byte order of their names, short arrays of plain values on one line within
// a right margin of 74 columns, a line feed after the last line). Two details differ from the
// StyledWriter that current JsonCpp releases ship, and they matter because callers compare the
// text byte for byte and sign it: UTF-8 in strings is written as it is rather than as \u
// escapes, and reals carry up to 16 significant digits rather than 17.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

class StyledJsonWriter final : public Json::Writer {
 public:
  StyledJsonWriter() = default;
  ~StyledJsonWriter() override = default;

  // The whole text of `root`. May throw std::bad_alloc, like every JsonCpp writer.
  Json::String write(const Json::Value& root) override;

  // A string in double quotes with JSON escapes: \" \\ \b \f \n \r \t, other control
  // characters as \u00XX in upper-case hexadecimal, every other byte as it is.
  static std::string Quote(const char* text, size_t length);

 private:
  void WriteValue(const Json::Value& value);
  void WriteArrayValue(const Json::Value& value);
  bool IsMultilineArray(const Json::Value& value);
  void PushValue(const std::string& value);
  void WriteIndent();
  void WriteWithIndent(const std::string& value);
  void Indent() { indent_.append(kIndentSize, ' '); }
  void Unindent() { indent_.resize(indent_.size() - kIndentSize); }

  static constexpr size_t kIndentSize = 3;
  static constexpr size_t kRightMargin = 74;

  std::string document_;
  std::string indent_;
  // While an array is measured for the one-line form, its elements' texts collect here
  // instead of in the document.
  std::vector<std::string> child_values_;
  bool add_child_values_ = false;
};
