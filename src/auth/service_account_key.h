// ServiceAccountJsonKey: the members of a JSON key file that the component reads.
#pragma once

#include "platform/platform.h"
#include "json/json_parser.h"

// Filled from the key file through its mapping table. Every string is task memory owned by
// the record; they carry the private key, so the record wipes each one before freeing it.
// Made and destroyed through JsonParsingMappingTable<ServiceAccountJsonKey> (Create/Delete,
// or ScopedRecord).
class ServiceAccountJsonKey {
 public:
  ServiceAccountJsonKey() = default;
  ~ServiceAccountJsonKey();
  ServiceAccountJsonKey(const ServiceAccountJsonKey&) = delete;
  ServiceAccountJsonKey& operator=(const ServiceAccountJsonKey&) = delete;

  // The check after parsing: S_OK when all five members were present (an empty string counts
  // as present), E_FAIL otherwise.
  [[nodiscard]] HRESULT ParseAll() const;

  WCHAR* private_key_id = nullptr;  // required, not otherwise used
  WCHAR* private_key = nullptr;     // PEM text of the RSA private key
  WCHAR* client_email = nullptr;    // the service account's e-mail address, the JWT issuer
  WCHAR* client_id = nullptr;       // required, not otherwise used
  WCHAR* type = nullptr;            // required, not compared with anything
};

template <>
const JsonValueParsingData* JsonParsingMappingTable<ServiceAccountJsonKey>::GetPropertyTable();
template <>
const char* JsonParsingMappingTable<ServiceAccountJsonKey>::TypeName();
