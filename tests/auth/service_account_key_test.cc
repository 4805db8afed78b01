#include "auth/service_account_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/holders.h"
#include "core/stream_helpers.h"
#include "json/json_parser.h"
#include "support/wide_text.h"

namespace {

HRESULT ParseKey(const std::string& json, ServiceAccountJsonKey** key) {
  ComPtr<IStream> stream;
  HRESULT hr = CreateStreamOnBuffer(json.c_str(), json.size() + 1, stream.Receive());
  if (FAILED(hr)) return hr;
  return JsonParser::ParseObjectFromJson(stream.Get(), key);
}

using test_support::Narrow;

TEST(ServiceAccountJsonKey, ParsesTheFiveMembersAndIgnoresOthers) {
  const std::string json =
      "{\"type\": \"service_account\", \"project_id\": \"p\", \"private_key_id\": \"kid\","
      " \"private_key\": \"-----BEGIN PRIVATE KEY-----\\nAAAA\\n-----END PRIVATE KEY-----\\n\","
      " \"client_email\": \"svc@p.example.com\", \"client_id\": \"1234\", \"auth_uri\": 5}";
  ScopedRecord<ServiceAccountJsonKey> key;
  ASSERT_EQ(S_OK, ParseKey(json, key.Receive()));
  ASSERT_NE(nullptr, key.Get());
  EXPECT_EQ("kid", Narrow(key->private_key_id));
  EXPECT_EQ("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
            Narrow(key->private_key));
  EXPECT_EQ("svc@p.example.com", Narrow(key->client_email));
  EXPECT_EQ("1234", Narrow(key->client_id));
  EXPECT_EQ("service_account", Narrow(key->type));
}

// Every member is required; absent and JSON null are the same. An empty string is present.
TEST(ServiceAccountJsonKey, EachMissingMemberFailsTheParse) {
  const char* const kMembers[] = {"private_key_id", "private_key", "client_email", "client_id",
                                  "type"};
  for (const char* missing : kMembers) {
    for (bool as_null : {false, true}) {
      std::string json = "{";
      for (const char* member : kMembers) {
        if (std::strcmp(member, missing) == 0 && !as_null) continue;
        if (json.size() > 1) json += ", ";
        json += std::string("\"") + member + "\": ";
        json += std::strcmp(member, missing) == 0 ? "null" : "\"\"";
      }
      json += "}";
      SCOPED_TRACE(json);
      ServiceAccountJsonKey* key = reinterpret_cast<ServiceAccountJsonKey*>(0x1);
      EXPECT_EQ(E_FAIL, ParseKey(json, &key));
      EXPECT_EQ(nullptr, key);
    }
  }
  ScopedRecord<ServiceAccountJsonKey> key;
  EXPECT_EQ(S_OK, ParseKey("{\"private_key_id\": \"\", \"private_key\": \"\", \"client_email\": "
                           "\"\", \"client_id\": \"\", \"type\": \"\"}",
                           key.Receive()));
}

TEST(ServiceAccountJsonKey, TextThatIsNotAKeyFileFails) {
  struct {
    const char* json;
    HRESULT expected;
  } const cases[] = {
      {"not json", E_FAIL},
      {"", E_FAIL},  // parses as an empty record, which lacks every member
      {"{\"private_key_id\": 1, \"private_key\": \"\", \"client_email\": \"\", \"client_id\": "
       "\"\", \"type\": \"\"}",
       E_INVALIDARG},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.json);
    ServiceAccountJsonKey* key = reinterpret_cast<ServiceAccountJsonKey*>(0x1);
    EXPECT_EQ(row.expected, ParseKey(row.json, &key));
    EXPECT_EQ(nullptr, key);
  }
}

TEST(ServiceAccountJsonKey, ParseAllNeedsAllFive) {
  ScopedRecord<ServiceAccountJsonKey> key;
  ASSERT_EQ(S_OK, JsonParsingMappingTable<ServiceAccountJsonKey>::Create(key.Receive()));
  EXPECT_EQ(E_FAIL, key->ParseAll());
  WCHAR** fields[] = {&key->private_key_id, &key->private_key, &key->client_email, &key->client_id,
                      &key->type};
  for (WCHAR** field : fields) {
    EXPECT_EQ(E_FAIL, key->ParseAll());
    *field = static_cast<WCHAR*>(CoTaskMemAlloc(sizeof(WCHAR)));
    ASSERT_NE(nullptr, *field);
    **field = 0;
  }
  EXPECT_EQ(S_OK, key->ParseAll());
}

#if defined(__SANITIZE_ADDRESS__)
#define TOVREL_READS_FREED_MEMORY 0
#else
#define TOVREL_READS_FREED_MEMORY 1
#endif

// Destroying the record wipes every string. The check reads the blocks after they went back
// to the allocator, which the address sanitizer rightly forbids; it runs in the other builds.
TEST(ServiceAccountJsonKey, DestroyingWipesEveryString) {
  if (!TOVREL_READS_FREED_MEMORY) GTEST_SKIP() << "reads freed memory";
  const WString secret(200, WIDE('K'));
  ServiceAccountJsonKey* key = nullptr;
  ASSERT_EQ(S_OK, JsonParsingMappingTable<ServiceAccountJsonKey>::Create(&key));
  WCHAR** fields[] = {&key->private_key_id, &key->private_key, &key->client_email, &key->client_id,
                      &key->type};
  const volatile WCHAR* blocks[5] = {};
  for (int i = 0; i < 5; ++i) {
    *fields[i] = static_cast<WCHAR*>(CoTaskMemAlloc((secret.size() + 1) * sizeof(WCHAR)));
    ASSERT_NE(nullptr, *fields[i]);
    std::memcpy(*fields[i], secret.c_str(), (secret.size() + 1) * sizeof(WCHAR));
    blocks[i] = *fields[i];
  }
  ASSERT_EQ(S_OK, JsonParsingMappingTable<ServiceAccountJsonKey>::Delete(&key));
  EXPECT_EQ(nullptr, key);
  for (int i = 0; i < 5; ++i) {
    // The allocator may reuse the first bytes of a freed block for its own bookkeeping; the
    // rest must hold no character of the secret.
    int readable = 0;
    for (size_t at = 16; at < secret.size(); ++at) readable += blocks[i][at] == WIDE('K');
    EXPECT_EQ(0, readable) << "field " << i;
  }
}

}  // namespace
