// Build tool: checks a type library's text and writes its canonical form, the file that a
// module embeds as its resource "TYPELIB" 1. A text that is not a valid library fails the
// build with the line and the reason.
//   tovrel_typelib_compiler SOURCE OUTPUT
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "com/type_library_text.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SOURCE OUTPUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  tovrel::platform::com::TypeLibrary library;
  tovrel::platform::com::TypeLibraryTextError error;
  if (!tovrel::platform::com::ParseTypeLibraryText(text.str(), &library, &error)) {
    fprintf(stderr, "%s:%zu: %s\n", argv[1], error.line, error.reason.c_str());
    return 1;
  }
  std::string output = tovrel::platform::com::FormatTypeLibraryText(library);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << output;
  out.close();
  if (!out) {
    fprintf(stderr, "%s: cannot write\n", argv[2]);
    return 1;
  }
  return 0;
}
