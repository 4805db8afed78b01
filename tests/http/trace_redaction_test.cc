#include "http/trace_redaction.h"

#include <gtest/gtest.h>

#include <string>

#include "core/holders.h"
#include "core/stream_helpers.h"

namespace {

std::string Redacted(const std::string& body) {
  ComPtr<IStream> stream;
  EXPECT_EQ(CreateStreamOnBuffer(body.data(), body.size(), stream.Receive()), S_OK);
  ComPtr<IStream> redacted;
  EXPECT_EQ(CreateRedactedBodyStream(stream.Get(), redacted.Receive()), S_OK);
  ScopedArray<BYTE> bytes;
  uint32_t size = 0;
  EXPECT_EQ(ReadStreamToBuffer(redacted.Get(), false, bytes.Receive(), &size), S_OK);
  return std::string(reinterpret_cast<const char*>(bytes.Get()), size);
}

TEST(TraceRedaction, TokenValuesInBodies) {
  std::string token(187, 'T');
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {"{\"access_token\": \"" + token + "\", \"expires_in\": 3599}",
       "{\"access_token\": \"<redacted, 187 bytes>\", \"expires_in\": 3599}"},
      {"{\n  \"access_token\" :\n  \"tok0.abc\",\n  \"id_token\":\"eyJ.x.y\",\n"
       "  \"refresh_token\":\"rt-r\", \"token_type\": \"Bearer\"\n}",
       "{\n  \"access_token\" :\n  \"<redacted, 8 bytes>\",\n  \"id_token\":\"<redacted, 7 "
       "bytes>\",\n  \"refresh_token\":\"<redacted, 4 bytes>\", \"token_type\": \"Bearer\"\n}"},
      {"{\"assertion\":\"a\\\"b\"}", "{\"assertion\":\"<redacted, 4 bytes>\"}"},
      {"{\"access_token\":\"\"}", "{\"access_token\":\"<redacted, 0 bytes>\"}"},
      {"{\"access_token\": 12}", "{\"access_token\": 12}"},              // not a string: left
      {"{\"note\": \"access_token\"}", "{\"note\": \"access_token\"}"},  // a value, not a name
      {"{\"access_token\": \"unterminated", "{\"access_token\": \"<redacted, 12 bytes>"},
      {"grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=eyJ.a.b",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=<redacted, 7 "
       "bytes>"},
      {"assertion=abc&x=1", "assertion=<redacted, 3 bytes>&x=1"},
      {"myassertion=abc", "myassertion=abc"},
      {"{\"error\": \"invalid_grant\"}", "{\"error\": \"invalid_grant\"}"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Redacted(c.body), c.expected);
  }
}

TEST(TraceRedaction, AuthorizationHeaderLines) {
  struct Case {
    const char16_t* headers;
    const char16_t* expected;
  } cases[] = {
      {u"Authorization: Bearer tok0.secret\r\nAccept-encoding: gzip\r\n",
       u"Authorization: <redacted, 18 bytes>\r\nAccept-encoding: gzip\r\n"},
      {u"X-Trace: 1\nproxy-authorization: Basic dXNlcjpwYXNz\n",
       u"X-Trace: 1\nproxy-authorization: <redacted, 18 bytes>\n"},
      {u"AUTHORIZATION:Bearer x", u"AUTHORIZATION:<redacted, 8 bytes>"},
      {u"X-Authorization-Hint: none\r\n", u"X-Authorization-Hint: none\r\n"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    ScopedCoMem<WCHAR> redacted;
    ASSERT_EQ(RedactAuthorizationHeaders(c.headers, redacted.Receive()), S_OK);
    EXPECT_EQ(std::u16string(redacted.Get()), std::u16string(c.expected));
  }
  WCHAR* out = reinterpret_cast<WCHAR*>(1);
  EXPECT_EQ(RedactAuthorizationHeaders(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
