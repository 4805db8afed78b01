// The component's HTTP client: one request at a time over WinHTTP in asynchronous mode,
// presented as a blocking call.
//
// Around each request the client chooses a network configuration from the process-wide list
// (network_config.h), trying the one that worked last first and falling back through the
// whole list; refuses at once while one of its brakes is on (backoff_protection.h); waits on
// one event that its status callback signals from WinHTTP's threads; tracks every WinHTTP
// handle it owns so that all of them are closed when it goes away; and reads the response
// headers and the body, inflating gzip bodies. Every request's route (direct or which proxy,
// and which setting gave it) is traced at the default level, and every route given up is
// traced as a warning, so a log shows how a request went without verbose tracing.
//
// A client serves one request at a time on its caller's thread; the status callback touches
// only the tracked handles and the async state, under the client's lock.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <mutex>

#include "core/growable_array.h"
#include "core/version.h"
#include "http/http_verbs.h"
#include "platform/platform.h"
#include "platform/winhttp.h"

class OverloadProtectionEntry;
class NetworkRequestThrottling;
struct Config;

// The product token sent as the user agent of every request: the product and its version.
inline constexpr WCHAR kUserAgent[] = WIDE("Tovrel/") TOVREL_VERSION_TEXT;

// A response body larger than the client's bound (QuarryConfig::GetMaxResponseBodyBytes):
// the server does not decide how much of its caller's memory the client takes.
inline constexpr HRESULT kHrResponseTooLarge = HRESULT_FROM_WIN32(ERROR_MESSAGE_EXCEEDS_MAX_SIZE);

// The first size of a plain body buffer when the response names no content length, and the
// largest step by which a full buffer grows.
inline constexpr uint64_t kFirstBodyBufferSize = 32768;
inline constexpr uint64_t kMaxBodyBufferGrowth = 0x1900000;  // 25 MiB
// The buffer after a full one of `size` bytes: doubled, but by at most 25 MiB at a time, so
// a body costs a logarithmic number of reallocations below 25 MiB and one per 25 MiB above.
inline uint64_t GrowBodyBufferSize(uint64_t size) {
  return size + (size < kMaxBodyBufferGrowth ? size : kMaxBodyBufferGrowth);
}

// Inflates one gzip member, fed in pieces, into a stream. Only the gzip wrapper is accepted
// (window bits 31), so zlib- and raw-deflate bodies are refused as corrupt; bytes that follow
// the end of the member are ignored.
class GzipInflater {
 public:
  static constexpr uint32_t kOutputBufferSize = 32768;

  GzipInflater() = default;
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Returns S_OK, or E_FAIL when zlib cannot initialise. At most `max_output` inflated bytes
  // are accepted.
  [[nodiscard]] HRESULT Init(uint64_t max_output = UINT64_MAX);
  // Inflates `length` bytes and writes what they produce to `stream`. Returns S_OK;
  // HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE) for corrupt data or a short
  // write; kHrResponseTooLarge as soon as the output would pass `max_output` (what came
  // before stays written); the stream's own failure.
  [[nodiscard]] HRESULT Feed(const BYTE* input, uint32_t length, IStream* stream);
  // True once the member's end was seen (the last inflate call returned Z_STREAM_END).
  bool finished() const { return finished_; }

 private:
  z_stream zlib_ = {};
  bool initialized_ = false;
  bool finished_ = false;
  uint64_t written_ = 0;
  uint64_t max_output_ = UINT64_MAX;
};

class WinHttp {
 public:
  // Values of async_state_.
  static constexpr uint32_t kAsyncCompleted = 0;
  static constexpr uint32_t kAsyncHandleClosed = 1;
  static constexpr uint32_t kAsyncError = 2;

  WinHttp();
  // Closes every handle the client still has (at most 6 waits of a second for their closing
  // notifications) and frees everything it owns.
  ~WinHttp();
  WinHttp(const WinHttp&) = delete;
  WinHttp& operator=(const WinHttp&) = delete;

