// The type library's text: one item a line, fields separated by blanks. The parser checks
// everything that the loader and DispInvoke later rely on (unique DISPIDs and names, the
// [out, retval] parameter last), so that a loaded library needs no further checks.
#include "com/type_library_text.h"

#include <cerrno>
#include <cstdlib>

#include "com/guid_text.h"

namespace tovrel::platform::com {

namespace {

// Names are 1 to 255 characters long.
constexpr size_t kMaxNameLength = 255;
// DispInvoke calls a method with one pointer per parameter; it has calls for up to this many.
constexpr size_t kMaxParameters = 8;

// Splits on spaces and tabs only; runs of blanks collapse and no empty field is produced, e.g.
// "method  7\tGo" gives {"method", "7", "Go"}.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// ASCII letters, digits and underscores, not starting with a digit.
bool IsName(std::string_view text) {
  if (text.empty() || text.size() > kMaxNameLength) return false;
  if (text[0] >= '0' && text[0] <= '9') return false;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// ASCII case-insensitive (adding 32 maps A-Z to a-z), so every uniqueness check treats "Run" and
// "RUN" as the same name.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// A decimal number of at most `max`, digits only.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value) {
  // At most ten digits keeps the value below 10^10, so uint64_t cannot overflow before `max` is
  // checked. E.g. "4294967295" passes max 0xFFFFFFFF while "4294967296" fails; leading zeros are
  // allowed.
  if (text.empty() || text.size() > 10) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  if (result > max) return false;
  *value = result;
  return true;
}

// Decimal here, unlike the registry's hex: "1.10" gives 1 and 10. Only the first dot splits, so
// "1.2.3" fails because "2.3" is not all digits.
bool ParseVersion(std::string_view text, WORD* major, WORD* minor) {
  size_t dot = text.find('.');
  uint64_t high = 0, low = 0;
  if (dot == std::string_view::npos || !ParseNumber(text.substr(0, dot), 0xFFFF, &high) ||
      !ParseNumber(text.substr(dot + 1), 0xFFFF, &low)) {
    return false;
  }
  *major = static_cast<WORD>(high);
  *minor = static_cast<WORD>(low);
  return true;
}

// BSTR is the only parameter type accepted.
bool ParseType(std::string_view text, VARTYPE* type) {
  if (text != "BSTR") return false;
  *type = VT_BSTR;
  return true;
}

struct Flag {
  std::string_view word;
  WORD bits;
};

constexpr Flag kLibraryFlags[] = {
    {"restricted", LIBFLAG_FRESTRICTED},
    {"control", LIBFLAG_FCONTROL},
    {"hidden", LIBFLAG_FHIDDEN},
};

// "dual" makes the interface automation-compatible and dispatchable as well, as the
// platform's compiler marks dual interfaces.
constexpr Flag kInterfaceFlags[] = {
    {"dual", TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE},
    {"nonextensible", TYPEFLAG_FNONEXTENSIBLE},
    {"oleautomation", TYPEFLAG_FOLEAUTOMATION},
    {"hidden", TYPEFLAG_FHIDDEN},
};

// Every field from `first` on must be a word from the table; their bits are ORed, and repeats are
// harmless. The reason is written directly for an unknown word, and *flags is set only on success.
template <size_t N>
bool ParseFlags(const std::vector<std::string_view>& fields, size_t first, const Flag (&table)[N],
                WORD* flags, std::string* reason) {
  WORD result = 0;
  for (size_t i = first; i < fields.size(); ++i) {
    bool known = false;
    for (const Flag& flag : table) {
      if (fields[i] == flag.word) {
        result |= flag.bits;
        known = true;
      }
    }
    if (!known) {
      *reason = "unknown flag \"" + std::string(fields[i]) + "\"";
      return false;
    }
  }
  *flags = result;
  return true;
}

// Walks the table in order; each entry whose bits are all set is written and its bits cleared.
// E.g. FDUAL|FOLEAUTOMATION|FDISPATCHABLE|FHIDDEN gives " dual hidden" with no second "
// oleautomation"; FOLEAUTOMATION alone gives " oleautomation". Bits with no entry are dropped.
template <size_t N>
void AppendFlags(WORD flags, const Flag (&table)[N], std::string* line) {
  WORD left = flags;
  for (const Flag& flag : table) {
    if (flag.bits != 0 && (left & flag.bits) == flag.bits) {
      *line += " ";
      *line += flag.word;
      left = static_cast<WORD>(left & ~flag.bits);
    }
  }
}

// Parses a library line by line; each handler returns false with `reason_` set.
class Parser {
 public:
  // Line numbers start at 1. Looping while at <= size also handles a last line with no newline;
  // after a final newline the extra empty line is skipped. *library is assigned only when the
  // whole text passes.
  bool Parse(std::string_view text, TypeLibrary* library, TypeLibraryTextError* error) {
    size_t number = 0;
    size_t at = 0;
    while (at <= text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      at = end + 1;
      ++number;
      std::vector<std::string_view> fields = Fields(line);
      // Fields never yields an empty field, so fields[0][0] exists; a line whose first field
      // starts with '#' is a comment.
      if (fields.empty() || fields[0][0] == '#') continue;
      if (!Line(fields)) {
        *error = TypeLibraryTextError{number, reason_};
        return false;
      }
    }
    if (!Finish()) {
      *error = TypeLibraryTextError{0, reason_};
      return false;
    }
    *library = std::move(library_);
    return true;
  }

