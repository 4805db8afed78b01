/*
 * Checks the redaction applied to HTTP traffic before it is logged. CreateRedactedBodyStream
 * rewrites a body stream so that secret token and assertion values appear only as a byte count,
 * and RedactAuthorizationHeaders does the same for authorization header lines. Redacted passes a
 * string through a memory stream, the redacting stream and ReadStreamToBuffer, so each case is a
 * plain before-and-after pair. JSON bodies are matched on member names as a JSON parser decodes
 * them, form bodies on whole field names, and every other byte passes through unchanged.
 */
#include "http/trace_redaction.h"

#include <gtest/gtest.h>

#include <string>

#include "core/holders.h"
#include "core/stream_helpers.h"

namespace {

// Builds the input stream on the string's own bytes, so an empty string gives an empty stream. The
// result is compared byte for byte, embedded newlines and quotes included.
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
  // A long token shows that the count is the value's real length, here 187, not a fixed width.
  std::string token(187, 'T');
  // The count covers the raw bytes between the quotes, escapes included: the value a\"b counts 4
  // bytes. An unterminated value is masked to the end of the body, 12 bytes. A form value ends at
  // the next &, and the field name must match whole, so myassertion is left alone.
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

// What the JSON parser reads as a secret is what the log hides, however the text spells it.
TEST(TraceRedaction, MembersAsTheParserReadsThem) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  } cases[] = {
      {"escaped underscore", R"({"access\u005ftoken":"tok0.abc"})",
       R"({"access\u005ftoken":"<redacted, 8 bytes>"})"},
      {"upper-case hex, first letter", R"({"\u0061ccess_token":"abc", "id\u005Ftoken":"xy"})",
       R"({"\u0061ccess_token":"<redacted, 3 bytes>", "id\u005Ftoken":"<redacted, 2 bytes>"})"},
      {"escaped solidus and letters", R"({"refresh\u005f\u0074oken":"r1","\u0061ssertion":"a"})",
       R"({"refresh\u005f\u0074oken":"<redacted, 2 bytes>","\u0061ssertion":"<redacted, 1 bytes>"})"},
      {"value with escapes masked whole", R"({"access_token":"t\u006fk\"\\\/end"})",
       R"({"access_token":"<redacted, 17 bytes>"})"},
      {"nested objects and arrays",
       R"({"a":{"b":[{"access_token":"deep1"},{"x":{"id_token":"deep2"}}]}})",
       R"({"a":{"b":[{"access_token":"<redacted, 5 bytes>"},{"x":{"id_token":"<redacted, 5 bytes>"}}]}})"},
      {"duplicate keys: both masked", R"({"access_token":"first","access_token":"second"})",
       R"({"access_token":"<redacted, 5 bytes>","access_token":"<redacted, 6 bytes>"})"},
      // A quote inside a comment must not shift what counts as a string.
      {"comment with a quote", "{/* \" */\"access_token\":\"c1\"}",
       "{/* \" */\"access_token\":\"<redacted, 2 bytes>\"}"},
      {"line comment with a quote", "{\"a\":1 // \"\n,\"access_token\":\"c2\"}",
       "{\"a\":1 // \"\n,\"access_token\":\"<redacted, 2 bytes>\"}"},
      {"string value that looks like a member", R"({"note":"\"access_token\":\"v\"","x":1})",
       R"({"note":"\"access_token\":\"v\"","x":1})"},
      {"array element, not a name", R"(["access_token", "plain"])", R"(["access_token", "plain"])"},
      {"name outside ASCII", R"({"access_token\u00e9":"kept"})",
       R"({"access_token\u00e9":"kept"})"},
      {"surrogate pair before the name", R"({"\ud83d\ude00access_token":"kept"})",
       R"({"\ud83d\ude00access_token":"kept"})"},
      {"escaped NUL in the name", R"({"access_token\u0000":"kept"})",
       R"({"access_token\u0000":"kept"})"},
      {"bad escape: the parser refuses it", R"({"access\qtoken":"kept"})",
       R"({"access\qtoken":"kept"})"},
      {"short unicode escape", R"({"access\u5f":"kept"})", R"({"access\u5f":"kept"})"},
      // A JSON document keeps its structure: the form rule does not reach into its strings.
      {"form text inside a JSON string", R"({"error":"x&assertion=y","n":2})",
       R"({"error":"x&assertion=y","n":2})"},
      {"percent-encoded form name", "grant_type=x&%61ssertion=eyJ.a&access%5Ftoken=t+2",
       "grant_type=x&%61ssertion=<redacted, 5 bytes>&access%5Ftoken=<redacted, 3 bytes>"},
      {"form field without a value",
       "assertion&assertion=", "assertion&assertion=<redacted, 0 bytes>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Redacted(c.body), c.expected);
  }
}

// Header names match case-insensitively and whole, Authorization and Proxy-Authorization alike.
// The value after the colon and any space is counted, scheme included: Bearer tok0.secret is 18.
// CRLF, LF and a last line with no break are all kept as they were.
TEST(TraceRedaction, AuthorizationHeaderLines) {
  struct Case {
    const WCHAR* headers;
    const WCHAR* expected;
  } cases[] = {
      {WIDE("Authorization: Bearer tok0.secret\r\nAccept-encoding: gzip\r\n"),
       WIDE("Authorization: <redacted, 18 bytes>\r\nAccept-encoding: gzip\r\n")},
      {WIDE("X-Trace: 1\nproxy-authorization: Basic dXNlcjpwYXNz\n"),
       WIDE("X-Trace: 1\nproxy-authorization: <redacted, 18 bytes>\n")},
      {WIDE("AUTHORIZATION:Bearer x"), WIDE("AUTHORIZATION:<redacted, 8 bytes>")},
      {WIDE("X-Authorization-Hint: none\r\n"), WIDE("X-Authorization-Hint: none\r\n")},
      {WIDE(""), WIDE("")},
  };
  for (const Case& c : cases) {
    ScopedCoMem<WCHAR> redacted;
    ASSERT_EQ(RedactAuthorizationHeaders(c.headers, redacted.Receive()), S_OK);
    EXPECT_EQ(WString(redacted.Get()), WString(c.expected));
  }
  // The output starts as a non-null junk pointer, so the checks below show that a null input both
  // returns E_INVALIDARG and clears the output.
  WCHAR* out = reinterpret_cast<WCHAR*>(1);
  EXPECT_EQ(RedactAuthorizationHeaders(nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
