// The configuration report, built once per process from the platform's own descriptions.
// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label).
#include "report/reporting.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/string_utils.h"
#include "core/version.h"
#include "report/wintz.h"

TRACE_SOURCE_FILE("report\\reporting.cc")

namespace {

constexpr WCHAR kConfigurationFormat[] =
    WIDE("Exe name: %s\r\nExe version: %d.%d.%d.%d\r\nProduct version: %s\r\nOS Version: ")
        WIDE("%d.%d.%d\r\nOS Service Pack: %d.%d\r\nOS Suite/Product: %d/%d\r\nProcessor arch: ")
            WIDE("%d/%d/%d\r\nProcess Id: %d\r\nProcess architecture: %s\r\nDefault language: ")
                WIDE("%d\r\nDefault language in this dll: %d\r\nTimezone: %s");
// Room for the fixed text, the path of at most 260 characters and any zone identifier.
constexpr size_t kConfigurationLength = 2048;

// The component is an x86-64 module.
constexpr WCHAR kProcessArchitecture[] = WIDE("x64");
constexpr WCHAR kUnknownZone[] = WIDE("Unknown");

// The language of the module's own resources. Nothing sets it, so the report shows 0.
uint16_t g_module_language_id = 0;

// The text, published once complete; the lock makes concurrent first callers build it once.
std::atomic<WCHAR*> g_configuration{nullptr};
TOVREL_CONSTINIT std::mutex g_configuration_lock;
bool g_release_registered = false;

// Set once the report has had its one chance to be written; the lock makes concurrent first
// callers write it once.
std::atomic<bool> g_logged{false};
TOVREL_CONSTINIT std::mutex g_logged_lock;

void ReleaseConfiguration() { CoTaskMemFree(g_configuration.exchange(nullptr)); }

// The file version of `path` from its version resource, 0.0.0.0 when it has none.
void ReadFileVersion(const WCHAR* path, WORD version[4]) {
  version[0] = version[1] = version[2] = version[3] = 0;
  if (path[0] == 0) return;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return;
  ScopedArray<BYTE> block(new (std::nothrow) BYTE[size]);
  if (block.Get() == nullptr || !GetFileVersionInfoW(path, handle, size, block.Get())) return;
  void* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.Get(), WIDE("\\"), &fixed, &length) || fixed == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return;
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  version[0] = static_cast<WORD>(info->dwFileVersionMS >> 16);
  version[1] = static_cast<WORD>(info->dwFileVersionMS & 0xFFFF);
  version[2] = static_cast<WORD>(info->dwFileVersionLS >> 16);
  version[3] = static_cast<WORD>(info->dwFileVersionLS & 0xFFFF);
}

}  // namespace

HRESULT GetConfiguration(const WCHAR** configuration) {
  FUNCTION_TRACER("GetConfiguration", Generic);
  std::lock_guard<std::mutex> hold(g_configuration_lock);
  WCHAR exe_name[MAX_PATH] = {};
  WORD exe_version[4] = {};
  OSVERSIONINFOEXW os_version{};
  SYSTEM_INFO system_info{};
  LANGID user_language = 0;
  uint16_t module_language = 0;
  ScopedCoMem<WCHAR> zone;
  const WCHAR* unknown = kUnknownZone;
  ScopedCoMem<WCHAR> text;

  if (configuration != nullptr) *configuration = nullptr;
  if (!g_release_registered) g_release_registered = atexit(ReleaseConfiguration) == 0;
  CHECK_ARG(configuration != nullptr);
  if (WCHAR* built = g_configuration.load(std::memory_order_acquire);
      built != nullptr && built[0] != 0) {
    *configuration = built;
    goto exit;
  }

  if (GetModuleFileNameW(nullptr, exe_name, MAX_PATH) == 0) exe_name[0] = 0;
  exe_name[MAX_PATH - 1] = 0;
  ReadFileVersion(exe_name, exe_version);
  os_version.dwOSVersionInfoSize = sizeof(os_version);
  (void)GetVersionExW(&os_version);  // on failure the fields read 0
  GetNativeSystemInfo(&system_info);
  user_language = GetUserDefaultLangID();
  module_language = g_module_language_id;
  if (WinTZ::TryGetCurrentOlsonId(zone.Receive()) != S_OK) {
    zone.Reset();
    CHECK_HR(ConcatStringsW(zone.Receive(), false, 1, &unknown));
  }

  text.Reset(static_cast<WCHAR*>(CoTaskMemAlloc(kConfigurationLength * sizeof(WCHAR))));
  CHECK_ALLOC(text.Get());
  CHECK_HR(StringCchPrintfW(
      text.Get(), kConfigurationLength, kConfigurationFormat, exe_name, exe_version[0],
      exe_version[1], exe_version[2], exe_version[3], WIDE("") TOVREL_VERSION_TEXT,
      os_version.dwMajorVersion, os_version.dwMinorVersion, os_version.dwBuildNumber,
      os_version.wServicePackMajor, os_version.wServicePackMinor, os_version.wSuiteMask,
      os_version.wProductType, system_info.wProcessorArchitecture, system_info.wProcessorLevel,
      system_info.wProcessorRevision, GetCurrentProcessId(), kProcessArchitecture, user_language,
      module_language, zone.Get()));
  CoTaskMemFree(g_configuration.exchange(text.Get(), std::memory_order_acq_rel));
  *configuration = text.Detach();
exit:
  return function_tracer.result;
}

HRESULT LogConfiguration() {
  FUNCTION_TRACER("LogConfiguration", Generic);
  const WCHAR* configuration = nullptr;

  if (g_logged.load(std::memory_order_acquire)) goto exit;
  {
    std::lock_guard<std::mutex> hold(g_logged_lock);
    if (g_logged.load(std::memory_order_relaxed)) goto exit;
    CHECK_HR(GetConfiguration(&configuration));
    TRACE_PLAIN(LEVEL_ALWAYS, Generic, WIDE("Configuration: %s"), configuration);
    // Set whether or not the line was written: a report the settings suppressed is not
    // repeated in a later log.
    g_logged.store(true, std::memory_order_release);
  }
exit:
  return function_tracer.result;
}
