/*
 * Creates the two records of a signed assertion, a header and a claim set, and gives the mapping
 * tables through which they become JSON. The claim set is made through its mapping table and
 * filled by the four string setters. It is then stamped with issue and expiry times from the
 * clock, and a failing step frees the partial record. Each setter copies its string before it
 * drops the field's earlier copy.
 */
#include "oauth/oauth_login_data.h"

#include <cstddef>
#include <ctime>
#include <iterator>
#include <new>

#include "utilities/core/holders.h"
#include "utilities/core/string_utils.h"
#include "utilities/core/tracer.h"

TRACE_SOURCE_FILE("oauth\\oauth_login_data.cc")

namespace {

// 3001-01-01 08:00 UTC: a clock at or past this is taken as broken.
constexpr int64_t kClockLimit = 32535244800;

}  // namespace

HRESULT JWTHeader::CreateInstance(JWTHeader** header) {
  FUNCTION_TRACER("JWTHeader::CreateInstance", Parser);
  JWTHeader* made = nullptr;

  // Nulled first, so a failed call leaves nothing in the caller's place.
  if (header != nullptr) *header = nullptr;
  CHECK_ARG(header != nullptr);
  // The nothrow form lets an allocation failure come back as E_OUTOFMEMORY rather than as an
  // exception.
  made = new (std::nothrow) JWTHeader();
  CHECK_ALLOC(made);
  *header = made;
exit:
  return function_tracer.result;
}

// Frees the four string claims. CoTaskMemFree ignores a null, so fields never set need no check.
JWTClaimSet::~JWTClaimSet() {
  CoTaskMemFree(iss);
  CoTaskMemFree(scope);
  CoTaskMemFree(aud);
  CoTaskMemFree(sub);
}

HRESULT JWTClaimSet::CreateInstance(const WCHAR* service_account_email, const WCHAR* scopes,
                                    const WCHAR* user_email, const WCHAR* audience_url,
                                    JWTClaimSet** claim_set) {
  FUNCTION_TRACER("JWTClaimSet::CreateInstance", Parser);
  // Holds the record while it is filled and frees it if any later step fails. Detach hands it over
  // only at the end.
  ScopedRecord<JWTClaimSet> made;

  if (claim_set != nullptr) *claim_set = nullptr;
  CHECK_ARG(claim_set != nullptr);
  // Each setter below rejects a null string with E_INVALIDARG, so a null argument ends the build
  // at its setter.
  CHECK_HR(JsonParsingMappingTable<JWTClaimSet>::Create(made.Receive()));
  CHECK_HR(made->SetServAcctEmail(service_account_email));
  CHECK_HR(made->SetScope(scopes));
  CHECK_HR(made->SetUser(user_email));
  CHECK_HR(made->SetAudienceURL(audience_url));
  // Times are stamped last, after the strings are in place. A broken clock fails the whole build
  // with E_FAIL.
  CHECK_HR(made->SetAssertionTime());
  *claim_set = made.Detach();
exit:
  return function_tracer.result;
}

namespace {

// Copies `value` into task memory and stores it in `*field`; a failure leaves the field as
// it was. E_INVALIDARG for a string of 536,870,911 characters or more, E_OUTOFMEMORY.
[[nodiscard]] HRESULT StoreCopy(const WCHAR* value, WCHAR** field) {
  ScopedCoMem<WCHAR> copy;
  // One piece concatenated onto nothing yields a fresh task-memory copy of the string.
  HRESULT hr = ConcatStringsW(copy.Receive(), false, 1, &value);
  if (SUCCEEDED(hr)) {
    // The old copy is freed only once the new one exists. On the first call the field is still
    // null.
    CoTaskMemFree(*field);
    *field = copy.Detach();
  }
  return hr;
}

}  // namespace

HRESULT JWTClaimSet::SetServAcctEmail(const WCHAR* email) {
  FUNCTION_TRACER("JWTClaimSet::SetServAcctEmail", Parser);
  CHECK_ARG(email != nullptr);
  CHECK_HR(StoreCopy(email, &iss));
exit:
  return function_tracer.result;
}

