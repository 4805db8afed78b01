#include "sync/quarry_config.h"

#include "utilities/core/function_tracer.h"

TRACE_SOURCE_FILE("sync\\quarry_config.cc")

namespace {

constexpr WCHAR kOtherKey[] = u"Software\\Corvane\\Tessel\\Other";

// The built-in defaults, in milliseconds except the small send size.
constexpr int32_t kDefaultResolveTimeoutMs = 60000;
constexpr int32_t kDefaultConnectTimeoutMs = 90000;
constexpr int32_t kDefaultSendTimeoutMs = 900000;
constexpr int32_t kDefaultSmallSendTimeoutMs = 70000;
constexpr uint32_t kDefaultSmallSendSizeBytes = 16384;
constexpr int32_t kDefaultReceiveTimeoutMs = 900000;
constexpr int32_t kDefaultReceiveHeadersTimeoutMs = 70000;

// Process-wide, without a lock: see the header.
int32_t g_resolve_timeout_ms = kDefaultResolveTimeoutMs;
int32_t g_connect_timeout_ms = kDefaultConnectTimeoutMs;
int32_t g_send_timeout_ms = kDefaultSendTimeoutMs;
int32_t g_small_send_timeout_ms = kDefaultSmallSendTimeoutMs;
uint32_t g_small_send_size_bytes = kDefaultSmallSendSizeBytes;
int32_t g_receive_timeout_ms = kDefaultReceiveTimeoutMs;
int32_t g_receive_headers_timeout_ms = kDefaultReceiveHeadersTimeoutMs;
bool g_timeouts_loaded = false;
bool g_http_throttling_enabled = true;

// Reads one 32-bit value of the settings key. ERROR_SUCCESS with `*value` set, or the
// registry's error (ERROR_FILE_NOT_FOUND when the key or the value is absent).
LSTATUS ReadSetting(const WCHAR* name, DWORD* value) {
  DWORD size = sizeof(*value);
  *value = 0;
  return SHRegGetValueW(HKEY_CURRENT_USER, kOtherKey, name, SRRF_RT_REG_DWORD | SRRF_RT_REG_BINARY,
                        nullptr, value, &size);
}

// Seconds to milliseconds in 32-bit arithmetic: a count above 2147483 seconds wraps around
// as the 32-bit multiplication does, without the undefined behaviour of a signed overflow.
int32_t SecondsToMilliseconds(DWORD seconds) {
  return static_cast<int32_t>(static_cast<uint32_t>(seconds) * 1000u);
}

}  // namespace

