/*
 * Renders a JsonCpp value as styled text. write resets the state and starts WriteValue, which
 * recurses by value type. Objects put each member on its own line with " : " before its value.
 * Arrays go on one line or one element per line. IsMultilineArray decides this by first rendering
 * plain elements into child_values_: while add_child_values_ is set, PushValue diverts text there
 * instead of into document_. WriteArrayValue then reuses those texts.
 */
#include "json/json_styled_writer.h"

#include <cmath>
#include <cstdio>

namespace {

// Reals in the shortest "%g" form of up to 16 significant digits, always with a decimal
// point or an exponent so that they read back as reals.
std::string RealText(double value) {
  // NaN has no JSON form and becomes null. Infinities become an exponent too large for a double,
  // which reads back as infinity.
  if (std::isnan(value)) return "null";
  if (std::isinf(value)) return value < 0 ? "-1e+9999" : "1e+9999";
  char text[32];
  snprintf(text, sizeof(text), "%.16g", value);
  std::string result = text;
  // "%.16g" prints 3.0 as "3", so ".0" is added to give "3.0". A value like 1e20 already prints as
  // "1e+20" and keeps that form.
  if (result.find_first_of(".eE") == std::string::npos) result += ".0";
  return result;
}

}  // namespace

std::string StyledJsonWriter::Quote(const char* text, size_t length) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string quoted;
  quoted.reserve(length + 2);
  quoted += '"';
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\b':
        quoted += "\\b";
        break;
      case '\f':
        quoted += "\\f";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (c < 0x20) {
          quoted += "\\u00";
          quoted += kHex[c >> 4];
          quoted += kHex[c & 0xF];
        } else {
          quoted += static_cast<char>(c);
        }
        break;
    }
  }
  quoted += '"';
  return quoted;
}

Json::String StyledJsonWriter::write(const Json::Value& root) {
  // The state is cleared on every call, because a previous write may have left document_ moved
  // from and child_values_ filled.
  document_.clear();
  indent_.clear();
  child_values_.clear();
  add_child_values_ = false;
  WriteValue(root);
  document_ += '\n';
  return std::move(document_);
}

void StyledJsonWriter::WriteValue(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      PushValue("null");
      break;
    case Json::intValue:
      PushValue(Json::valueToString(value.asLargestInt()));
      break;
    case Json::uintValue:
      PushValue(Json::valueToString(value.asLargestUInt()));
      break;
    case Json::realValue:
      PushValue(RealText(value.asDouble()));
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      // An empty string can come back with a null begin pointer, so it is written directly as "".
      PushValue(begin == nullptr ? "\"\"" : Quote(begin, static_cast<size_t>(end - begin)));
      break;
    }
    case Json::booleanValue:
      PushValue(value.asBool() ? "true" : "false");
      break;
    case Json::arrayValue:
      WriteArrayValue(value);
      break;
    case Json::objectValue: {
      Json::Value::Members members = value.getMemberNames();
      if (members.empty()) {
        PushValue("{}");
        break;
      }
      WriteWithIndent("{");
      Indent();
      for (size_t i = 0; i < members.size(); ++i) {
        const std::string& name = members[i];
        WriteWithIndent(Quote(name.data(), name.size()));
        document_ += " : ";
        WriteValue(value[name]);
        // A comma follows every member except the last.
        if (i + 1 < members.size()) document_ += ',';
      }
      Unindent();
      WriteWithIndent("}");
      break;
    }
  }
}

void StyledJsonWriter::WriteArrayValue(const Json::Value& value) {
  Json::ArrayIndex size = value.size();
  if (size == 0) {
    PushValue("[]");
    return;
  }
  if (IsMultilineArray(value)) {
    WriteWithIndent("[");
    Indent();
    // This is captured before the loop because writing a nested element calls IsMultilineArray
    // again, which clears child_values_. The vector is non-empty only when the array failed the
    // length test alone, and then every element is a plain value whose text is already stored.
    bool measured = !child_values_.empty();
    for (Json::ArrayIndex index = 0; index < size; ++index) {
      if (measured) {
        WriteWithIndent(child_values_[index]);
      } else {
        WriteIndent();
        WriteValue(value[index]);
      }
      if (index + 1 < size) document_ += ',';
    }
    Unindent();
    WriteWithIndent("]");
    return;
  }
  document_ += "[ ";
  for (Json::ArrayIndex index = 0; index < size; ++index) {
    if (index > 0) document_ += ", ";
    document_ += child_values_[index];
  }
  document_ += " ]";
}

// One line when every element is a plain value (or an empty array or object) and the line,
// brackets and separators included, stays inside the right margin. The elements' texts are
// kept in child_values_ for the writing that follows.
bool StyledJsonWriter::IsMultilineArray(const Json::Value& value) {
  Json::ArrayIndex size = value.size();
  // Every element needs at least three characters (one for its value, two for the ", " separator),
  // so a long array fails here without being rendered.
  bool multiline = size * 3 >= kRightMargin;
  child_values_.clear();
  for (Json::ArrayIndex index = 0; index < size && !multiline; ++index) {
    const Json::Value& child = value[index];
    multiline = (child.isArray() || child.isObject()) && !child.empty();
  }
  if (!multiline) {
    child_values_.reserve(size);
    add_child_values_ = true;
    // The size is at least 1 here, because WriteArrayValue returns earlier for an empty array. For
    // example, elements "1", "22" and "333" give 4 + 2·2 + 6 = 14.
    size_t line_length = 4 + (size - 1) * 2;  // "[ ", " ]" and ", " between elements
    for (Json::ArrayIndex index = 0; index < size; ++index) {
      WriteValue(value[index]);
      line_length += child_values_[index].size();
    }
    add_child_values_ = false;
    multiline = line_length >= kRightMargin;
  }
  return multiline;
}

void StyledJsonWriter::PushValue(const std::string& value) {
  if (add_child_values_) {
    child_values_.push_back(value);
  } else {
    document_ += value;
  }
}

// Starts a new line at the current indentation, unless the document already stands at an
// indentation (after " : " the value follows on the same line).
void StyledJsonWriter::WriteIndent() {
  if (!document_.empty()) {
    char last = document_.back();
    // The document ending in a space means the text just written was " : " and the value belongs
    // on the same line. An empty document starts without a leading newline.
    if (last == ' ') return;
    if (last != '\n') document_ += '\n';
  }
  document_ += indent_;
}

void StyledJsonWriter::WriteWithIndent(const std::string& value) {
  WriteIndent();
  document_ += value;
}