  // Sends one request and hands back the response. `verb` is one of the verb constants;
  // `url` an absolute http or https URL; `extra_headers` (may be null) header lines ended by
  // CR LF or LF that go first; `request_body` (may be null) is read whole from its start and
  // neither kept nor released. With `trace_request_body` the body is copied into the trace
  // log as well (secrets masked). Outputs, all cleared first: the status; the raw response
  // headers (task memory the caller frees with CoTaskMemFree, null when the response had
  // none); a memory stream with the body, inflated when it came gzip-encoded (the caller
  // releases it; its position is not defined); and, when asked for, whether the response
  // counted as a server overload signal.
  // Returns S_OK whenever a response was received and its body read, whatever its status;
  // E_INVALIDARG for a missing URL or output; HRESULT_FROM_WIN32(ERROR_NETWORK_BUSY) while a
  // brake is on (nothing is sent); when no configuration produced a response, the most
  // telling failure of the attempts (a secure failure, then a proxy's refusal of its
  // credentials as ERROR_WINHTTP_LOGIN_FAILURE, then an invalid answer, a time-out, a name
  // not resolved, a connection refused or broken), HRESULT_FROM_WIN32(12000) when none said
  // more; kHrResponseTooLarge for a body (as received or inflated) over the bound; the
  // WinHTTP error of a failing step (ERROR_WINHTTP_TIMEOUT for a time-out,
  // ERROR_WINHTTP_INVALID_SERVER_RESPONSE for a body that disagrees with its Content-Length
  // or a corrupt gzip body).
  [[nodiscard]] HRESULT ExecuteHttpRequestIStreamResponse(
      const WCHAR* verb, const WCHAR* url, const WCHAR* extra_headers, IStream* request_body,
      bool trace_request_body, DWORD* out_status, WCHAR** out_response_headers,
      IStream** out_response_body, bool* out_server_overloaded);

