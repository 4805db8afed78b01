// Writing a script's trees to the registry and removing them again, and reading a script from
// a module's resources: what the registrar does on both systems, through the registry calls
// alone. Every key is named by its full path under a predefined root, so no handle outlives the
// one call that needs it.
#include "registrar_trees.h"

#include "win32/wide_path.h"

namespace tovrel::platform::registrar {

namespace {

// A key: a predefined root and a path under it (empty: the root itself).
struct Place {
  // A predefined root such as HKEY_LOCAL_MACHINE, which each registry call below takes as its base
  // key, with `path` passed as the sub-key.
  HKEY root = nullptr;
  WString path;

  // An empty path yields the bare name, so no path ever starts with a backslash. SplitKeyPath
  // rejects such paths with ERROR_BAD_PATHNAME. Example: {HKLM, "Software\\Classes"}.Child("Foo")
  // gives "Software\\Classes\\Foo".
  Place Child(const WString& name) const {
    return Place{root, path.empty() ? name : path + WIDE("\\") + name};
  }
};

// Where a tree's root key lives for this run.
Place TreeRoot(HKEY root, bool per_user) {
  // Only HKEY_CLASSES_ROOT trees are redirected, to Software\Classes under the user's or the
  // machine's root. This way they are written into one chosen hive rather than through the merged
  // view. Other roots are used as given, with an empty path.
  if (root != HKEY_CLASSES_ROOT) return Place{root, WIDE("")};
  return Place{per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, WIDE("Software\\Classes")};
}

// Opens `place` with `access`; ERROR_FILE_NOT_FOUND when it does not exist.
LONG Open(const Place& place, REGSAM access, HKEY* key) {
  // An empty path is passed as a null sub-key, so the root itself is opened.
  return RegOpenKeyExW(place.root, place.path.empty() ? nullptr : place.path.c_str(), 0, access,
                       key);
}

// Creates the key first, so a value can be set under a key that does not yet exist. Any type other
// than REG_DWORD is written as REG_SZ. The size counts the terminator: "abc" takes (3 + 1) * 2 = 8
// bytes.
LONG SetValue(const Place& place, const WString& name, const ScriptValue& value) {
  HKEY key = nullptr;
  LONG status =
      RegCreateKeyExW(place.root, place.path.empty() ? nullptr : place.path.c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  if (value.type == REG_DWORD) {
    status = RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&value.number), sizeof(DWORD));
  } else {
    status = RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(value.text.c_str()),
                            static_cast<DWORD>((value.text.size() + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
  return status;
}

// Deletes `place` with its subkeys; a missing key is no error.
LONG DeleteTree(const Place& place) {
  // With an empty path, the registry implementation in this document empties the root's subkeys
  // and values and keeps the root itself.
  LONG status = RegDeleteTreeW(place.root, place.path.c_str());
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

LONG DeleteValue(const Place& place, const WString& name) {
  HKEY key = nullptr;
  LONG status = Open(place, KEY_SET_VALUE, &key);
  if (status == ERROR_SUCCESS) {
    status = RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
  }
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Handles entries in script order and stops at the first failing status. Whatever was written
// before that failure stays in the registry. Child entries are handled depth-first, right after
// their key is created.
LONG Register(const Place& parent, const std::vector<ScriptEntry>& entries) {
  for (const ScriptEntry& entry : entries) {
    LONG status = ERROR_SUCCESS;
    Place place = parent.Child(entry.name);
    switch (entry.kind) {
      case ScriptEntry::Kind::kValue:
        // A value entry names a value of the key it sits in, so it goes on `parent`, not on a
        // subkey of that name.
        status = SetValue(parent, entry.name, entry.value);
        break;
      case ScriptEntry::Kind::kDelete:
        status = DeleteTree(place);
        break;
      case ScriptEntry::Kind::kKey: {
        // A forced key is deleted first so none of its old subkeys or values survive; it is then
        // created afresh.
        if (entry.force_remove) status = DeleteTree(place);
        HKEY key = nullptr;
        if (status == ERROR_SUCCESS) {
          status = RegCreateKeyExW(place.root, place.path.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
        }
        // The handle is only needed to make sure the key exists, so it is closed at once; values
        // are set later by path.
        if (key != nullptr) RegCloseKey(key);
        if (status == ERROR_SUCCESS && entry.has_value) {
          // An empty value name is the key's default value.
          status = SetValue(place, WString(), entry.value);
        }
        if (status == ERROR_SUCCESS) status = Register(place, entry.children);
        break;
      }
    }
    if (status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

// Whether `place` still holds a subkey or a value. ERROR_FILE_NOT_FOUND when it is gone.
LONG HoldsAnything(const Place& place, bool* holds) {
  // Enumerates index 0, first among subkeys and, only when there are none, among values.
  // ERROR_MORE_DATA still means something is there: its name did not fit the 256-character buffer.
  HKEY key = nullptr;
  LONG status = Open(place, KEY_READ, &key);
  if (status != ERROR_SUCCESS) return status;
  WCHAR name[256];
  DWORD length = 256;
  status = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
  if (status == ERROR_NO_MORE_ITEMS) {
    DWORD value_length = 256;
    status = RegEnumValueW(key, 0, name, &value_length, nullptr, nullptr, nullptr, nullptr);
  }
  RegCloseKey(key);
  if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    *holds = true;
    return ERROR_SUCCESS;
  }
  if (status == ERROR_NO_MORE_ITEMS) {
    *holds = false;
    return ERROR_SUCCESS;
  }
  return status;
}

// Undoes Register in entry order. Delete entries are skipped, since there is nothing of them to
// restore. A forced key goes with its whole tree. Any other key has its children unregistered
// first; it is then removed only if nothing else is left in it.
LONG Unregister(const Place& parent, const std::vector<ScriptEntry>& entries) {
  for (const ScriptEntry& entry : entries) {
    LONG status = ERROR_SUCCESS;
    Place place = parent.Child(entry.name);
    switch (entry.kind) {
      case ScriptEntry::Kind::kValue:
        status = DeleteValue(parent, entry.name);
        break;
      case ScriptEntry::Kind::kDelete:
        break;
      case ScriptEntry::Kind::kKey: {
        if (entry.force_remove) {
          status = DeleteTree(place);
          break;
        }
        HKEY key = nullptr;
        // Opened only to learn whether the key exists; a missing key means its children are
        // missing too.
        status = Open(place, KEY_READ, &key);
        if (status == ERROR_FILE_NOT_FOUND) {
          status = ERROR_SUCCESS;  // nothing of it to remove
          break;
        }
        if (key != nullptr) RegCloseKey(key);
        if (status == ERROR_SUCCESS) status = Unregister(place, entry.children);
        // A no_remove key keeps itself and its default value, but its children were still
        // unregistered above.
        if (status != ERROR_SUCCESS || entry.no_remove) break;
        if (entry.has_value) status = DeleteValue(place, WString());
        // Starts as true so that a failed check never leads to deleting the key.
        bool holds = true;
        if (status == ERROR_SUCCESS) status = HoldsAnything(place, &holds);
        if (status == ERROR_SUCCESS && !holds)
          status = RegDeleteKeyW(place.root, place.path.c_str());
        // The key can vanish between the check and the delete; that counts as done.
        if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
        break;
      }
    }
    if (status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

}  // namespace

HRESULT FromStatus(LONG status) {
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// A parse failure is reported as DISP_E_EXCEPTION, with the parser's "line N: ..." text sent to
// the debugger output.
HRESULT ReadScript(WStringView script, const RegistrarReplacement* replacements, UINT count,
                   std::vector<ScriptTree>* trees) {
  std::string error;
  if (!ParseScript(script, replacements, count, trees, &error)) {
    std::string line = "Registrar: the script cannot be read: " + error + "\n";
    OutputDebugStringA(line.c_str());
    return DISP_E_EXCEPTION;
  }
  return S_OK;
}

// Trees are handled in order, and the first failure ends the run. Trees written before it, and the
// failing tree's own earlier entries, remain.
HRESULT WriteTrees(const std::vector<ScriptTree>& trees, BOOL do_register, BOOL per_user) {
  for (const ScriptTree& tree : trees) {
    Place root = TreeRoot(tree.root, per_user != FALSE);
    LONG status =
        do_register != FALSE ? Register(root, tree.entries) : Unregister(root, tree.entries);
    if (status != ERROR_SUCCESS) return FromStatus(status);
  }
  return S_OK;
}

// The text of a script resource in UTF-16.
HRESULT ResourceText(HMODULE module, UINT id, WString* text) {
  // MAKEINTRESOURCEW takes only 16-bit ids, so a larger id can name no resource.
  if (id > 0xFFFF) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(static_cast<WORD>(id)), WIDE("REGISTRY"));
  if (resource == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  HGLOBAL loaded = LoadResource(module, resource);
  DWORD size = SizeofResource(module, resource);
  const auto* bytes = static_cast<const uint8_t*>(LockResource(loaded));
  if (bytes == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  // A leading FF FE marks UTF-16LE. Example: a size of 8 is the mark plus 3 units; an odd size
  // cannot hold whole units.
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    if (size % 2 != 0) return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    text->resize((size - 2) / 2);
    for (size_t i = 0; i < text->size(); ++i) {
      (*text)[i] = static_cast<WCHAR>(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8));
    }
    return S_OK;
  }
  // Any other resource is taken as UTF-8, with an optional EF BB BF mark dropped.
  std::string_view utf8(reinterpret_cast<const char*>(bytes), size);
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
  // Strict UTF-8: the three-byte surrogate forms that the registry's own files allow are not
  // text a script can hold.
  if (utf8.empty()) {
    // Handled apart because MultiByteToWideChar returns 0 for empty input, which the check below
    // would read as failure.
    text->clear();
    return S_OK;
  }
  // Two passes: the first only counts UTF-16 units, the second converts into a buffer of that
  // size. MB_ERR_INVALID_CHARS makes any malformed sequence fail.
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                  static_cast<int>(utf8.size()), nullptr, 0);
  if (units <= 0) return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
  text->resize(static_cast<size_t>(units));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                          text->data(), units) != units) {
    return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
  }
  return S_OK;
}

}  // namespace tovrel::platform::registrar
