// The JWT records: the header and the claim set whose JSON texts become the first two
// segments of an assertion. Both are built into JSON through their mapping tables only.
#pragma once

#include <cstdint>

#include "json/json_parser.h"
#include "platform/platform.h"

// {"alg": "RS256", "typ": "JWT"}. The strings are constants the header never owns; destroying
// it frees only the record (JsonParsingMappingTable<JWTHeader>::Delete, or ScopedRecord).
class JWTHeader {
 public:
  // Makes a header pointing to "RS256" and "JWT". `*header` is nulled first. Returns
  // E_INVALIDARG for a null out-pointer, E_OUTOFMEMORY. The caller destroys the header.
  [[nodiscard]] static HRESULT CreateInstance(JWTHeader** header);

  const WCHAR* alg = kAlgorithm;
  const WCHAR* typ = kType;

  static constexpr const WCHAR* kAlgorithm = WIDE("RS256");
  static constexpr const WCHAR* kType = WIDE("JWT");
};

// The claims of a JWT-bearer assertion. The four strings are task memory owned by the record;
// destroying it (JsonParsingMappingTable<JWTClaimSet>::Delete, or ScopedRecord) frees them.
// The two times are seconds since 1970-01-01 00:00 UTC.
class JWTClaimSet {
 public:
  JWTClaimSet() = default;
  ~JWTClaimSet();
  JWTClaimSet(const JWTClaimSet&) = delete;
  JWTClaimSet& operator=(const JWTClaimSet&) = delete;

  // Builds a complete claim set: issuer, scope, subject and audience copied from the
  // arguments (an empty string leaves its claim out of the JSON), issued now, expiring in
  // one hour. `*claim_set` is nulled first and receives the record only on success; the
  // caller destroys it. Returns E_INVALIDARG for a null argument or a string of 536,870,911
  // characters or more, E_OUTOFMEMORY, E_FAIL when the clock fails.
  [[nodiscard]] static HRESULT CreateInstance(const WCHAR* service_account_email,
                                              const WCHAR* scopes, const WCHAR* user_email,
                                              const WCHAR* audience_url, JWTClaimSet** claim_set);

  // Each stores a task-memory copy of its argument in `iss`, `scope`, `sub` or `aud`, on a
  // record whose field is still null. Returns E_INVALIDARG for a null argument or a string of
  // 536,870,911 characters or more, E_OUTOFMEMORY; the field stays null on failure.
  [[nodiscard]] HRESULT SetServAcctEmail(const WCHAR* email);
  [[nodiscard]] HRESULT SetScope(const WCHAR* scopes);
  [[nodiscard]] HRESULT SetUser(const WCHAR* user);
  [[nodiscard]] HRESULT SetAudienceURL(const WCHAR* url);
  // Sets `iat` to the current time and `exp` one hour later. Returns E_FAIL, leaving both
  // unchanged, when the clock fails or reads 3001-01-01 08:00 UTC or later.
  [[nodiscard]] HRESULT SetAssertionTime();

  WCHAR* iss = nullptr;
  WCHAR* scope = nullptr;
  WCHAR* aud = nullptr;
  int64_t exp = 0;
  int64_t iat = 0;
  WCHAR* sub = nullptr;

  // How long an assertion is valid, in seconds.
  static constexpr int64_t kLifetimeSeconds = 3600;
};

template <>
const JsonValueParsingData* JsonParsingMappingTable<JWTHeader>::GetPropertyTable();
template <>
const char* JsonParsingMappingTable<JWTHeader>::TypeName();

template <>
const JsonValueParsingData* JsonParsingMappingTable<JWTClaimSet>::GetPropertyTable();
template <>
const char* JsonParsingMappingTable<JWTClaimSet>::TypeName();
