// Type-library registration: the keys under Classes that let a client find a library by its
// identifier and version (LoadRegTypeLib), and the interface keys that tie each automation
// interface to its library and to the automation marshaler.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "com/guid_text.h"
#include "com/registry_strings.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "registry/hive_store.h"
#include "win32/no_throw.h"

namespace {

using tovrel::platform::com::FormatGuidW;
using tovrel::platform::com::GetString;
using tovrel::platform::com::KeyExists;
using tovrel::platform::com::KeyIsEmpty;
using tovrel::platform::com::SetString;
using tovrel::platform::com::SubkeyNames;

// The automation marshaler, the proxy/stub class of every automation-compatible interface.
constexpr char16_t kAutomationMarshaler[] = u"{00020424-0000-0000-C000-000000000046}";
// Interfaces that are registered: those an automation client can reach.
constexpr WORD kRegisteredInterfaceFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;

// Where a registration goes: the machine's classes or the user's.
struct Classes {
  // Key under which this registration's Software\Classes paths are opened; Path only prefixes, so
  // Path(u"Interface\\{iid}") gives Software\Classes\Interface\{iid} under this root.
  HKEY root;
  std::u16string Path(const std::u16string& below) const { return u"Software\\Classes\\" + below; }
};

// The two registration targets; Locked maps each root to the hive whose write lock it takes.
const Classes kMachine{HKEY_LOCAL_MACHINE};
const Classes kUser{HKEY_CURRENT_USER};

// Lowercase hexadecimal without prefix or leading zeros, e.g. 10 gives "a" and locale 0x409 gives
// "409"; 16 chars hold the eight digits of a 32-bit value plus the terminator, and the ASCII
// output widens char by char.
std::u16string Hex(unsigned value) {
  char text[16];
  snprintf(text, sizeof(text), "%x", value);
  return std::u16string(text, text + strlen(text));
}

// Decimal text for the FLAGS value, e.g. library flags 6 give "6".
std::u16string Decimal(unsigned value) {
  std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Version key name in hex, e.g. 1.10 gives "1.a"; Unregister rebuilds the same text and
// LoadRegTypeLib parses it back with ParseVersion.
std::u16string VersionText(WORD major, WORD minor) { return Hex(major) + u"." + Hex(minor); }

// Relative to the classes root: Register and Unregister prefix it with Path, LoadRegTypeLib reads
// it directly under HKEY_CLASSES_ROOT.
std::u16string LibraryKey(const GUID& libid) { return u"TypeLib\\" + FormatGuidW(libid); }

// Case-insensitive comparison, so key names and GUID text match whatever case they were stored in.
bool SameText(const std::u16string& a, const std::u16string& b) {
  return lstrcmpiW(a.c_str(), b.c_str()) == 0;
}

// Writes the version key (library name, FLAGS, HELPDIR, locale\win64 path), then one Interface key
// per qualifying type. A failed write yields TYPE_E_REGISTRYACCESS, a failed COM call its own
// HRESULT; keys written before either failure stay.
HRESULT Register(const Classes& classes, ITypeLib* library, const OLECHAR* full_path,
                 const OLECHAR* help_dir) {
  if (library == nullptr || full_path == nullptr) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  HRESULT hr = library->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  // The attributes are copied so they can be released at once, before any early return.
  TLIBATTR lib = *attr;
  library->ReleaseTLibAttr(attr);
  BSTR name = nullptr;
  // Index -1 asks for the library's own name rather than a type's.
  hr = library->GetDocumentation(-1, &name, nullptr, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  std::u16string library_name(name != nullptr ? name : u"");
  SysFreeString(name);

  std::u16string libid = FormatGuidW(lib.guid);
  std::u16string version = VersionText(lib.wMajorVerNum, lib.wMinorVerNum);
  std::u16string version_key = classes.Path(LibraryKey(lib.guid) + u"\\" + version);
  // The && chain stops at the first failed write, leaving `written` false.
  bool written =
      SetString(classes.root, version_key, nullptr, library_name) &&
      SetString(classes.root, version_key + u"\\FLAGS", nullptr, Decimal(lib.wLibFlags)) &&
      SetString(classes.root, version_key + u"\\HELPDIR", nullptr,
                help_dir != nullptr ? help_dir : u"") &&
      SetString(classes.root, version_key + u"\\" + Hex(lib.lcid) + u"\\win64", nullptr, full_path);
  // `written` in the condition ends the loop after the first failed write, so the result becomes
  // TYPE_E_REGISTRYACCESS.
  for (UINT index = 0; written && index < library->GetTypeInfoCount(); ++index) {
    ITypeInfo* info = nullptr;
    TYPEATTR* type = nullptr;
    BSTR type_name = nullptr;
    hr = library->GetTypeInfo(index, &info);
    // Nothing is held yet at this point, so returning directly leaks nothing.
    if (FAILED(hr)) return hr;
    hr = info->GetTypeAttr(&type);
    // The name is only asked for once the attributes exist, so `type` is non-null whenever hr
    // succeeded.
    if (SUCCEEDED(hr))
      hr = info->GetDocumentation(MEMBERID_NIL, &type_name, nullptr, nullptr, nullptr);
    // Only interface and dispatch types marked dual or oleautomation are registered; coclasses and
    // plain interfaces get no key.
    bool wanted = SUCCEEDED(hr) &&
                  (type->typekind == TKIND_INTERFACE || type->typekind == TKIND_DISPATCH) &&
                  (type->wTypeFlags & kRegisteredInterfaceFlags) != 0;
    std::u16string key =
        SUCCEEDED(hr) ? classes.Path(u"Interface\\" + FormatGuidW(type->guid)) : u"";
    if (wanted) {
      // The default name, both proxy/stub values and the TypeLib default plus its Version value;
      // Unregister later matches exactly that TypeLib/Version pair.
      written =
          SetString(classes.root, key, nullptr, type_name != nullptr ? type_name : u"") &&
          SetString(classes.root, key + u"\\ProxyStubClsid", nullptr, kAutomationMarshaler) &&
          SetString(classes.root, key + u"\\ProxyStubClsid32", nullptr, kAutomationMarshaler) &&
          SetString(classes.root, key + u"\\TypeLib", nullptr, libid) &&
          SetString(classes.root, key + u"\\TypeLib", u"Version", version);
    }
    // Cleanup runs for wanted and unwanted types alike before a failed hr is returned.
    SysFreeString(type_name);
    if (type != nullptr) info->ReleaseTypeAttr(type);
    info->Release();
    if (FAILED(hr)) return hr;
  }
  return written ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Only SYS_WIN64 and SYS_WIN32 are accepted. Nothing is touched unless the exact platform key
// exists; then matching interface keys go first, after them the platform, locale, version and
// library keys, each parent only once it holds nothing else.
HRESULT Unregister(const Classes& classes, REFGUID libid, WORD major, WORD minor, LCID locale,
                   SYSKIND syskind) {
  if (syskind != SYS_WIN64 && syskind != SYS_WIN32) return E_INVALIDARG;
  std::u16string library_key = classes.Path(LibraryKey(libid));
  std::u16string version = VersionText(major, minor);
  std::u16string version_key = library_key + u"\\" + version;
  std::u16string locale_key = version_key + u"\\" + Hex(locale);
  // E.g. version 1.0, locale 0x409, SYS_WIN32 gives
  // Software\Classes\TypeLib\{libid}\1.0\409\win32.
  std::u16string platform_key = locale_key + (syskind == SYS_WIN64 ? u"\\win64" : u"\\win32");
  if (!KeyExists(classes.root, platform_key)) return TYPE_E_REGISTRYACCESS;

  // The interfaces that this library and version registered; those of other libraries, or
  // of another version of this one, stay.
  std::u16string libid_text = FormatGuidW(libid);
  std::u16string interfaces = classes.Path(u"Interface");
  for (const std::u16string& iid : SubkeyNames(classes.root, interfaces)) {
    std::u16string key = interfaces + u"\\" + iid;
    std::u16string owner;
    std::u16string owner_version;
    // Deletion happens only when both TypeLib values were read and both match; a failed deletion
    // stops here, with interface keys deleted before it gone.
    if (GetString(classes.root, key + u"\\TypeLib", nullptr, &owner) &&
        GetString(classes.root, key + u"\\TypeLib", u"Version", &owner_version) &&
        SameText(owner, libid_text) && SameText(owner_version, version) &&
        RegDeleteTreeW(classes.root, key.c_str()) != ERROR_SUCCESS) {
      return TYPE_E_REGISTRYACCESS;
    }
  }

  // The platform key has no subkeys, so RegDeleteKeyW is enough.
  if (RegDeleteKeyW(classes.root, platform_key.c_str()) != ERROR_SUCCESS) {
    return TYPE_E_REGISTRYACCESS;
  }
  // The locale key survives while the other platform's subkey is still under it.
  if (KeyIsEmpty(classes.root, locale_key) &&
      RegDeleteKeyW(classes.root, locale_key.c_str()) != ERROR_SUCCESS) {
    return TYPE_E_REGISTRYACCESS;
  }
  // The version goes once no locale is left: only FLAGS and HELPDIR may remain.
  bool other_locale = false;
  // Any subkey besides FLAGS and HELPDIR counts as a remaining locale.
  for (const std::u16string& name : SubkeyNames(classes.root, version_key)) {
    if (!SameText(name, u"FLAGS") && !SameText(name, u"HELPDIR")) other_locale = true;
  }
  // RegDeleteTreeW takes FLAGS and HELPDIR along with the version key.
  if (!other_locale && RegDeleteTreeW(classes.root, version_key.c_str()) != ERROR_SUCCESS) {
    return TYPE_E_REGISTRYACCESS;
  }
  // The library key goes once its last version is gone.
  if (KeyIsEmpty(classes.root, library_key) &&
      RegDeleteKeyW(classes.root, library_key.c_str()) != ERROR_SUCCESS) {
    return TYPE_E_REGISTRYACCESS;
  }
  return S_OK;
}

// Reads "major.minor" in hexadecimal.
bool ParseVersion(const std::u16string& text, unsigned* major, unsigned* minor) {
  // Each char16_t is narrowed to one char, so only ASCII digits and the dot parse as expected.
  std::string narrow(text.begin(), text.end());
  char tail = 0;
  // `tail` catches anything after the minor number: "1.a" gives two conversions (1 and 10), "1.a
  // x" gives three and is rejected.
  return sscanf(narrow.c_str(), "%x.%x%c", major, minor, &tail) == 2 && *major <= 0xFFFF &&
         *minor <= 0xFFFF;
}

// A registration's many writes and the reads that decide them are one unit: another
// registration of the library waits for it instead of finding it half done.
HRESULT Locked(const Classes& classes, const std::function<HRESULT()>& run) {
  using tovrel::platform::registry::HiveId;
  // The lock is held for the whole of run() and released when Locked returns.
  tovrel::platform::registry::HiveWriteLock lock(
      classes.root == HKEY_LOCAL_MACHINE ? HiveId::kMachine : HiveId::kUser);
  // When the lock cannot be taken, run() is not called at all.
  if (lock.status() != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
  return run();
}

}  // namespace

extern "C" {

// Machine registration under the machine hive's lock, inside NoThrow with E_OUTOFMEMORY as its
// fallback result.
HRESULT RegisterTypeLib(ITypeLib* library, const OLECHAR* full_path, const OLECHAR* help_dir) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    return Locked(kMachine, [&] { return Register(kMachine, library, full_path, help_dir); });
  });
}

// Same as RegisterTypeLib but under HKEY_CURRENT_USER and the user hive's lock.
HRESULT RegisterTypeLibForUser(ITypeLib* library, const OLECHAR* full_path,
                               const OLECHAR* help_dir) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    return Locked(kUser, [&] { return Register(kUser, library, full_path, help_dir); });
  });
}