 private:
  bool Fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  // Order rules: the first non-blank, non-comment line must be the header, and only the library
  // line may come before the library line has been seen.
  bool Line(const std::vector<std::string_view>& fields) {
    std::string_view keyword = fields[0];
    if (!seen_header_) {
      if (fields.size() != 2 || keyword != "typelib" || fields[1] != "1") {
        return Fail("the first line must be \"typelib 1\"");
      }
      seen_header_ = true;
      return true;
    }
    if (keyword == "library") return LibraryLine(fields);
    if (!seen_library_) return Fail("\"" + std::string(keyword) + "\" before the library line");
    if (keyword == "interface") return InterfaceLine(fields);
    if (keyword == "method") return MethodLine(fields);
    if (keyword == "in" || keyword == "retval") return ParameterLine(fields);
    if (keyword == "coclass") return ClassLine(fields);
    return Fail("unknown line \"" + std::string(keyword) + "\"");
  }

  // Layout: library name GUID major.minor locale [flags]. The locale is a decimal of up to 32
  // bits; the checks run in field order, and the first bad field is the one reported.
  bool LibraryLine(const std::vector<std::string_view>& fields) {
    if (seen_library_) return Fail("a second library line");
    uint64_t lcid = 0;
    if (fields.size() < 5) return Fail("library needs a name, a GUID, a version and a locale");
    if (!IsName(fields[1])) return Fail("bad library name");
    if (!ParseGuid(fields[2], &library_.libid)) return Fail("bad library GUID");
    if (!ParseVersion(fields[3], &library_.major, &library_.minor)) return Fail("bad version");
    if (!ParseNumber(fields[4], 0xFFFFFFFFu, &lcid)) return Fail("bad locale");
    if (!ParseFlags(fields, 5, kLibraryFlags, &library_.flags, &reason_)) return false;
    library_.name = fields[1];
    library_.lcid = static_cast<LCID>(lcid);
    seen_library_ = true;
    return true;
  }

  // Starts a new current interface; clearing last_was_class_ lets method lines attach again.
  bool InterfaceLine(const std::vector<std::string_view>& fields) {
    TypeInterface type;
    if (fields.size() < 3) return Fail("interface needs a name and a GUID");
    if (!IsName(fields[1])) return Fail("bad interface name");
    if (!ParseGuid(fields[2], &type.iid)) return Fail("bad interface GUID");
    if (!ParseFlags(fields, 3, kInterfaceFlags, &type.flags, &reason_)) return false;
    type.name = fields[1];
    if (!UniqueType(type.name, type.iid)) return false;
    library_.interfaces.push_back(std::move(type));
    last_was_class_ = false;
    return true;
  }

  // A method attaches to the last interface and is refused once a coclass line has followed it. A
  // DISPID runs from 1 to 0x7FFFFFFF; DISPIDs and names need only be unique within their
  // interface.
  bool MethodLine(const std::vector<std::string_view>& fields) {
    TypeMethod method;
    uint64_t id = 0;
    if (library_.interfaces.empty() || last_was_class_) return Fail("method outside an interface");
    if (fields.size() != 3) return Fail("method needs a DISPID and a name");
    if (!ParseNumber(fields[1], 0x7FFFFFFF, &id) || id == 0) return Fail("bad DISPID");
    if (!IsName(fields[2])) return Fail("bad method name");
    TypeInterface& owner = library_.interfaces.back();
    for (const TypeMethod& other : owner.methods) {
      if (other.id == static_cast<DISPID>(id)) return Fail("DISPID used twice");
      if (SameName(other.name, fields[2])) return Fail("method name used twice");
    }
    method.id = static_cast<DISPID>(id);
    method.name = fields[2];
    owner.methods.push_back(std::move(method));
    return true;
  }

