// The .reg text form of a hive: reading it line by line, and writing it back the way it was
// written.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "key.h"

namespace tovrel::platform::registry {

// The limits the platform puts on keys: a name of 1 to 255 characters, at most 512 keys from
// the root to the deepest key.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxKeyDepth = 512;

enum class TextEncoding { kUtf8, kUtf8WithMark, kUtf16 };

// What a hive file holds beyond its keys and their comments. A rewrite keeps it, so that an
// administrator's file changes only where a value changed.
struct TextForm {
  TextEncoding encoding = TextEncoding::kUtf8;
  bool crlf = false;                          // line ends, as on the header line
  std::vector<std::string> opening_comments;  // above the header line
  std::vector<std::string> closing_comments;  // below the last section and value
};

// Something in the text that was not read, and why ("a key path deeper than 512 levels").
struct TextFault {
  size_t line = 0;  // 1-based; 0 for the file as a whole
  const char* reason = "";
};

struct ParsedHive {
  std::unique_ptr<Key> root;
  TextForm form;
  std::vector<TextFault> faults;
};

// Parses the text of a hive file whose sections are under `root_name` ("HKEY_LOCAL_MACHINE"
// or "HKEY_CURRENT_USER"; the short forms HKLM and HKCU are accepted too). Accepts UTF-8 with
// or without a byte-order mark and UTF-16LE with its mark (the form the platform's editor
// exports). Blank text is an empty hive. A line that cannot be read is skipped and listed in
// `faults`, with the values under it when it is a section line; the rest is in force. A
// missing header is a fault of the file, whose lines are read all the same.
// Comment lines (";") are kept with the section or value below them. Linear in the size of
// the text.
ParsedHive ParseHiveText(std::string_view bytes, std::u16string_view root_name);

// The text of a hive in `form`: the opening comments, the header line, then one section per
// key (the root only when it holds values or comments), values in .reg notation, each below
// its comments, and the closing comments.
std::string FormatHiveText(const Key& root, std::u16string_view root_name, const TextForm& form);

// Whether `name` can be a key name: 1 to 255 characters, no "\" and no control characters.
bool IsValidKeyName(std::u16string_view name);
// Whether `name` can be a value name: no line breaks (the text form keeps a value per line).
bool IsValidValueName(std::u16string_view name);

}  // namespace tovrel::platform::registry
