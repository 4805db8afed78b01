// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label).
#include "auth/oauth_login_data.h"

#include <cstddef>
#include <ctime>
#include <iterator>
#include <new>

#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/string_utils.h"

TRACE_SOURCE_FILE("auth\\oauth_login_data.cc")

// Error handling: every operation traces through the FunctionTracer idiom; StoreCopy, a step
// of the setters whose tracers record its failure, returns early.

namespace {

// 3001-01-01 08:00 UTC: a clock at or past this is taken as broken.
constexpr int64_t kClockLimit = 32535244800;

}  // namespace

HRESULT JWTHeader::CreateInstance(JWTHeader** header) {
  FUNCTION_TRACER("JWTHeader::CreateInstance", Parser);
  JWTHeader* made = nullptr;

  if (header != nullptr) *header = nullptr;
  CHECK_ARG(header != nullptr);
  made = new (std::nothrow) JWTHeader();
  CHECK_ALLOC(made);
  *header = made;
exit:
  return function_tracer.result;
}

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
  ScopedRecord<JWTClaimSet> made;

  if (claim_set != nullptr) *claim_set = nullptr;
  CHECK_ARG(claim_set != nullptr);
  CHECK_HR(JsonParsingMappingTable<JWTClaimSet>::Create(made.Receive()));
  CHECK_HR(made->SetServAcctEmail(service_account_email));
  CHECK_HR(made->SetScope(scopes));
  CHECK_HR(made->SetUser(user_email));
  CHECK_HR(made->SetAudienceURL(audience_url));
  CHECK_HR(made->SetAssertionTime());
  *claim_set = made.Detach();
exit:
  return function_tracer.result;
}

namespace {

// The one body of the four string setters, traced under the setter's own name: a task-memory
// copy of `value` goes into `*field`, whose old string is freed; a failed copy leaves the field
// as it was.
HRESULT StoreClaim(const char* setter, const WCHAR* value, WCHAR** field) {
  FUNCTION_TRACER(setter, Parser);
  ScopedCoMem<WCHAR> copy;

  CHECK_ARG(value != nullptr);
  CHECK_HR(ConcatStringsW(copy.Receive(), false, 1, &value));
  CoTaskMemFree(*field);
  *field = copy.Detach();
exit:
  return function_tracer.result;
}

}  // namespace

HRESULT JWTClaimSet::SetServAcctEmail(const WCHAR* email) {
  return StoreClaim("JWTClaimSet::SetServAcctEmail", email, &iss);
}

HRESULT JWTClaimSet::SetScope(const WCHAR* scopes) {
  return StoreClaim("JWTClaimSet::SetScope", scopes, &scope);
}

HRESULT JWTClaimSet::SetUser(const WCHAR* user) {
  return StoreClaim("JWTClaimSet::SetUser", user, &sub);
}

HRESULT JWTClaimSet::SetAudienceURL(const WCHAR* url) {
  return StoreClaim("JWTClaimSet::SetAudienceURL", url, &aud);
}

HRESULT JWTClaimSet::SetAssertionTime() {
  FUNCTION_TRACER("JWTClaimSet::SetAssertionTime", Parser);
  std::time_t now = std::time(nullptr);

  CHECK_BOOL(now != static_cast<std::time_t>(-1) && static_cast<int64_t>(now) < kClockLimit,
             E_FAIL);
  iat = static_cast<int64_t>(now);
  exp = iat + kLifetimeSeconds;
exit:
  return function_tracer.result;
}

// ---- Mapping tables ---------------------------------------------------------------------------
// Both records are only ever written as JSON. The JSON writer orders members by name, so the
// claim set comes out as aud, exp, iat, iss, scope, sub whatever the row order. The two times
// are written as 64-bit numbers: as 32-bit ones they would go wrong from 2038-01-19 on, and
// until then the text is the same.

template <>
const char* JsonParsingMappingTable<JWTHeader>::TypeName() {
  return "class JWTHeader";
}

template <>
const JsonValueParsingData* JsonParsingMappingTable<JWTHeader>::GetPropertyTable() {
  static constexpr JsonPropertyMapping kProperties[] = {
      JSON_PROPERTY(kStringProperty, "alg", JWTHeader, alg),
      JSON_PROPERTY(kStringProperty, "typ", JWTHeader, typ),
  };
  static constexpr JsonValueParsingData kTable = {kProperties, std::size(kProperties)};
  return &kTable;
}

template <>
const char* JsonParsingMappingTable<JWTClaimSet>::TypeName() {
  return "class JWTClaimSet";
}

template <>
const JsonValueParsingData* JsonParsingMappingTable<JWTClaimSet>::GetPropertyTable() {
  static constexpr JsonPropertyMapping kProperties[] = {
      JSON_PROPERTY(kStringProperty, "iss", JWTClaimSet, iss),
      JSON_PROPERTY(kStringProperty, "scope", JWTClaimSet, scope),
      JSON_PROPERTY(kStringProperty, "aud", JWTClaimSet, aud),
      JSON_PROPERTY(kInteger64Property, "exp", JWTClaimSet, exp),
      JSON_PROPERTY(kInteger64Property, "iat", JWTClaimSet, iat),
      JSON_PROPERTY(kStringProperty, "sub", JWTClaimSet, sub),
  };
  static constexpr JsonValueParsingData kTable = {kProperties, std::size(kProperties)};
  return &kTable;
}