// Removes the machine registration; the version, locale and platform must match what was
// registered.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale, SYSKIND syskind) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    return Locked(kMachine,
                  [&] { return Unregister(kMachine, libid, major, minor, locale, syskind); });
  });
}

// Removes the per-user registration, under the user hive's lock.
HRESULT UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID locale,
                                 SYSKIND syskind) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    return Locked(kUser, [&] { return Unregister(kUser, libid, major, minor, locale, syskind); });
  });
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale, ITypeLib** library) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (library == nullptr) return E_INVALIDARG;
    *library = nullptr;
    // The highest registered minor version of `major` that is at least `minor`.
    std::u16string library_key = LibraryKey(libid);
    // An empty `best` means nothing found yet, since 0 is a valid minor and cannot serve as the
    // marker.
    std::u16string best;
    unsigned best_minor = 0;
    for (const std::u16string& name : SubkeyNames(HKEY_CLASSES_ROOT, library_key)) {
      unsigned found_major = 0;
      unsigned found_minor = 0;
      if (!ParseVersion(name, &found_major, &found_minor) || found_major != major ||
          found_minor < minor || (!best.empty() && found_minor <= best_minor)) {
        continue;
      }
      best = name;
      best_minor = found_minor;
    }
    if (best.empty()) return TYPE_E_LIBNOTREGISTERED;
    std::u16string version_key = library_key + u"\\" + best;
    std::u16string path;
    // Tries, in order, the requested locale and then locale 0, win64 before win32 in each. E.g.
    // 0x409 tries 409\win64, 409\win32, 0\win64, 0\win32; the empty check keeps the first path
    // found.
    for (const std::u16string& lcid : {Hex(locale), std::u16string(u"0")}) {
      for (const char16_t* platform : {u"win64", u"win32"}) {
        if (path.empty()) {
          GetString(HKEY_CLASSES_ROOT, version_key + u"\\" + lcid + u"\\" + platform, nullptr,
                    &path);
        }
      }
    }
    if (path.empty()) return TYPE_E_LIBNOTREGISTERED;
    // The library is loaded from the registered file path, and the result fills *library.
    return LoadTypeLib(path.c_str(), library);
  });
}

}  // extern "C"
