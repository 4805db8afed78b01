// The HTTP client's settings from the current user's registry: its time-outs, the largest
// response body it holds, its request throttling and connection reuse switches, under
// HKEY_CURRENT_USER "Software\Corvane\Tessel\Other". Every value that is absent takes its built-in
// default; nothing is ever written there by the component.
//
// The time-outs are read at most once per process with success and then served from memory;
// the switches are read on every call, so a change takes effect at the next session.
// Neither holds a lock: two threads that load at once read the same values and store them
// with atomic 32-bit stores.
#pragma once

#include <cstdint>

#include "platform/platform.h"

class QuarryConfig {
 public:
  // The response body bound when "MaxResponseBodyBytes" is absent or 0: far more than any
  // token answer, far less than a caller's memory.
  static constexpr uint32_t kDefaultMaxResponseBodyBytes = 1024 * 1024;

  // The seven settings, all required: resolve, connect, send, small send (milliseconds), the
  // small send size (bytes), receive and receive headers (milliseconds). The registry holds
  // the times in seconds. All outputs are zeroed first. Returns S_OK; E_INVALIDARG for a null
  // output; HRESULT_FROM_WIN32 of SHRegGetValueW's error for a value that exists but cannot
  // be read as a 32-bit number (another type, a binary value longer than 4 bytes), in which
  // case the outputs stay 0 and the next call reads the registry again.
  [[nodiscard]] static HRESULT GetWinHttpTimeouts(
      int32_t* resolve_timeout_ms, int32_t* connect_timeout_ms, int32_t* send_timeout_ms,
      int32_t* small_send_timeout_ms, uint32_t* small_send_size_bytes, int32_t* receive_timeout_ms,
      int32_t* receive_headers_timeout_ms);

  // The largest response body the client holds, in bytes, as received and after inflating:
  // "MaxResponseBodyBytes" (a DWORD), kDefaultMaxResponseBodyBytes when absent or 0. Loaded
  // with the time-outs, once per process. Returns S_OK, E_INVALIDARG for a null output, or the
  // time-outs' failure (`*bytes` is then 0).
  [[nodiscard]] static HRESULT GetMaxResponseBodyBytes(uint32_t* bytes);

  // Whether request throttling may block requests: "HttpThrottlingEnabled", 0 off, anything
  // else on. An absent value leaves the switch as it was last read (on at process start).
  // Returns S_OK; E_INVALIDARG for a null output; HRESULT_FROM_WIN32 of SHRegGetValueW's
  // error for a value that cannot be read as a 32-bit number (`*enabled` is then false).
  [[nodiscard]] static HRESULT GetHttpThrottlingEnabled(bool* enabled);

  // Whether a request may use a connection kept open by an earlier one (and leave its own open
  // for a later one): "ConnectionReuse", 0 off, anything else on; on when absent. Read on every
  // call. Returns S_OK; E_INVALIDARG for a null output; HRESULT_FROM_WIN32 of SHRegGetValueW's
  // error for a value that cannot be read as a 32-bit number (`*enabled` is then false).
  [[nodiscard]] static HRESULT GetConnectionReuseEnabled(bool* enabled);

  // Forgets what was loaded, as a new process would, for tests that run in one process.
  static void ResetForTesting();
};