  // A parameter attaches to the last method of the last interface; "retval" and "in" differ only
  // in the retval mark.
  bool ParameterLine(const std::vector<std::string_view>& fields) {
    TypeParameter parameter;
    if (library_.interfaces.empty() || last_was_class_ ||
        library_.interfaces.back().methods.empty()) {
      return Fail("parameter outside a method");
    }
    if (fields.size() != 3) return Fail("parameter needs a name and a type");
    if (!IsName(fields[1])) return Fail("bad parameter name");
    if (!ParseType(fields[2], &parameter.type)) {
      return Fail("unsupported type \"" + std::string(fields[2]) + "\"");
    }
    TypeMethod& method = library_.interfaces.back().methods.back();
    // Nothing may follow a retval parameter, which keeps it last; the limit of eight counts it
    // too.
    if (method.HasRetval()) return Fail("parameter after the retval parameter");
    if (method.parameters.size() == kMaxParameters) return Fail("too many parameters");
    for (const TypeParameter& other : method.parameters) {
      if (SameName(other.name, fields[1])) return Fail("parameter name used twice");
    }
    parameter.name = fields[1];
    parameter.retval = fields[0] == "retval";
    method.parameters.push_back(std::move(parameter));
    return true;
  }

  // Layout: coclass name GUID interface [noncreatable]; the class is creatable unless the fifth
  // field is present.
  bool ClassLine(const std::vector<std::string_view>& fields) {
    TypeClass type;
    if (fields.size() < 4 || fields.size() > 5) {
      return Fail("coclass needs a name, a GUID and an interface");
    }
    if (!IsName(fields[1])) return Fail("bad class name");
    if (!ParseGuid(fields[2], &type.clsid)) return Fail("bad class GUID");
    if (fields.size() == 5 && fields[4] != "noncreatable") {
      return Fail("unknown flag \"" + std::string(fields[4]) + "\"");
    }
    size_t index = 0;
    // The interface is found by exact, case-sensitive name among earlier interface lines and
    // stored as its index.
    while (index < library_.interfaces.size() && library_.interfaces[index].name != fields[3]) {
      ++index;
    }
    if (index == library_.interfaces.size()) return Fail("class of an unknown interface");
    type.name = fields[1];
    type.flags = fields.size() == 5 ? 0 : TYPEFLAG_FCANCREATE;
    type.interface = index;
    if (!UniqueType(type.name, type.clsid)) return false;
    library_.classes.push_back(std::move(type));
    last_was_class_ = true;
    return true;
  }

  // Names (case-insensitively) and GUIDs must be unique across interfaces and classes together, so
  // a class cannot reuse an interface's GUID either.
  bool UniqueType(const std::string& name, const GUID& guid) {
    for (const TypeInterface& other : library_.interfaces) {
      if (SameName(other.name, name)) return Fail("type name used twice");
      if (other.iid == guid) return Fail("type GUID used twice");
    }
    for (const TypeClass& other : library_.classes) {
      if (SameName(other.name, name)) return Fail("type name used twice");
      if (other.clsid == guid) return Fail("type GUID used twice");
    }
    return true;
  }

  bool Finish() {
    if (!seen_header_) return Fail("empty text");
    if (!seen_library_) return Fail("no library line");
    return true;
  }

  TypeLibrary library_;
  std::string reason_;
  bool seen_header_ = false;
  bool seen_library_ = false;
  // Set by a coclass line; it closes the current interface to methods and parameters until the
  // next interface line.
  bool last_was_class_ = false;
};

}  // namespace

// The retval parameter is not an input, so it is left out of the count.
size_t TypeMethod::InputCount() const {
  return HasRetval() ? parameters.size() - 1 : parameters.size();
}

bool ParseTypeLibraryText(std::string_view text, TypeLibrary* library,
                          TypeLibraryTextError* error) {
  Parser parser;
  return parser.Parse(text, library, error);
}

// Lines are emitted in the order the parser requires: header, library, each interface followed by
// its methods and their parameters, then the classes, so every class names an interface that comes
// before it. Version and locale are decimal, as ParseNumber reads them.
std::string FormatTypeLibraryText(const TypeLibrary& library) {
  std::string text = "typelib 1\n";
  text += "library " + library.name + " " + FormatGuid(library.libid) + " " +
          std::to_string(library.major) + "." + std::to_string(library.minor) + " " +
          std::to_string(library.lcid);
  AppendFlags(library.flags, kLibraryFlags, &text);
  text += "\n";
  for (const TypeInterface& type : library.interfaces) {
    text += "interface " + type.name + " " + FormatGuid(type.iid);
    AppendFlags(type.flags, kInterfaceFlags, &text);
    text += "\n";
    for (const TypeMethod& method : type.methods) {
      text += "method " + std::to_string(method.id) + " " + method.name + "\n";
      for (const TypeParameter& parameter : method.parameters) {
        text += (parameter.retval ? "retval " : "in ") + parameter.name + " BSTR\n";
      }
    }
  }
  for (const TypeClass& type : library.classes) {
    text += "coclass " + type.name + " " + FormatGuid(type.clsid) + " " +
            library.interfaces[type.interface].name;
    // A class without TYPEFLAG_FCANCREATE gets the one class flag the parser knows.
    if ((type.flags & TYPEFLAG_FCANCREATE) == 0) text += " noncreatable";
    text += "\n";
  }
  return text;
}

}  // namespace tovrel::platform::com