  // Builds the process-wide configuration list on first use: the user's Internet settings,
  // then WinHTTP's default proxy. Returns S_OK, E_OUTOFMEMORY, or the detection's failure, in
  // which case the list is left empty and the next request tries again.
  [[nodiscard]] static HRESULT InitNetworkConfigIfNecessary();
  // The WinHTTP queries behind the two proxy detectors; the caller frees the returned
  // strings with GlobalFree. Return S_OK or the last error as an HRESULT.
  [[nodiscard]] static HRESULT GetIEProxyConfiguration(
      WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config);
  [[nodiscard]] static HRESULT GetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info);

  // Header lookups on the raw header text (a status line, then header lines ended by CR LF).
  // Header names are matched at line starts without regard to case; the first line of that
  // name counts. "Content-Length" with a decimal number: S_OK with the number, S_FALSE with 0
  // when absent or unreadable. E_INVALIDARG for a null argument.
  [[nodiscard]] static HRESULT TryGetContentLength(const WCHAR* headers, uint32_t* length);
  // The same for any length: one past 64 bits reads as UINT64_MAX.
  [[nodiscard]] static HRESULT TryGetContentLength(const WCHAR* headers, uint64_t* length);
  // "Server" starting "Brant/" (the front-end server). E_INVALIDARG for a null argument.
  [[nodiscard]] static HRESULT IsBrantHeader(const WCHAR* headers, bool* is_brant);
  // "Content-Encoding" of "gzip" (any case). E_INVALIDARG for a null argument.
  [[nodiscard]] static HRESULT IsContentGZip(const WCHAR* headers, bool* is_gzip);

 private:
  friend class WinHttpTestAccess;

  static void WinHttpCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                              DWORD information_length);
  [[nodiscard]] HRESULT HandleCallback(DWORD status, LPVOID information, DWORD information_length);
  [[nodiscard]] HRESULT WaitForAsyncEvent(int32_t timeout_ms, const WCHAR* operation,
                                          HRESULT* async_error);
  [[nodiscard]] HRESULT ResetAsyncState();
  [[nodiscard]] HRESULT CloseHandleAndWait(HINTERNET* handle);
  [[nodiscard]] HRESULT CloseAllTrackedWinhttpHandles();
  [[nodiscard]] HRESULT CloseHttpSession();

  [[nodiscard]] HRESULT Open();
  [[nodiscard]] HRESULT CrackUrl(const WCHAR* url, WCHAR** host, DWORD* request_flags,
                                 WCHAR** object_path, INTERNET_PORT* port);
  [[nodiscard]] HRESULT ConnectToHttpServer(const WCHAR* url, DWORD* request_flags,
                                            WCHAR** object_path, HINTERNET* connect);
  [[nodiscard]] HRESULT PrepareRequestHeaders(const WCHAR* extra_headers, WCHAR** headers);

  // The request flow. An exchange (one request's state) goes through the walk over the
  // configurations and, for each one tried, through the steps of an attempt, each of which
  // ends kGoOn, kNextRoute or a failure (http_client.cc).
  struct Exchange;
  using AttemptStep = HRESULT (WinHttp::*)(Exchange& exchange);
  [[nodiscard]] HRESULT InternalExecuteHttpRequest(Exchange& exchange);
  [[nodiscard]] HRESULT WalkConfigs(Exchange& exchange);
  [[nodiscard]] HRESULT TryConfig(Exchange& exchange, const Config* config);
  void BeginAttempt(Exchange& exchange, const Config* config);
  void EndAttempt(Exchange& exchange, HRESULT hr);
  void CloseAttemptHandles(Exchange& exchange);
  [[nodiscard]] HRESULT CheckBrakes(Exchange& exchange);
  [[nodiscard]] HRESULT OpenRequest(Exchange& exchange);
  [[nodiscard]] HRESULT ChooseProxy(Exchange& exchange);
  [[nodiscard]] HRESULT SendRequest(Exchange& exchange);
  [[nodiscard]] HRESULT OnSendComplete(Exchange& exchange);
  [[nodiscard]] HRESULT ReceiveResponse(Exchange& exchange);
  [[nodiscard]] HRESULT OnHeadersAvailable(Exchange& exchange);
  [[nodiscard]] HRESULT AcceptResponse(Exchange& exchange);
  void TraceExchange(const Exchange& exchange, IStream* response_body, bool trace_request_body,
                     HRESULT read_result);
  void NoteAttemptFailure(Exchange& exchange, HRESULT hr);
  [[nodiscard]] HRESULT GetResponseStatus(HINTERNET request, DWORD* status);
  [[nodiscard]] HRESULT InitNetworkThrottlingIfNecessary();

  [[nodiscard]] HRESULT QueryHeaders(HINTERNET request, DWORD info_level, void* buffer,
                                     DWORD* length);
  [[nodiscard]] HRESULT QueryHeadersSize(HINTERNET request, DWORD* size);
  [[nodiscard]] HRESULT ReadAllHeaders(HINTERNET request, WCHAR** headers);
  [[nodiscard]] HRESULT ReadData(HINTERNET request, void* buffer, DWORD size, DWORD* read);
  [[nodiscard]] HRESULT ReadAllDataIStream(HINTERNET request, const WCHAR* headers, IStream** body);
  [[nodiscard]] HRESULT UnZipDataToIStream(HINTERNET request, IStream* stream);
  [[nodiscard]] HRESULT RecordSizeStat(const char* name, uint64_t count);

  HINTERNET session_ = nullptr;
  GrowableArray<HINTERNET> tracked_handles_;
  HANDLE async_event_ = nullptr;
  bool throttling_enabled_ = true;
  bool accept_gzip_ = true;
  int32_t resolve_timeout_ms_ = 0;
  int32_t connect_timeout_ms_ = 0;
  int32_t send_timeout_ms_ = 0;
  int32_t small_send_timeout_ms_ = 0;
  int32_t receive_timeout_ms_ = 0;
  int32_t receive_headers_timeout_ms_ = 0;
  uint32_t small_send_size_bytes_ = 0;
  uint32_t max_response_bytes_ = 0;
  // The most telling failure of this request's configurations so far, S_OK for none.
  HRESULT attempt_failure_ = S_OK;
  char* response_size_stat_name_ = nullptr;  // task memory; never set here
  char* request_size_stat_name_ = nullptr;   // task memory; never set here
  uint32_t async_state_ = kAsyncCompleted;
  HRESULT async_error_ = S_OK;
  DWORD bytes_read_ = 0;
  std::mutex lock_;
  uint32_t throttled_methods_ = 0;  // no verb is throttled in this component
  OverloadProtectionEntry* overload_protection_ = nullptr;
  NetworkRequestThrottling* request_throttling_ = nullptr;
};
