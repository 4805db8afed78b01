// The registrar's script reader: turns a script (syntax in platform/registrar.h) into trees of
// keys and values, with replacements already made, before the registry is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registrar.h"
#include "platform/registry.h"

namespace tovrel::platform::registrar {

struct ScriptValue {
  DWORD type = REG_NONE;  // REG_SZ or REG_DWORD
  WString text;           // REG_SZ
  DWORD number = 0;       // REG_DWORD
};

struct ScriptEntry {
  enum class Kind { kKey, kValue, kDelete };
  Kind kind = Kind::kKey;
  bool force_remove = false;
  bool no_remove = false;
  WString name;
  bool has_value = false;  // a key's default value, or always for kValue
  ScriptValue value;
  std::vector<ScriptEntry> children;  // keys only
};

struct ScriptTree {
  HKEY root = nullptr;  // HKEY_CLASSES_ROOT, HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE
  std::vector<ScriptEntry> entries;
};

// Reads `script`. True with the trees; false with `error` saying what is wrong and on which
// line ("line 3: ...").
bool ParseScript(WStringView script, const RegistrarReplacement* replacements, UINT count,
                 std::vector<ScriptTree>* trees, std::string* error);

}  // namespace tovrel::platform::registrar
