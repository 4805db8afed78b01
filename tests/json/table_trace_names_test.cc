// The per-record table functions report under the record's own name, so a failure report
// says which record type was being read or written.
#include <gtest/gtest.h>

#include <string>

#include "auth/service_account_key.h"
#include "auth/oauth_login_data.h"
#include "support/debug_capture.h"
#include "component/version_information.h"
#include "json/json_parser.h"

namespace {

// Passes a null record to BuildJsonFromObject and returns the debug output it produced; the call
// must still answer E_INVALIDARG.
template <typename T>
std::string FailingBuildReport() {
  DebugOutputCapture capture;
  IStream* stream = nullptr;
  JsonWriter* writer = nullptr;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  EXPECT_EQ(JsonWriter::CreateInstance(stream, &writer), S_OK);
  EXPECT_EQ(JsonParsingMappingTable<T>::BuildJsonFromObject(nullptr, writer), E_INVALIDARG);
  writer->Release();
  stream->Release();
  return capture.Text();
}

// Parses from a null source and returns the debug output; the call must answer E_INVALIDARG and
// leave the record null.
template <typename T>
std::string FailingParseReport() {
  DebugOutputCapture capture;
  T* record = nullptr;
  EXPECT_EQ(JsonParsingMappingTable<T>::ParseObjectFromJson(nullptr, &record), E_INVALIDARG);
  EXPECT_EQ(record, nullptr);
  return capture.Text();
}

}  // namespace

// Each report must name the record type in the failing function's name; the expected text stops at
// "@ " so the match does not depend on where the assertion sits in json_parser.h.
TEST(TableTraceNames, EachRecordTypeReportsUnderItsOwnName) {
  struct Case {
    std::string report;
    const char* expected;
  } cases[] = {
      {FailingBuildReport<JWTHeader>(),
       "Assertion failure in: JsonParsingMappingTable<class JWTHeader>::BuildJsonFromObject "
       "[json\\json_parser.h @ "},
      {FailingBuildReport<JWTClaimSet>(),
       "Assertion failure in: JsonParsingMappingTable<class JWTClaimSet>::BuildJsonFromObject "
       "[json\\json_parser.h @ "},
      {FailingParseReport<ServiceAccountJsonKey>(),
       "Assertion failure in: "
       "JsonParsingMappingTable<class ServiceAccountJsonKey>::ParseObjectFromJson "
       "[json\\json_parser.h @ "},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.report.find(c.expected), std::string::npos) << c.report;
  }
}