HRESULT QuarryConfig::GetWinHttpTimeouts(int32_t* resolve_timeout_ms, int32_t* connect_timeout_ms,
                                         int32_t* send_timeout_ms, int32_t* small_send_timeout_ms,
                                         uint32_t* small_send_size_bytes,
                                         int32_t* receive_timeout_ms,
                                         int32_t* receive_headers_timeout_ms) {
  FUNCTION_TRACER("QuarryConfig::GetWinHttpTimeouts", Sync);
  // The table of settings in the order they are read; the size is the only value kept as it
  // stands, the others are seconds.
  struct Setting {
    const WCHAR* name;
    int32_t* milliseconds;
    uint32_t* bytes;
  };
  const Setting settings[] = {
      {u"ResolveTimeoutSeconds", &g_resolve_timeout_ms, nullptr},
      {u"ConnectTimeoutSeconds", &g_connect_timeout_ms, nullptr},
      {u"SendTimeoutSeconds", &g_send_timeout_ms, nullptr},
      {u"SmallSendTimeoutSeconds", &g_small_send_timeout_ms, nullptr},
      {u"SmallSendSizeBytes", nullptr, &g_small_send_size_bytes},
      {u"ReceiveTimeoutSeconds", &g_receive_timeout_ms, nullptr},
      {u"ReceiveHeadersTimeoutSeconds", &g_receive_headers_timeout_ms, nullptr},
  };
  bool found_any = false;
  DWORD value = 0;
  LSTATUS error = ERROR_SUCCESS;

  if (resolve_timeout_ms != nullptr) *resolve_timeout_ms = 0;
  if (connect_timeout_ms != nullptr) *connect_timeout_ms = 0;
  if (send_timeout_ms != nullptr) *send_timeout_ms = 0;
  if (small_send_timeout_ms != nullptr) *small_send_timeout_ms = 0;
  if (small_send_size_bytes != nullptr) *small_send_size_bytes = 0;
  if (receive_timeout_ms != nullptr) *receive_timeout_ms = 0;
  if (receive_headers_timeout_ms != nullptr) *receive_headers_timeout_ms = 0;
  CHECK_ARG(resolve_timeout_ms != nullptr);
  CHECK_ARG(connect_timeout_ms != nullptr);
  CHECK_ARG(send_timeout_ms != nullptr);
  CHECK_ARG(small_send_timeout_ms != nullptr);
  CHECK_ARG(small_send_size_bytes != nullptr);
  CHECK_ARG(receive_timeout_ms != nullptr);
  CHECK_ARG(receive_headers_timeout_ms != nullptr);

  if (!g_timeouts_loaded) {
    for (const Setting& setting : settings) {
      error = ReadSetting(setting.name, &value);
      if (error == ERROR_FILE_NOT_FOUND) continue;  // absent: the current value stays
      // Values read before a failure stay in the process-wide state; the flag stays false.
      CHECK_WIN32_ERROR(error);
      if (setting.bytes != nullptr) {
        *setting.bytes = value;
      } else {
        *setting.milliseconds = SecondsToMilliseconds(value);
      }
      found_any = true;
    }
    if (found_any) {
      TRACE(LEVEL_ALWAYS, Sync,
            u"Timeouts in ms: resolve=%d, connect=%d, send=%d, small send=%d, receive=%d, "
            u"receive headers=%d",
            g_resolve_timeout_ms, g_connect_timeout_ms, g_send_timeout_ms, g_small_send_timeout_ms,
            g_receive_timeout_ms, g_receive_headers_timeout_ms);
    }
  }

  g_timeouts_loaded = true;
  *resolve_timeout_ms = g_resolve_timeout_ms;
  *connect_timeout_ms = g_connect_timeout_ms;
  *send_timeout_ms = g_send_timeout_ms;
  *small_send_timeout_ms = g_small_send_timeout_ms;
  *small_send_size_bytes = g_small_send_size_bytes;
  *receive_timeout_ms = g_receive_timeout_ms;
  *receive_headers_timeout_ms = g_receive_headers_timeout_ms;
exit:
  return function_tracer.result;
}

HRESULT QuarryConfig::GetHttpThrottlingEnabled(bool* enabled) {
  FUNCTION_TRACER("QuarryConfig::GetHttpThrottlingEnabled", Sync);
  DWORD value = 0;
  LSTATUS error = ERROR_SUCCESS;

  if (enabled != nullptr) *enabled = false;
  CHECK_ARG(enabled != nullptr);

  // Read on every call: a change takes effect at the next session.
  error = ReadSetting(u"HttpThrottlingEnabled", &value);
  if (error != ERROR_FILE_NOT_FOUND) {
    CHECK_WIN32_ERROR(error);
    g_http_throttling_enabled = value != 0;
  }
  *enabled = g_http_throttling_enabled;
exit:
  return function_tracer.result;
}

void QuarryConfig::ResetForTesting() {
  g_resolve_timeout_ms = kDefaultResolveTimeoutMs;
  g_connect_timeout_ms = kDefaultConnectTimeoutMs;
  g_send_timeout_ms = kDefaultSendTimeoutMs;
  g_small_send_timeout_ms = kDefaultSmallSendTimeoutMs;
  g_small_send_size_bytes = kDefaultSmallSendSizeBytes;
  g_receive_timeout_ms = kDefaultReceiveTimeoutMs;
  g_receive_headers_timeout_ms = kDefaultReceiveHeadersTimeoutMs;
  g_timeouts_loaded = false;
  g_http_throttling_enabled = true;
}
