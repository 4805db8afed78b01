// Small registry helpers for the COM runtime: the class keys it reads and writes hold string
// values only.
#pragma once

#include <string>
#include <vector>

#include "platform/registry.h"

namespace tovrel::platform::com {

// Writes the string `value` (with its terminator) as the value `name` (null: the default
// value) of `path`, creating the key and the keys above it.
bool SetString(HKEY root, const std::u16string& path, const char16_t* name,
               const std::u16string& value);
// The string value `name` (null: the default value) of `path`, without terminator; false
// when the key or value does not exist or is not a string.
bool GetString(HKEY root, const std::u16string& path, const char16_t* name, std::u16string* value);
// The names of the subkeys of `path`; empty when it does not exist.
std::vector<std::u16string> SubkeyNames(HKEY root, const std::u16string& path);
bool KeyExists(HKEY root, const std::u16string& path);
// True when `path` exists and has no values and no subkeys.
bool KeyIsEmpty(HKEY root, const std::u16string& path);

}  // namespace tovrel::platform::com
