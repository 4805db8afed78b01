// Readable names for the rows of parameterised tests. A row struct has a `name`; the test's
// name is that text with everything but letters and digits turned into '_'. Each row struct
// also has a `PrintTo` beside it that prints the name, so that neither changes from one build
// to the next (gtest would otherwise print a row as its raw bytes, pointers included):
//   void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace test_support {

// For INSTANTIATE_TEST_SUITE_P(..., ::testing::ValuesIn(rows), test_support::CaseName<Row>).
template <typename Row>
std::string CaseName(const ::testing::TestParamInfo<Row>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != 0; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

}  // namespace test_support
