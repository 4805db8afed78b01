// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label).
#include "auth/service_account_key.h"

#include <cstddef>
#include <iterator>
#include <new>

#include "auth/secret_memory.h"
#include "core/function_tracer.h"

TRACE_SOURCE_FILE("auth\\service_account_key.cc")

ServiceAccountJsonKey::~ServiceAccountJsonKey() {
  // Each member is wiped to zeros before its memory goes back to the allocator, as private_key
  // holds the key text; a member still null is passed over.
  WipeAndFreeTaskMemory(private_key_id);
  WipeAndFreeTaskMemory(private_key);
  WipeAndFreeTaskMemory(client_email);
  WipeAndFreeTaskMemory(client_id);
  WipeAndFreeTaskMemory(type);
}

HRESULT ServiceAccountJsonKey::ParseAll() const {
  FUNCTION_TRACER("ServiceAccountJsonKey::ParseAll", Migration);
  // The checks run in declaration order and stop at the first member still null; nothing is
  // changed.
  CHECK_BOOL(private_key_id != nullptr, E_FAIL);
  CHECK_BOOL(private_key != nullptr, E_FAIL);
  CHECK_BOOL(client_email != nullptr, E_FAIL);
  CHECK_BOOL(client_id != nullptr, E_FAIL);
  CHECK_BOOL(type != nullptr, E_FAIL);
exit:
  return function_tracer.result;
}

template <>
const char* JsonParsingMappingTable<ServiceAccountJsonKey>::TypeName() {
  return "class ServiceAccountJsonKey";
}

template <>
const JsonValueParsingData* JsonParsingMappingTable<ServiceAccountJsonKey>::GetPropertyTable() {
  // Each row binds a JSON member name to the string field of the same name, which ParseAll then
  // requires to be filled.
  static constexpr JsonPropertyMapping kProperties[] = {
      JSON_PROPERTY(kStringProperty, "private_key_id", ServiceAccountJsonKey, private_key_id),
      JSON_PROPERTY(kStringProperty, "private_key", ServiceAccountJsonKey, private_key),
      JSON_PROPERTY(kStringProperty, "client_email", ServiceAccountJsonKey, client_email),
      JSON_PROPERTY(kStringProperty, "client_id", ServiceAccountJsonKey, client_id),
      JSON_PROPERTY(kStringProperty, "type", ServiceAccountJsonKey, type),
  };
  // Static constexpr storage makes the returned pointer valid for the life of the process.
  static constexpr JsonValueParsingData kTable = {kProperties, std::size(kProperties)};
  return &kTable;
}
