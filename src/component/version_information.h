// DllVersionInformation: the record that GetVersion writes as JSON.
#pragma once

#include "platform/platform.h"
#include "json/json_parser.h"

// The component's version report. Both strings are task memory owned by the record, null
// when absent; destroying the record (JsonParsingMappingTable<DllVersionInformation>::Delete,
// or ScopedRecord) frees them and the record.
struct DllVersionInformation {
  // Makes a record holding this build's word size ("64 bit") and the component version
  // (TOVREL_VERSION_TEXT of the generated tovrel/version.h, e.g. "1.3.0.0"). A copy that cannot be
  // made leaves its field null, and the field is then left out of the JSON. `*record` is nulled
  // first. Returns E_INVALIDARG for a null `record`, E_OUTOFMEMORY when the record cannot be
  // allocated. The caller destroys the record.
  [[nodiscard]] static HRESULT CreateInstance(DllVersionInformation** record);

  DllVersionInformation() = default;
  DllVersionInformation(const DllVersionInformation&) = delete;
  DllVersionInformation& operator=(const DllVersionInformation&) = delete;
  ~DllVersionInformation() {
    CoTaskMemFree(architecture);
    CoTaskMemFree(version);
  }

  WCHAR* architecture = nullptr;
  WCHAR* version = nullptr;
};

template <>
const JsonValueParsingData* JsonParsingMappingTable<DllVersionInformation>::GetPropertyTable();
template <>
const char* JsonParsingMappingTable<DllVersionInformation>::TypeName();
