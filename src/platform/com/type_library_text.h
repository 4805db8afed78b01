// The text form of a type library (described in platform/oleauto.h): the parsed model, the
// parser and the writer of its canonical form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/oleauto.h"

namespace tovrel::platform::com {

struct TypeParameter {
  std::string name;
  VARTYPE type = VT_BSTR;
  bool retval = false;  // the [out, retval] result; always the last parameter
};

struct TypeMethod {
  DISPID id = 0;
  std::string name;
  std::vector<TypeParameter> parameters;

  // The number of "in" parameters: the arguments a caller passes.
  size_t InputCount() const;
  bool HasRetval() const { return !parameters.empty() && parameters.back().retval; }
};

struct TypeInterface {
  std::string name;
  GUID iid{};
  WORD flags = 0;  // TYPEFLAG_*
  std::vector<TypeMethod> methods;
};

struct TypeClass {
  std::string name;
  GUID clsid{};
  WORD flags = 0;        // TYPEFLAG_FCANCREATE unless "noncreatable"
  size_t interface = 0;  // index in TypeLibrary::interfaces: the default interface
};

struct TypeLibrary {
  std::string name;
  GUID libid{};
  WORD major = 0;
  WORD minor = 0;
  LCID lcid = 0;
  WORD flags = 0;  // LIBFLAG_*
  std::vector<TypeInterface> interfaces;
  std::vector<TypeClass> classes;
};

// Why a text is not a library: the 1-based line (0 for the text as a whole) and a reason.
struct TypeLibraryTextError {
  size_t line = 0;
  std::string reason;
};

// Reads a library's text. On failure returns false with `*error` set and `*library` left
// unchanged.
bool ParseTypeLibraryText(std::string_view text, TypeLibrary* library, TypeLibraryTextError* error);

// The canonical text of `library`: no comments or blank lines, one space between fields,
// "\n" line ends. Parsing it gives `library` back.
std::string FormatTypeLibraryText(const TypeLibrary& library);

}  // namespace tovrel::platform::com
