// The in-memory form of one registry hive and its .reg text form.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace tovrel::platform::registry {

struct Value {
  std::u16string name;  // empty for the default value
  DWORD type = 0;
  std::vector<BYTE> data;
};

// One key: its values in the order they were first written (as the platform enumerates
// them), its subkeys by case-folded name (so enumeration is in name order).
struct Key {
  std::u16string name;  // as first written
  std::vector<Value> values;
  std::map<std::u16string, std::unique_ptr<Key>> subkeys;

  Key* FindSubkey(std::u16string_view name) const;
  // The subkey `name`, added when missing.
  Key* AddSubkey(std::u16string_view name);
  bool RemoveSubkey(std::u16string_view name);
  const Value* FindValue(std::u16string_view name) const;
  // Replaces the value `name` or appends it.
  void SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
  bool RemoveValue(std::u16string_view name);
  std::unique_ptr<Key> Clone() const;
};

// Parses the text of a hive file whose sections are under `root_name` ("HKEY_LOCAL_MACHINE"
// or "HKEY_CURRENT_USER"; the short forms HKLM and HKCU are accepted too). Accepts UTF-8 with
// or without a byte-order mark and UTF-16LE with its mark (the form the platform's editor
// exports). Blank text is an empty hive. Returns false, with the 1-based number of the
// offending line in *error_line, when the text is not a well-formed hive.
bool ParseHiveText(std::string_view bytes, std::u16string_view root_name, Key* root,
                   size_t* error_line);

// The text of a hive: the header line, then one section per key (the root only when it holds
// values), values in .reg notation; UTF-8 with LF line ends.
std::string FormatHiveText(const Key& root, std::u16string_view root_name);

// Whether `name` can be a key name: 1 to 255 characters, no "\" and no control characters.
bool IsValidKeyName(std::u16string_view name);
// Whether `name` can be a value name: no line breaks (the text form keeps a value per line).
bool IsValidValueName(std::u16string_view name);

}  // namespace tovrel::platform::registry
