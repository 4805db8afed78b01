// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label).
#include "component/version_information.h"

#include <cstddef>
#include <iterator>
#include <new>

#include "core/function_tracer.h"
#include "core/string_utils.h"
#include "core/version.h"

TRACE_SOURCE_FILE("component\\version_information.cc")

namespace {

constexpr const WCHAR* kArchitecture = sizeof(void*) == 8 ? WIDE("64 bit") : WIDE("32 bit");
constexpr const WCHAR* kVersion = WIDE("") TOVREL_VERSION_TEXT;

// A task-memory copy of `text` in `*field`; the field stays null when the copy fails.
void CopyInto(WCHAR** field, const WCHAR* text) {
  if (FAILED(ConcatStringsW(field, false, 1, &text))) {
    CoTaskMemFree(*field);
    *field = nullptr;
  }
}

}  // namespace

HRESULT DllVersionInformation::CreateInstance(DllVersionInformation** record) {
  FUNCTION_TRACER("DllVersionInformation::CreateInstance", Generic);
  ScopedRecord<DllVersionInformation> created;

  if (record != nullptr) *record = nullptr;
  CHECK_ARG(record != nullptr);
  CHECK_HR(JsonParsingMappingTable<DllVersionInformation>::Create(created.Receive()));
  // A missing copy only leaves its member out of the report; the report is still made.
  CopyInto(&created->architecture, kArchitecture);
  CopyInto(&created->version, kVersion);
  *record = created.Detach();
exit:
  return function_tracer.result;
}

// ---- Mapping tables -------------------------------------------------------------------------
// The record is only ever written as JSON; the creation and deletion hooks serve the root
// table all the same.

template <>
const char* JsonParsingMappingTable<DllVersionInformation>::TypeName() {
  return "struct DllVersionInformation";
}

template <>
const JsonValueParsingData* JsonParsingMappingTable<DllVersionInformation>::GetPropertyTable() {
  static constexpr JsonPropertyMapping kProperties[] = {
      {kStringProperty, "architecture", nullptr, nullptr, nullptr,
       offsetof(DllVersionInformation, architecture)},
      {kStringProperty, "version", nullptr, nullptr, nullptr,
       offsetof(DllVersionInformation, version)},
  };
  static constexpr JsonValueParsingData kTable = {kProperties, std::size(kProperties)};
  return &kTable;
}
