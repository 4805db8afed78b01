#include "http/quarry_config.h"

#include <atomic>

#include "core/function_tracer.h"

TRACE_SOURCE_FILE("http\\quarry_config.cc")

namespace {

constexpr WCHAR kOtherKey[] = WIDE("Software\\Corvane\\Tessel\\Other");

// The built-in defaults, in milliseconds except the small send size.
constexpr int32_t kDefaultResolveTimeoutMs = 60000;
constexpr int32_t kDefaultConnectTimeoutMs = 90000;
constexpr int32_t kDefaultSendTimeoutMs = 900000;
constexpr int32_t kDefaultSmallSendTimeoutMs = 70000;
constexpr uint32_t kDefaultSmallSendSizeBytes = 16384;
constexpr int32_t kDefaultReceiveTimeoutMs = 900000;
constexpr int32_t kDefaultReceiveHeadersTimeoutMs = 70000;

// Process-wide, without a lock (see the header); atomic, so that threads loading at once
// store and read whole values. The flag is stored after the values and read before them.
std::atomic<int32_t> g_resolve_timeout_ms = kDefaultResolveTimeoutMs;
std::atomic<int32_t> g_connect_timeout_ms = kDefaultConnectTimeoutMs;
std::atomic<int32_t> g_send_timeout_ms = kDefaultSendTimeoutMs;
std::atomic<int32_t> g_small_send_timeout_ms = kDefaultSmallSendTimeoutMs;
std::atomic<uint32_t> g_small_send_size_bytes = kDefaultSmallSendSizeBytes;
std::atomic<int32_t> g_receive_timeout_ms = kDefaultReceiveTimeoutMs;
std::atomic<int32_t> g_receive_headers_timeout_ms = kDefaultReceiveHeadersTimeoutMs;
std::atomic<uint32_t> g_max_response_body_bytes = QuarryConfig::kDefaultMaxResponseBodyBytes;
std::atomic<bool> g_timeouts_loaded = false;
std::atomic<bool> g_http_throttling_enabled = true;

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
    std::atomic<int32_t>* milliseconds;
    std::atomic<uint32_t>* bytes;
  };
  const Setting settings[] = {
      {WIDE("ResolveTimeoutSeconds"), &g_resolve_timeout_ms, nullptr},
      {WIDE("ConnectTimeoutSeconds"), &g_connect_timeout_ms, nullptr},
      {WIDE("SendTimeoutSeconds"), &g_send_timeout_ms, nullptr},
      {WIDE("SmallSendTimeoutSeconds"), &g_small_send_timeout_ms, nullptr},
      {WIDE("SmallSendSizeBytes"), nullptr, &g_small_send_size_bytes},
      {WIDE("ReceiveTimeoutSeconds"), &g_receive_timeout_ms, nullptr},
      {WIDE("ReceiveHeadersTimeoutSeconds"), &g_receive_headers_timeout_ms, nullptr},
      {WIDE("MaxResponseBodyBytes"), nullptr, &g_max_response_body_bytes},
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

  if (!g_timeouts_loaded.load(std::memory_order_acquire)) {
    for (const Setting& setting : settings) {
      error = ReadSetting(setting.name, &value);
      if (error == ERROR_FILE_NOT_FOUND) continue;  // absent: the current value stays
      // Values read before a failure stay in the process-wide state; the flag stays false.
      CHECK_WIN32_ERROR(error);
      if (setting.bytes == &g_max_response_body_bytes) {
        // No bound at all is not a choice: 0 keeps the default.
        g_max_response_body_bytes = value != 0 ? value : kDefaultMaxResponseBodyBytes;
      } else if (setting.bytes != nullptr) {
        *setting.bytes = value;
      } else {
        *setting.milliseconds = SecondsToMilliseconds(value);
      }
      found_any = true;
    }
    if (found_any) {
      TRACE(LEVEL_ALWAYS, Sync,
            WIDE("Timeouts in ms: resolve=%d, connect=%d, send=%d, small send=%d, receive=%d, ")
                WIDE("receive headers=%d"),
            g_resolve_timeout_ms.load(), g_connect_timeout_ms.load(), g_send_timeout_ms.load(),
            g_small_send_timeout_ms.load(), g_receive_timeout_ms.load(),
            g_receive_headers_timeout_ms.load());
    }
  }

  g_timeouts_loaded.store(true, std::memory_order_release);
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

HRESULT QuarryConfig::GetMaxResponseBodyBytes(uint32_t* bytes) {
  FUNCTION_TRACER("QuarryConfig::GetMaxResponseBodyBytes", Sync);
  int32_t ignored_ms[6] = {};
  uint32_t ignored_size = 0;

  if (bytes != nullptr) *bytes = 0;
  CHECK_ARG(bytes != nullptr);
  // Loaded with the time-outs.
  CHECK_HR(GetWinHttpTimeouts(&ignored_ms[0], &ignored_ms[1], &ignored_ms[2], &ignored_ms[3],
                              &ignored_size, &ignored_ms[4], &ignored_ms[5]));
  *bytes = g_max_response_body_bytes;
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
  error = ReadSetting(WIDE("HttpThrottlingEnabled"), &value);
  if (error != ERROR_FILE_NOT_FOUND) {
    CHECK_WIN32_ERROR(error);
    g_http_throttling_enabled = value != 0;
  }
  *enabled = g_http_throttling_enabled;
exit:
  return function_tracer.result;
}

HRESULT QuarryConfig::GetConnectionReuseEnabled(bool* enabled) {
  FUNCTION_TRACER("QuarryConfig::GetConnectionReuseEnabled", Sync);
  DWORD value = 0;
  LSTATUS error = ERROR_SUCCESS;

  if (enabled != nullptr) *enabled = false;
  CHECK_ARG(enabled != nullptr);
  error = ReadSetting(WIDE("ConnectionReuse"), &value);
  if (error == ERROR_FILE_NOT_FOUND) {
    *enabled = true;
  } else {
    CHECK_WIN32_ERROR(error);
    *enabled = value != 0;
  }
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
  g_max_response_body_bytes = kDefaultMaxResponseBodyBytes;
  g_timeouts_loaded = false;
  g_http_throttling_enabled = true;
}