HRESULT JWTClaimSet::SetScope(const WCHAR* scopes) {
  FUNCTION_TRACER("JWTClaimSet::SetScope", Parser);
  CHECK_ARG(scopes != nullptr);
  CHECK_HR(StoreCopy(scopes, &scope));
exit:
  return function_tracer.result;
}

HRESULT JWTClaimSet::SetUser(const WCHAR* user) {
  FUNCTION_TRACER("JWTClaimSet::SetUser", Parser);
  CHECK_ARG(user != nullptr);
  CHECK_HR(StoreCopy(user, &sub));
exit:
  return function_tracer.result;
}

HRESULT JWTClaimSet::SetAudienceURL(const WCHAR* url) {
  FUNCTION_TRACER("JWTClaimSet::SetAudienceURL", Parser);
  CHECK_ARG(url != nullptr);
  CHECK_HR(StoreCopy(url, &aud));
exit:
  return function_tracer.result;
}

HRESULT JWTClaimSet::SetAssertionTime() {
  FUNCTION_TRACER("JWTClaimSet::SetAssertionTime", Parser);
  // std::time returns -1 when the clock cannot be read.
  std::time_t now = std::time(nullptr);

  CHECK_BOOL(now != static_cast<std::time_t>(-1) && static_cast<int64_t>(now) < kClockLimit,
             E_FAIL);
  iat = static_cast<int64_t>(now);
  // Expiry counts from the same reading as issue, so exp minus iat is always kLifetimeSeconds.
  exp = iat + kLifetimeSeconds;
exit:
  return function_tracer.result;
}

// ---- Mapping tables ---------------------------------------------------------------------------
// Both records are only ever written as JSON. The JSON writer orders members by name, so the
// claim set comes out as aud, exp, iat, iss, scope, sub whatever the row order. The integer
// rows read the low 32 bits of the 64-bit times, which hold the whole value until 2038.

template <>
const char* JsonParsingMappingTable<JWTHeader>::TypeName() {
  return "class JWTHeader";
}

template <>
const JsonValueParsingData* JsonParsingMappingTable<JWTHeader>::GetPropertyTable() {
  // Each row gives the value kind, the JSON member name and the offset of the record field that
  // holds the value.
  static constexpr JsonPropertyMapping kProperties[] = {
      {kStringProperty, "alg", nullptr, nullptr, nullptr, offsetof(JWTHeader, alg)},
      {kStringProperty, "typ", nullptr, nullptr, nullptr, offsetof(JWTHeader, typ)},
  };
  // std::size keeps the row count in step with the rows.
  static constexpr JsonValueParsingData kTable = {kProperties, std::size(kProperties)};
  return &kTable;
}

template <>
const char* JsonParsingMappingTable<JWTClaimSet>::TypeName() {
  return "class JWTClaimSet";
}

template <>
const JsonValueParsingData* JsonParsingMappingTable<JWTClaimSet>::GetPropertyTable() {
  // Four string rows and two integer rows, each naming its field by its offset in JWTClaimSet.
  static constexpr JsonPropertyMapping kProperties[] = {
      {kStringProperty, "iss", nullptr, nullptr, nullptr, offsetof(JWTClaimSet, iss)},
      {kStringProperty, "scope", nullptr, nullptr, nullptr, offsetof(JWTClaimSet, scope)},
      {kStringProperty, "aud", nullptr, nullptr, nullptr, offsetof(JWTClaimSet, aud)},
      {kIntegerProperty, "exp", nullptr, nullptr, nullptr, offsetof(JWTClaimSet, exp)},
      {kIntegerProperty, "iat", nullptr, nullptr, nullptr, offsetof(JWTClaimSet, iat)},
      {kStringProperty, "sub", nullptr, nullptr, nullptr, offsetof(JWTClaimSet, sub)},
  };
  static constexpr JsonValueParsingData kTable = {kProperties, std::size(kProperties)};
  return &kTable;
}
