#include "http/http_client.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/stream_helpers.h"
#include "core/string_utils.h"
#include "http/backoff_protection.h"
#include "http/network_config.h"
#include "http/proxy_detector.h"
#include "http/quarry_config.h"
#include "http/trace_redaction.h"
#include "http/usage_stats.h"

TRACE_SOURCE_FILE("http\\http_client.cc")

namespace {

constexpr HRESULT kHrInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
constexpr HRESULT kHrNoResponse = HRESULT_FROM_WIN32(12000);
constexpr HRESULT kHrTimeout = HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT);
constexpr HRESULT kHrIncorrectHandleState =
    HRESULT_FROM_WIN32(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
constexpr HRESULT kHrInvalidServerResponse =
    HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
constexpr HRESULT kHrProxyRefused = HRESULT_FROM_WIN32(ERROR_WINHTTP_LOGIN_FAILURE);

// How a step of an attempt ends, told by its HRESULT like every other result of the client:
// kGoOn hands the exchange to the next step; kNextRoute gives this configuration up before an
// answer came through it, and the walk tries the next one; a failure ends the request. An
// attempt whose last step went through ends kAnswered.
constexpr HRESULT kGoOn = S_OK;
constexpr HRESULT kNextRoute = S_FALSE;
constexpr HRESULT kAnswered = S_OK;

// The notifications the client acts on: send complete, request error, read complete, headers
// available, secure failure, handle created and handle closing. The others are registered
// only to be traced, when verbose tracing of Network is on as the session opens.
constexpr DWORD kNotificationMask = 0x006B0C00;
// How long the close of one handle may take to be announced.
constexpr DWORD kCloseWaitMs = 5000;
// Waits for the last handles when the client goes away.
constexpr int kCloseAllPasses = 6;
constexpr int32_t kCloseAllWaitMs = 1000;
constexpr DWORD kCloseAllPauseMs = 1000;
// The inflater reads the compressed body in pieces of this size.
constexpr DWORD kGzipInputBufferSize = 16384;

// A trace line under a given function name, for code that has no FunctionTracer (the status
// callback and the free functions that only trace).
#define TRACE_AS(function, level, format, ...)                                              \
  do {                                                                                      \
    if (Tracer::IsTraced(TraceCategory::Network, level)) {                                  \
      Tracer::Trace(g_tracer.load(std::memory_order_acquire), function, TRACE_LINE_, level, \
                    TraceCategory::Network, true, format, ##__VA_ARGS__);                   \
    }                                                                                       \
  } while (0)

bool IsValidHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

bool IsSet(const WCHAR* text) { return text != nullptr && text[0] != 0; }

// The failures after which the overload protection hears of a network failure.
bool IsNetworkFailure(HRESULT hr) {
  static constexpr DWORD kErrors[] = {12000,
                                      ERROR_WINHTTP_TIMEOUT,
                                      ERROR_WINHTTP_NAME_NOT_RESOLVED,
                                      ERROR_WINHTTP_SHUTDOWN,
                                      ERROR_WINHTTP_OPERATION_CANCELLED,
                                      ERROR_WINHTTP_CANNOT_CONNECT,
                                      ERROR_WINHTTP_CONNECTION_ERROR,
                                      ERROR_WINHTTP_INVALID_SERVER_RESPONSE};
  if (hr == kHrNetworkBusy) return true;
  for (DWORD error : kErrors) {
    if (hr == HRESULT_FROM_WIN32(error)) return true;
  }
  return false;
}

// How much a configuration's failure says about why no answer came, for the report when every
// configuration failed: a certificate or TLS fault and a proxy that refused its credentials
// say what to mend; a refused connection only that nothing answered. 0 for a failure that
// says no more than "no answer".
int FailureWeight(HRESULT hr) {
  static constexpr DWORD kErrorsByWeight[] = {
      ERROR_WINHTTP_CONNECTION_ERROR,        ERROR_WINHTTP_CANNOT_CONNECT,
      ERROR_WINHTTP_NAME_NOT_RESOLVED,       ERROR_WINHTTP_TIMEOUT,
      ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT,   ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT,
      ERROR_WINHTTP_INVALID_SERVER_RESPONSE, ERROR_WINHTTP_LOGIN_FAILURE,
      ERROR_WINHTTP_SECURE_FAILURE};
  for (size_t i = 0; i < std::size(kErrorsByWeight); ++i) {
    if (hr == HRESULT_FROM_WIN32(kErrorsByWeight[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

// The proxy list of `proxy_info` for a trace line, without any user name or password that a
// proxy script may have written into an entry ("user:secret@host:port" becomes "host:port").
HRESULT ProxyListForTrace(const WINHTTP_PROXY_INFO& proxy_info, WCHAR** text) {
  *text = nullptr;
  WString list = proxy_info.lpszProxy != nullptr ? proxy_info.lpszProxy : WIDE("(null)");
  WString shown;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(WIDE("; "), start);
    if (end == WString::npos) end = list.size();
    WString entry = list.substr(start, end - start);
    size_t at = entry.rfind(WIDE('@'));
    if (at != WString::npos) {
      size_t scheme = entry.find(WIDE("://"));
      size_t from = scheme != WString::npos && scheme < at ? scheme + 3 : 0;
      entry.erase(from, at + 1 - from);
    }
    shown += entry;
    if (end < list.size()) shown += list[end];
    start = end + 1;
  }
  HRESULT hr = ReserveStringBufferW(text, shown.size() + 1, false, nullptr);
  if (FAILED(hr)) return hr;
  std::copy(shown.begin(), shown.end(), *text);
  (*text)[shown.size()] = 0;
  return S_OK;
}

// Where a configuration came from, for the route line of the trace; null for the built-in
// entries (direct, auto-detection).
const WCHAR* ConfigSource(const Config& config) {
  if (config.name == nullptr) return nullptr;
  if (WStringView(config.name) == WIDE("IE")) return WIDE("the user's proxy settings");
  if (WStringView(config.name) == WIDE("winhttp"))
    return WIDE("the machine's WinHTTP proxy setting");
  return config.name;
}

// The route of one attempt as a trace line says it, with where it came from and never a
// proxy's credentials: "via proxy LIST from SOURCE", "direct: SOURCE names no proxy",
// "direct (built-in)", or with a proxy script, "via proxy LIST from the proxy script URL of
// SOURCE", "direct from the proxy script...", and "no proxy from the proxy script..." when
// `proxy_info` is null. `script` is the script's URL or how it was found, null for none.
WString RouteText(const Config& config, const WINHTTP_PROXY_INFO* proxy_info, const WCHAR* script) {
  const WCHAR* source = ConfigSource(config);
  WString route = proxy_info == nullptr ? WIDE("no proxy") : WIDE("direct");
  ScopedCoMem<WCHAR> shown;
  if (proxy_info != nullptr && proxy_info->dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
      SUCCEEDED(ProxyListForTrace(*proxy_info, shown.Receive()))) {
    route = WString(WIDE("via proxy ")) + shown.Get();
  } else if (script == nullptr) {
    return source == nullptr ? route + WIDE(" (built-in)")
                             : route + WIDE(": ") + source + WIDE(" names no proxy");
  }
  route += WIDE(" from ");
  if (script != nullptr) {
    // A script's URL may carry a user name and password as a proxy entry may.
    WINHTTP_PROXY_INFO script_url = {WINHTTP_ACCESS_TYPE_NAMED_PROXY, const_cast<WCHAR*>(script),
                                     nullptr};
    shown.Reset();
    if (FAILED(ProxyListForTrace(script_url, shown.Receive()))) return route + WIDE("a script");
    route += WString(WIDE("the proxy script ")) + shown.Get() + WIDE(" of ");
  }
  return route + (source != nullptr ? source : WIDE("the built-in auto-detection"));
}

// `count` characters of `text` as a new task-memory string.
HRESULT CopyCharacters(const WCHAR* text, size_t count, WCHAR** copy) {
  HRESULT hr = ReserveStringBufferW(copy, count + 1, false, nullptr);
  if (FAILED(hr)) return hr;
  for (size_t i = 0; i < count; ++i) (*copy)[i] = text[i];
  (*copy)[count] = 0;
  return S_OK;
}

// The level an exchange is traced at: a body that could not be read and a failing status are
// errors, a conflict (409) is worth a note, anything else is detail.
TraceLevel ExchangeTraceLevel(DWORD status, HRESULT read_result) {
  if (FAILED(read_result)) return LEVEL_ERROR;
  if (status < 400) return LEVEL_VERBOSE;
  return status == 409 ? LEVEL_INFO : LEVEL_ERROR;
}

// Traces one notification of the status callback.
void LogWinHttpCallback(DWORD status, LPVOID information, DWORD information_length) {
  static constexpr char kName[] = "LogWinHttpCallback";
  if (!Tracer::IsTraced(TraceCategory::Network, LEVEL_VERBOSE)) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
    case WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE:
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      if (information == nullptr) return;
      TRACE_AS(kName, LEVEL_VERBOSE, WIDE("WinHttp status callback. Status: 0x%.8x. Info %d"),
               status, *static_cast<DWORD*>(information));
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CREATED:
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      if (information == nullptr) return;
      TRACE_AS(kName, LEVEL_VERBOSE, WIDE("WinHttp status callback. Status: 0x%.8x. Info 0x%p"),
               status, *static_cast<HINTERNET*>(information));
      break;
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
      if (information == nullptr) return;
      TRACE_AS(kName, LEVEL_VERBOSE, WIDE("WinHttp status callback. Status: 0x%.8x. Info %s."),
               status, static_cast<const WCHAR*>(information));
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      TRACE_AS(kName, LEVEL_VERBOSE, WIDE("WinHttp status callback. Status: 0x%.8x. Length %d"),
               status, information_length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      if (information == nullptr) return;
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(information);
      TRACE_AS(kName, LEVEL_VERBOSE,
               WIDE("WinHttp status callback. Status: 0x%.8x. Result %d, error %.8x."), status,
               static_cast<DWORD>(result->dwResult), result->dwError);
      break;
    }
    default:
      TRACE_AS(kName, LEVEL_VERBOSE, WIDE("WinHttp status callback. Status: 0x%.8x."), status);
      break;
  }
}

// Traces why a proxy lookup, the proxy option or a send failed for one configuration, with
// whether the machine has a network at all. Never fails.
void LogPotentialProxyNetworkFailure(const WCHAR* operation, const WINHTTP_PROXY_INFO* proxy_info) {
  static constexpr char kName[] = "LogPotentialProxyNetworkFailure";
  if (operation == nullptr || proxy_info == nullptr) {
    TRACE_AS(kName, LEVEL_ERROR, WIDE("NULL proxy_info for logging"));
    return;
  }
  DWORD error = GetLastError();
  HRESULT hr = error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
  DWORD flags = 0;
  BOOL alive = IsNetworkAlive(&flags);
  DWORD alive_error = GetLastError();
  ScopedCoMem<WCHAR> proxy;
  (void)ProxyListForTrace(*proxy_info, proxy.Receive());  // null on failure: "(null)"
  if (!alive && alive_error == ERROR_SUCCESS) {
    TRACE_AS(kName, LEVEL_INFO, WIDE("%s failed with 0x%.8x. %d/%s. IsNetworkActive is FALSE"),
             operation, hr, proxy_info->dwAccessType, proxy.Get());
  } else {
    TRACE_AS(kName, LEVEL_WARNING,
             WIDE("%s failed with 0x%.8x. %d/%s. IsNetworkActive is %d, flags %d, IsNetworkActive ")
                 WIDE("GetLastError 0x%.8x"),
             operation, hr, proxy_info->dwAccessType, proxy.Get(), alive, flags,
             alive_error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(alive_error));
  }
}

}  // namespace

// ---- Life ---------------------------------------------------------------------------------------

WinHttp::WinHttp() : max_response_bytes_(QuarryConfig::kDefaultMaxResponseBodyBytes) {}

WinHttp::~WinHttp() {
  (void)CloseHttpSession();
  delete request_throttling_;
  delete overload_protection_;
  CoTaskMemFree(response_size_stat_name_);
  CoTaskMemFree(request_size_stat_name_);
  if (IsValidHandle(async_event_)) (void)CloseHandle(async_event_);
}

// ---- Entry point --------------------------------------------------------------------------------

// The state of one request as its steps hand it on: what is sent, the route and handles of the
// attempt under way, and what came back. An attempt that ends without an answer closes its
// handles before the next one starts; the answered one keeps them until the body is read.
struct WinHttp::Exchange {
  const WCHAR* verb = nullptr;
  const WCHAR* url = nullptr;
  ScopedCoMem<WCHAR> headers;  // the caller's lines, then the client's own
  ScopedArray<BYTE> body;
  uint32_t body_length = 0;

  // The attempt under way.
  const Config* config = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  WINHTTP_PROXY_INFO proxy_info = {};
  bool proxy_info_looked_up = false;  // its strings came from WinHTTP, which wants them back
  ScopedCoMem<WCHAR> proxy_used;      // the named proxy list for trace lines, no credentials
  WString route;                      // how the attempt goes, for the route line of the trace
  HRESULT failure = S_OK;             // why the attempt gave its route up

  // The answer.
  DWORD status = 0;
  ScopedCoMem<WCHAR> response_headers;
  bool overloaded = false;
};

HRESULT WinHttp::ExecuteHttpRequestIStreamResponse(const WCHAR* verb, const WCHAR* url,
                                                   const WCHAR* extra_headers,
                                                   IStream* request_body, bool trace_request_body,
                                                   DWORD* out_status, WCHAR** out_response_headers,
                                                   IStream** out_response_body,
                                                   bool* out_server_overloaded) {
  FUNCTION_TRACER("WinHttp::ExecuteHttpRequestIStreamResponse", Network);
  Exchange exchange;
  ComPtr<IStream> response_body;
  HRESULT hr = S_OK;

  if (out_status != nullptr) *out_status = 0;
  if (out_response_headers != nullptr) *out_response_headers = nullptr;
  if (out_response_body != nullptr) *out_response_body = nullptr;
  if (out_server_overloaded != nullptr) *out_server_overloaded = false;
  CHECK_ARG(url != nullptr);
  CHECK_ARG(out_status != nullptr);
  CHECK_ARG(out_response_headers != nullptr);
  CHECK_ARG(out_response_body != nullptr);

  CHECK_HR(InitNetworkConfigIfNecessary());
  exchange.verb = verb;
  exchange.url = url;
  if (request_body != nullptr) {
    CHECK_HR(
        ReadStreamToBuffer(request_body, false, exchange.body.Receive(), &exchange.body_length));
  }
  CHECK_HR(PrepareRequestHeaders(extra_headers, exchange.headers.Receive()));

  hr = InternalExecuteHttpRequest(exchange);
  if (hr == kHrNetworkBusy) FAIL_HR_NO_ASSERT(hr);
  CHECK_HR(hr);

  // Held back: the exchange is traced whether the body could be read or not.
  hr = ReadAllDataIStream(exchange.request, exchange.response_headers.Get(),
                          response_body.Receive());
  TraceExchange(exchange, response_body.Get(), trace_request_body, hr);
  CHECK_HR(hr);

  *out_status = exchange.status;
  *out_response_headers = exchange.response_headers.Detach();
  *out_response_body = response_body.Detach();
  if (out_server_overloaded != nullptr) *out_server_overloaded = exchange.overloaded;
exit:
  CloseAttemptHandles(exchange);
  return function_tracer.result;
}

void WinHttp::TraceExchange(const Exchange& exchange, IStream* response_body,
                            bool trace_request_body, HRESULT read_result) {
  FUNCTION_TRACER("WinHttp::TraceExchange", Network);
  TraceLevel level = ExchangeTraceLevel(exchange.status, read_result);
  ScopedCoMem<WCHAR> traced_headers;
  ComPtr<IStream> request_stream;
  ComPtr<IStream> traced_body;

  TRACE(level, Network, WIDE("HttpRequest output.\r\n%s %s HTTP/1.1\r\n%s"), exchange.verb,
        exchange.url, exchange.response_headers.Get());
  // Authorization lines and tokens reach the log masked; the caller's copies stay whole.
  if (Tracer::IsTraced(TraceCategory::Network, LEVEL_SEC) &&
      SUCCEEDED(RedactAuthorizationHeaders(exchange.headers.Get(), traced_headers.Receive()))) {
    TRACE(LEVEL_SEC, Network, WIDE("HttpRequest header.\r\n%s"), traced_headers.Get());
  }
  if (trace_request_body && Tracer::IsTraced(TraceCategory::Network, level)) {
    TRACE(level, Network, WIDE("Request:"));
    if (SUCCEEDED(CreateStreamOnBuffer(exchange.body.Get(), exchange.body_length,
                                       request_stream.Receive())) &&
        SUCCEEDED(CreateRedactedBodyStream(request_stream.Get(), traced_body.Receive()))) {
      Tracer::TraceStream(level, TraceCategory::Network, traced_body.Get());
    }
    traced_body.Reset();
  }
  if (Tracer::IsTraced(TraceCategory::Network, level)) {
    TRACE(level, Network, WIDE("Response:"));
    if (response_body != nullptr &&
        SUCCEEDED(CreateRedactedBodyStream(response_body, traced_body.Receive()))) {
      Tracer::TraceStream(level, TraceCategory::Network, traced_body.Get());
    }
  }
}

HRESULT WinHttp::PrepareRequestHeaders(const WCHAR* extra_headers, WCHAR** headers) {
  FUNCTION_TRACER("WinHttp::PrepareRequestHeaders", Network);
  WCHAR own[256] = {};
  const WCHAR* parts[2] = {};

  if (headers != nullptr) *headers = nullptr;
  CHECK_ARG(headers != nullptr);

  if (accept_gzip_) {
    CHECK_HR(StringCchPrintfW(own, 256, WIDE("Accept-encoding: gzip\r\nUser-Agent: %s (gzip)\r\n"),
                              kUserAgent));
  } else {
    CHECK_HR(StringCchPrintfW(own, 256, WIDE("User-Agent: %s\r\n"), kUserAgent));
  }
  TRACE(LEVEL_VERBOSE, Network, WIDE("Appending headers: %s"), own);
  // The caller's lines come first.
  parts[0] = extra_headers != nullptr ? extra_headers : WIDE("");
  parts[1] = own;
  CHECK_HR(ConcatStringsW(headers, false, 2, parts));
exit:
  return function_tracer.result;
}

// ---- Configuration walk -------------------------------------------------------------------------

HRESULT WinHttp::InternalExecuteHttpRequest(Exchange& exchange) {
  FUNCTION_TRACER("WinHttp::InternalExecuteHttpRequest", Network);
  std::unique_lock<std::mutex> list_lock(NetworkConfig::lock());
  std::unique_ptr<Config> last_working;
  Config* copy = nullptr;
  HRESULT hr = S_OK;

  attempt_failure_ = S_OK;
  CHECK_BOOL(NetworkConfig::initialized(), E_FAIL);
  hr = NetworkConfig::TryGetLastWorkingConfig(&copy);
  last_working.reset(copy);
  CHECK_HR(hr);
  list_lock.unlock();

  if (last_working != nullptr) {
    // One attempt with the remembered configuration, outside the lock, on a private copy.
    hr = TryConfig(exchange, last_working.get());
    if (hr == kHrNetworkBusy) FAIL_HR_NO_ASSERT(hr);
    CHECK_HR(hr);
    if (hr == kAnswered) goto exit;
  }
  // The whole walk holds the lock. A remembered configuration that failed at the network level
  // says the network may have changed, so the list is detected again first.
  list_lock.lock();
  if (last_working != nullptr) (void)NetworkConfig::Detect();
  hr = WalkConfigs(exchange);
  if (hr == kHrNetworkBusy) FAIL_HR_NO_ASSERT(hr);
  CHECK_HR(hr);
exit:
  return function_tracer.result;
}

HRESULT WinHttp::WalkConfigs(Exchange& exchange) {
  FUNCTION_TRACER("WinHttp::WalkConfigs", Network);
  HRESULT hr = S_OK;

  CHECK_BOOL(NetworkConfig::config_count() > 0, kHrNoResponse);
  for (uint32_t index = 0; index < NetworkConfig::config_count(); ++index) {
    hr = TryConfig(exchange, NetworkConfig::config_at(index));
    if (hr == kHrNetworkBusy) FAIL_HR_NO_ASSERT(hr);
    CHECK_HR(hr);
    if (hr == kAnswered) {
      (void)NetworkConfig::SetLastWorkingConfig(static_cast<int32_t>(index));
      goto exit;
    }
  }
  // Every configuration failed: the most telling reason goes back, "no answer" if none did.
  FAIL_HR(attempt_failure_ != S_OK ? attempt_failure_ : kHrNoResponse);
exit:
  return function_tracer.result;
}

// ---- One attempt --------------------------------------------------------------------------------

void WinHttp::NoteAttemptFailure(Exchange& exchange, HRESULT hr) {
  exchange.failure = hr;
  if (FAILED(hr) &&
      (attempt_failure_ == S_OK || FailureWeight(hr) > FailureWeight(attempt_failure_))) {
    attempt_failure_ = hr;
  }
}

HRESULT WinHttp::TryConfig(Exchange& exchange, const Config* config) {
  FUNCTION_TRACER("WinHttp::TryConfig", Network);
  // Each step that starts an asynchronous call is followed by the one that completes it.
  static constexpr AttemptStep kSteps[] = {&WinHttp::CheckBrakes,        &WinHttp::OpenRequest,
                                           &WinHttp::ChooseProxy,        &WinHttp::SendRequest,
                                           &WinHttp::OnSendComplete,     &WinHttp::ReceiveResponse,
                                           &WinHttp::OnHeadersAvailable, &WinHttp::AcceptResponse};
  HRESULT hr = S_OK;

  CHECK_ARG(config != nullptr);
  BeginAttempt(exchange, config);
  for (AttemptStep step : kSteps) {
    hr = (this->*step)(exchange);
    if (hr != kGoOn) break;
  }
  // One line per request names the way it went; a way given up is worth a warning, since it
  // was configured and did not serve.
  if (hr == kAnswered) {
    TRACE(LEVEL_ALWAYS, Network, WIDE("Route for %s: %s"), exchange.url, exchange.route.c_str());
  } else if (hr == kNextRoute) {
    TRACE(LEVEL_WARNING, Network, WIDE("Route for %s given up: %s (0x%.8x)"), exchange.url,
          exchange.route.c_str(), exchange.failure);
  } else if (FAILED(hr) && !exchange.route.empty()) {
    TRACE(LEVEL_WARNING, Network, WIDE("Route for %s failed: %s (0x%.8x)"), exchange.url,
          exchange.route.c_str(), hr);
  }
  EndAttempt(exchange, hr);
  if (hr == kHrNetworkBusy) FAIL_HR_NO_ASSERT(hr);
  CHECK_HR(hr);
exit:
  return function_tracer.result;
}

void WinHttp::BeginAttempt(Exchange& exchange, const Config* config) {
  exchange.config = config;
  exchange.connect = nullptr;
  exchange.request = nullptr;
  exchange.proxy_info = {};
  exchange.proxy_info_looked_up = false;
  exchange.proxy_used.Reset();
  exchange.route.clear();
  exchange.failure = S_OK;
  exchange.status = 0;
  exchange.response_headers.Reset();
  exchange.overloaded = false;
}

void WinHttp::EndAttempt(Exchange& exchange, HRESULT hr) {
  // The overload protection hears of a network failure before the handles close.
  if (overload_protection_ != nullptr && IsNetworkFailure(hr)) {
    (void)overload_protection_->RecordNetworkFailure();
  }
  if (exchange.proxy_info_looked_up) {
    if (exchange.proxy_info.lpszProxy != nullptr) (void)GlobalFree(exchange.proxy_info.lpszProxy);
    if (exchange.proxy_info.lpszProxyBypass != nullptr) {
      (void)GlobalFree(exchange.proxy_info.lpszProxyBypass);
    }
  }
  exchange.proxy_info = {};
  exchange.proxy_info_looked_up = false;
  if (hr != kAnswered) CloseAttemptHandles(exchange);
}

void WinHttp::CloseAttemptHandles(Exchange& exchange) {
  // The request first, then its connection.
  (void)CloseHandleAndWait(&exchange.request);
  (void)CloseHandleAndWait(&exchange.connect);
  exchange.request = nullptr;
  exchange.connect = nullptr;
}

HRESULT WinHttp::CheckBrakes(Exchange& exchange) {
  FUNCTION_TRACER("WinHttp::CheckBrakes", Network);

  (void)AddToCounterStat("winhttp_requests");
  CHECK_HR(InitNetworkThrottlingIfNecessary());
  CHECK_BOOL(overload_protection_ != nullptr && request_throttling_ != nullptr, kHrInvalidState);
  // While a brake is on nothing goes on the network.
  if (overload_protection_->ProtectionIsOn()) {
    (void)AddToCounterStat("winhttp_busy_overloaded");
    FAIL_HR_NO_ASSERT(kHrNetworkBusy);
  }
  if (throttling_enabled_ && request_throttling_->ProtectionIsOn(exchange.verb)) {
    (void)AddToCounterStat("winhttp_busy_throttled");
    FAIL_HR_NO_ASSERT(kHrNetworkBusy);
  }
  // Counted whether or not throttling may block: the switch decides only the refusal.
  if (request_throttling_->IsThrottledMethod(exchange.verb)) {
    CHECK_HR(request_throttling_->RecordEvent());
  }
  STEP_SUCCEEDED(kGoOn);
exit:
  return function_tracer.result;
}

HRESULT WinHttp::OpenRequest(Exchange& exchange) {
  FUNCTION_TRACER("WinHttp::OpenRequest", Network);
  DWORD request_flags = 0;
  ScopedCoMem<WCHAR> object_path;
  DWORD option = 0;
  bool reuse = true;

  CHECK_HR(
      ConnectToHttpServer(exchange.url, &request_flags, object_path.Receive(), &exchange.connect));
  exchange.request =
      WinHttpOpenRequest(exchange.connect, exchange.verb, object_path.Get(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, request_flags);
  CHECK_WIN32(exchange.request != nullptr);
  CHECK_HR(QuarryConfig::GetConnectionReuseEnabled(&reuse));
  option = WINHTTP_DISABLE_REDIRECTS | (reuse ? 0 : WINHTTP_DISABLE_KEEP_ALIVE);
  CHECK_WIN32(
      WinHttpSetOption(exchange.request, WINHTTP_OPTION_DISABLE_FEATURE, &option, sizeof(option)));
  option = WINHTTP_ENABLE_SSL_REVOCATION;
  CHECK_WIN32(
      WinHttpSetOption(exchange.request, WINHTTP_OPTION_ENABLE_FEATURE, &option, sizeof(option)));
exit:
  return function_tracer.result;
}

HRESULT WinHttp::ChooseProxy(Exchange& exchange) {
  FUNCTION_TRACER("WinHttp::ChooseProxy", Network);
  const Config& config = *exchange.config;
  WINHTTP_PROXY_INFO& proxy_info = exchange.proxy_info;
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  const WCHAR* script = nullptr;

  // The first of auto-detection, the configuration's script and its named proxy that yields a
  // route is taken.
  if (config.auto_detect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.fAutoLogonIfChallenged = TRUE;
    exchange.proxy_info_looked_up =
        WinHttpGetProxyForUrl(session_, exchange.url, &options, &proxy_info);
    if (exchange.proxy_info_looked_up) {
      script = WIDE("found by auto-detection");
      goto exit;
    }
    LogPotentialProxyNetworkFailure(WIDE("WinHttpGetProxyForUrl auto-detect"), &proxy_info);
  }
  if (IsSet(config.auto_config_url)) {
    options = {};
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = config.auto_config_url;
    options.fAutoLogonIfChallenged = TRUE;
    script = config.auto_config_url;
    exchange.proxy_info_looked_up =
        WinHttpGetProxyForUrl(session_, exchange.url, &options, &proxy_info);
    if (exchange.proxy_info_looked_up) goto exit;
    NoteAttemptFailure(exchange, HresultFromLastError());
    LogPotentialProxyNetworkFailure(WIDE("WinHttpGetProxyForUrl for config URL"), &proxy_info);
  }
  if (IsSet(config.proxy)) {
    // The configuration's own strings, not copies.
    proxy_info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    proxy_info.lpszProxy = config.proxy;
    proxy_info.lpszProxyBypass = config.proxy_bypass;
    script = nullptr;
  } else if (config.auto_detect || IsSet(config.auto_config_url)) {
    // No way through this configuration: nothing is sent, the next one is tried.
    exchange.route = RouteText(config, nullptr, script);
    STEP_SUCCEEDED(kNextRoute);
  } else {
    proxy_info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;  // it names no proxy: direct
  }
exit:
  if (function_tracer.result == kGoOn) exchange.route = RouteText(config, &proxy_info, script);
  return function_tracer.result;
}

HRESULT WinHttp::SendRequest(Exchange& exchange) {
  FUNCTION_TRACER("WinHttp::SendRequest", Network);

  if (!WinHttpSetOption(exchange.request, WINHTTP_OPTION_PROXY, &exchange.proxy_info,
                        sizeof(exchange.proxy_info))) {
    LogPotentialProxyNetworkFailure(WIDE("WinHttpSetOption"), &exchange.proxy_info);
    STEP_SUCCEEDED(kNextRoute);
    goto exit;
  }
  CHECK_WIN32(WinHttpAddRequestHeaders(exchange.request, exchange.headers.Get(),
                                       static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD));

  TRACE(LEVEL_VERBOSE, Network, WIDE("Sending %d bytes."), exchange.body_length);
  (void)RecordSizeStat(request_size_stat_name_, exchange.body_length);
  if (!WinHttpSendRequest(exchange.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, exchange.body.Get(),
                          exchange.body_length, exchange.body_length,
                          reinterpret_cast<DWORD_PTR>(this))) {
    NoteAttemptFailure(exchange, HresultFromLastError());
    LogPotentialProxyNetworkFailure(WIDE("WinHttpSendRequest"), &exchange.proxy_info);
    STEP_SUCCEEDED(kNextRoute);
  }
exit:
  return function_tracer.result;
}

HRESULT WinHttp::OnSendComplete(Exchange& exchange) {
  FUNCTION_TRACER("WinHttp::OnSendComplete", Network);
  // A body of exactly the small size is small.
  int32_t timeout_ms =
      exchange.body_length > small_send_size_bytes_ ? send_timeout_ms_ : small_send_timeout_ms_;
  HRESULT async_error = S_OK;

  // A wait that fails (time-out, closed handle) ends the request; an error WinHTTP reports for
  // the send is this route's failure.
  CHECK_HR(WaitForAsyncEvent(timeout_ms, WIDE("WinHttpSendRequest"), &async_error));
  if (FAILED(async_error)) {
    NoteAttemptFailure(exchange, async_error);
    LogPotentialProxyNetworkFailure(WIDE("WinHttpSendRequest"), &exchange.proxy_info);
    STEP_SUCCEEDED(kNextRoute);
    goto exit;
  }
  if (exchange.proxy_info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    CHECK_HR(ProxyListForTrace(exchange.proxy_info, exchange.proxy_used.Receive()));
  }
exit:
  return function_tracer.result;
}

HRESULT WinHttp::ReceiveResponse(Exchange& exchange) {
  FUNCTION_TRACER("WinHttp::ReceiveResponse", Network);

  CHECK_WIN32(WinHttpReceiveResponse(exchange.request, nullptr));
exit:
  return function_tracer.result;
}

HRESULT WinHttp::OnHeadersAvailable(Exchange& exchange) {
  FUNCTION_TRACER("WinHttp::OnHeadersAvailable", Network);
  DWORD status = 0;

  CHECK_HR(WaitForAsyncEvent(receive_headers_timeout_ms_, WIDE("WinHttpReceiveResponse"), nullptr));
  CHECK_HR(GetResponseStatus(exchange.request, &status));
  // No HTTP status: whoever answered (a proxy's tunnel, a server) did not speak HTTP.
  if (status < 100 || status > 599) {
    TRACE(LEVEL_ERROR, Network, WIDE("Invalid HTTP status %d (proxy: %s)"), status,
          exchange.proxy_used ? exchange.proxy_used.Get() : WIDE("(none)"));
    NoteAttemptFailure(exchange, kHrInvalidServerResponse);
    STEP_SUCCEEDED(kNextRoute);
    goto exit;
  }
  // A proxy that wants credentials, or refused the ones it had, answered instead of the
  // server: a failure of this configuration, not the server's answer.
  if (status == 407 && exchange.proxy_used) {
    TRACE(LEVEL_ERROR, Network,
          WIDE("Proxy %s refused the request: 407, proxy authentication required"),
          exchange.proxy_used.Get());
    NoteAttemptFailure(exchange, kHrProxyRefused);
    STEP_SUCCEEDED(kNextRoute);
    goto exit;
  }
  CHECK_HR(ReadAllHeaders(exchange.request, exchange.response_headers.Receive()));
  exchange.status = status;
exit:
  return function_tracer.result;
}

HRESULT WinHttp::AcceptResponse(Exchange& exchange) {
  FUNCTION_TRACER("WinHttp::AcceptResponse", Network);
  DWORD status = exchange.status;
  bool brant = false;
  char counter_name[64] = {};

  // The overload protection hears every status: the server's signs of overload raise it, any
  // other answer resets it.
  if (status == 502) CHECK_HR(IsBrantHeader(exchange.response_headers.Get(), &brant));
  if (status == 429 || status == 500 || status == 503 || (status == 502 && brant)) {
    CHECK_HR(overload_protection_->RecordEvent());
    exchange.overloaded = true;
  } else {
    overload_protection_->Reset();
  }
  if (SUCCEEDED(
          StringCchPrintfA(counter_name, sizeof(counter_name), "winhttp_response_%d", status))) {
    (void)AddToCounterStat(counter_name);
  }
  STEP_SUCCEEDED(kAnswered);
exit:
  return function_tracer.result;
}

HRESULT WinHttp::InitNetworkThrottlingIfNecessary() {
  FUNCTION_TRACER("WinHttp::InitNetworkThrottlingIfNecessary", Network);

  if (overload_protection_ == nullptr) {
    overload_protection_ = new (std::nothrow) OverloadProtectionEntry();
    CHECK_BOOL(overload_protection_ != nullptr, kHrInvalidState);
  }
  if (request_throttling_ == nullptr) {
    request_throttling_ = new (std::nothrow) NetworkRequestThrottling(throttled_methods_);
    CHECK_BOOL(request_throttling_ != nullptr, kHrInvalidState);
  }
exit:
  return function_tracer.result;
}

// ---- Session and connection ---------------------------------------------------------------------

HRESULT WinHttp::Open() {
  FUNCTION_TRACER("WinHttp::Open", Network);
  HINTERNET session = nullptr;
  HRESULT hr = S_OK;
  DWORD mask = kNotificationMask;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);

  CHECK_BOOL(session_ == nullptr, kHrInvalidState);
  // The proxy is chosen per request, never on the session; the user agent goes out as a
  // request header.
  session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  CHECK_WIN32(session != nullptr);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (tracked_handles_.Find(session) >= 0) {
      TRACE(LEVEL_WARNING, Network, WIDE("Session handle %p tracked multiple times."), session);
    } else {
      hr = tracked_handles_.Append(session);
    }
  }
  if (FAILED(hr)) {
    (void)WinHttpCloseHandle(session);
    FAIL_HR(hr);
  }
  session_ = session;

  CHECK_HR(QuarryConfig::GetWinHttpTimeouts(
      &resolve_timeout_ms_, &connect_timeout_ms_, &send_timeout_ms_, &small_send_timeout_ms_,
      &small_send_size_bytes_, &receive_timeout_ms_, &receive_headers_timeout_ms_));
  // WinHTTP bounds only resolution and connection; sending and receiving are bounded by the
  // client's own waits.
  CHECK_WIN32(WinHttpSetTimeouts(session_, resolve_timeout_ms_, connect_timeout_ms_, 0, 0));
  CHECK_HR(QuarryConfig::GetMaxResponseBodyBytes(&max_response_bytes_));
  CHECK_HR(QuarryConfig::GetHttpThrottlingEnabled(&throttling_enabled_));

  if (IsValidHandle(async_event_)) (void)CloseHandle(async_event_);
  async_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CHECK_WIN32(async_event_ != nullptr);
  TRACE(LEVEL_VERBOSE, Network, WIDE("Created async wait event %p for %p."), async_event_, this);

  if (Tracer::IsTraced(TraceCategory::Network, LEVEL_VERBOSE)) {
    mask = WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS;
  }
  CHECK_WIN32(WinHttpSetStatusCallback(session_, &WinHttp::WinHttpCallback, mask, 0) !=
              WINHTTP_INVALID_STATUS_CALLBACK);
  TRACE(LEVEL_VERBOSE, Network, WIDE("Registering callback context %p."), this);
  CHECK_WIN32(WinHttpSetOption(session_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)));
exit:
  return function_tracer.result;
}

HRESULT WinHttp::CrackUrl(const WCHAR* url, WCHAR** host, DWORD* request_flags, WCHAR** object_path,
                          INTERNET_PORT* port) {
  FUNCTION_TRACER("WinHttp::CrackUrl", Network);
  size_t length = 0;
  URL_COMPONENTS components = {};
  ScopedCoMem<WCHAR> path;
  ScopedCoMem<WCHAR> extra;
  ScopedCoMem<WCHAR> joined;
  ScopedCoMem<WCHAR> host_name;
  const WCHAR* parts[2] = {};

  if (host != nullptr) *host = nullptr;
  if (request_flags != nullptr) *request_flags = 0;
  if (object_path != nullptr) *object_path = nullptr;
  if (port != nullptr) *port = 0;
  CHECK_ARG(url != nullptr);
  CHECK_ARG(host != nullptr);
  CHECK_ARG(request_flags != nullptr);
  CHECK_ARG(object_path != nullptr);
  CHECK_ARG(port != nullptr);

  CHECK_ARG(SUCCEEDED(StringCchLengthW(url, 0x7FFFFFFF, &length)));
  // Scheme, host, path and extra information as pointers into the URL; no user or password.
  components.dwStructSize = sizeof(components);
  components.dwSchemeLength = static_cast<DWORD>(-1);
  components.dwHostNameLength = static_cast<DWORD>(-1);
  components.dwUrlPathLength = static_cast<DWORD>(-1);
  components.dwExtraInfoLength = static_cast<DWORD>(-1);
  CHECK_WIN32(WinHttpCrackUrl(url, static_cast<DWORD>(length), 0, &components));

  CHECK_ARG(components.lpszUrlPath != nullptr);
  CHECK_HR(CopyCharacters(components.lpszUrlPath, components.dwUrlPathLength, path.Receive()));
  if (components.lpszExtraInfo != nullptr && components.dwExtraInfoLength > 0) {
    CHECK_HR(
        CopyCharacters(components.lpszExtraInfo, components.dwExtraInfoLength, extra.Receive()));
    parts[0] = path.Get();
    parts[1] = extra.Get();
    CHECK_HR(ConcatStringsW(joined.Receive(), false, 2, parts));
  } else {
    joined.Reset(path.Detach());
  }
  CHECK_ARG(components.lpszHostName != nullptr && components.dwHostNameLength > 0);
  CHECK_HR(
      CopyCharacters(components.lpszHostName, components.dwHostNameLength, host_name.Receive()));

  if (components.nScheme == INTERNET_SCHEME_HTTPS) {
    *request_flags = WINHTTP_FLAG_SECURE;
  } else {
    TRACE(LEVEL_INFO, Network, WIDE("Using non https url %s"), url);
  }
  *port = components.nPort;
  *object_path = joined.Detach();
  *host = host_name.Detach();
exit:
  return function_tracer.result;
}

HRESULT WinHttp::ConnectToHttpServer(const WCHAR* url, DWORD* request_flags, WCHAR** object_path,
                                     HINTERNET* connect) {
  FUNCTION_TRACER("WinHttp::ConnectToHttpServer", Network);
  ScopedCoMem<WCHAR> host;
  DWORD flags = 0;
  ScopedCoMem<WCHAR> path;
  INTERNET_PORT port = 0;
  HINTERNET handle = nullptr;

  if (request_flags != nullptr) *request_flags = 0;
  if (object_path != nullptr) *object_path = nullptr;
  if (connect != nullptr) *connect = nullptr;
  CHECK_ARG(url != nullptr);
  CHECK_ARG(request_flags != nullptr);
  CHECK_ARG(object_path != nullptr);
  CHECK_ARG(connect != nullptr);

  CHECK_HR(CrackUrl(url, host.Receive(), &flags, path.Receive(), &port));
  CHECK_HR(ResetAsyncState());
  if (session_ == nullptr) CHECK_HR(Open());
  handle = WinHttpConnect(session_, host.Get(), port, 0);
  CHECK_WIN32(handle != nullptr);

  *request_flags = flags;
  *object_path = path.Detach();
  *connect = handle;
exit:
  return function_tracer.result;
}

HRESULT WinHttp::GetResponseStatus(HINTERNET request, DWORD* status) {
  FUNCTION_TRACER("WinHttp::GetResponseStatus", Network);
  DWORD value = 0;
  DWORD length = sizeof(value);

  if (status != nullptr) *status = 0;
  CHECK_ARG(status != nullptr);
  CHECK_HR(QueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, &value,
                        &length));
  *status = value;
exit:
  return function_tracer.result;
}

// ---- Proxy configuration queries ----------------------------------------------------------------

HRESULT WinHttp::InitNetworkConfigIfNecessary() {
  FUNCTION_TRACER("WinHttp::InitNetworkConfigIfNecessary", Network);
  std::lock_guard<std::mutex> hold(NetworkConfig::lock());
  std::unique_ptr<ProxyDetector> detector;
  ProxyDetector* handed = nullptr;
  // A failed set-up leaves the list as a new process has it, so the next request tries again.
  ScopeExit clear_on_failure([&function_tracer] {
    if (FAILED(function_tracer.result)) NetworkConfig::Clear();
  });

  if (NetworkConfig::initialized()) goto exit;

  // The user's settings first, then the machine's default.
  detector.reset(new (std::nothrow) IEProxyDetector(&WinHttp::GetIEProxyConfiguration));
  CHECK_ALLOC(detector.get());
  handed = detector.get();
  CHECK_HR(NetworkConfig::Add(&handed));
  (void)detector.release();
  detector.reset(new (std::nothrow) DefaultProxyDetector(&WinHttp::GetDefaultProxyConfiguration));
  CHECK_ALLOC(detector.get());
  handed = detector.get();
  CHECK_HR(NetworkConfig::Add(&handed));
  (void)detector.release();

  CHECK_HR(NetworkConfig::Detect());
  NetworkConfig::set_initialized();
exit:
  return function_tracer.result;
}

HRESULT WinHttp::GetIEProxyConfiguration(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
  FUNCTION_TRACER("WinHttp::GetIEProxyConfiguration", Network);

  CHECK_ARG(config != nullptr);
  *config = {};
  CHECK_WIN32(WinHttpGetIEProxyConfigForCurrentUser(config));
exit:
  return function_tracer.result;
}

HRESULT WinHttp::GetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) {
  FUNCTION_TRACER("WinHttp::GetDefaultProxyConfiguration", Network);

  CHECK_ARG(info != nullptr);
  *info = {};
  CHECK_WIN32(WinHttpGetDefaultProxyConfiguration(info));
exit:
  return function_tracer.result;
}

// ---- Status callback and waits ------------------------------------------------------------------

void WinHttp::WinHttpCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                              DWORD information_length) {
  (void)handle;
  LogWinHttpCallback(status, information, information_length);
  if (context == 0) {
    TRACE_AS("WinHttp::WinHttpCallback", LEVEL_ERROR, WIDE("Context is NULL."));
    return;
  }
  (void)reinterpret_cast<WinHttp*>(context)->HandleCallback(status, information,
                                                            information_length);
}

HRESULT WinHttp::HandleCallback(DWORD status, LPVOID information, DWORD information_length) {
  FUNCTION_TRACER("WinHttp::HandleCallback", Network);
  std::lock_guard<std::mutex> hold(lock_);
  HINTERNET handle = nullptr;
  int64_t index = -1;
  const WINHTTP_ASYNC_RESULT* result = nullptr;
  HRESULT error = S_OK;

  // Every change of the tracked handles and the async state, and every signal, happens under
  // the lock, so the request thread sees them together.
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CREATED:
      CHECK_BOOL(information != nullptr, kHrInvalidState);
      handle = *static_cast<HINTERNET*>(information);
      if (tracked_handles_.Find(handle) >= 0) {
        TRACE(LEVEL_WARNING, Network, WIDE("Handle %p created multiple times."), handle);
      } else {
        CHECK_HR(tracked_handles_.Append(handle));
      }
      TRACE(LEVEL_VERBOSE, Network, WIDE("Created handle %p."), handle);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      CHECK_BOOL(information != nullptr, kHrInvalidState);
      handle = *static_cast<HINTERNET*>(information);
      index = tracked_handles_.Find(handle);
      if (index < 0) {
        TRACE(LEVEL_WARNING, Network, WIDE("Handle %p closed multiple times."), handle);
      } else {
        tracked_handles_.RemoveAt(static_cast<uint32_t>(index));
      }
      TRACE(LEVEL_VERBOSE, Network, WIDE("Handle %p closing.  Setting event %p."), handle,
            async_event_);
      async_state_ = kAsyncHandleClosed;
      async_error_ = S_OK;
      if (IsValidHandle(async_event_)) CHECK_WIN32(SetEvent(async_event_));
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      // Only a request error records a failure.
      TRACE(LEVEL_ERROR, Network, WIDE("Secure connection failure. Status: 0x%.8x. Info 0x%.8x"),
            status, information != nullptr ? *static_cast<DWORD*>(information) : 0xFFFFFFFFu);
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      TRACE(LEVEL_VERBOSE, Network, WIDE("Headers available.  Setting event %p."), async_event_);
      CHECK_WIN32(SetEvent(async_event_));
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      TRACE(LEVEL_VERBOSE, Network, WIDE("Read complete, %d bytes.  Setting event %p."),
            information_length, async_event_);
      bytes_read_ = information_length;
      CHECK_WIN32(SetEvent(async_event_));
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      result = static_cast<const WINHTTP_ASYNC_RESULT*>(information);
      if (result == nullptr) {
        error = E_UNEXPECTED;
      } else {
        error = result->dwError == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(result->dwError);
        TRACE(LEVEL_ERROR, Network, WIDE("Error result %d, hr = 0x%.8x.  Setting event %p."),
              static_cast<DWORD>(result->dwResult), error, async_event_);
      }
      // A closing that already happened wins.
      if (async_state_ != kAsyncHandleClosed) {
        async_state_ = kAsyncError;
        async_error_ = error;
      }
      CHECK_WIN32(SetEvent(async_event_));
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      TRACE(LEVEL_VERBOSE, Network, WIDE("Send complete.  Setting event %p."), async_event_);
      CHECK_WIN32(SetEvent(async_event_));
      break;
    default:
      break;
  }
exit:
  return function_tracer.result;
}

HRESULT WinHttp::WaitForAsyncEvent(int32_t timeout_ms, const WCHAR* operation,
                                   HRESULT* async_error) {
  FUNCTION_TRACER("WinHttp::WaitForAsyncEvent", Network);
  DWORD timeout = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0;
  DWORD wait = WAIT_FAILED;
  uint32_t state = kAsyncCompleted;
  HRESULT error = S_OK;

  if (async_error != nullptr) *async_error = S_OK;
  CHECK_ARG(operation != nullptr && operation[0] != 0);

  TRACE(LEVEL_VERBOSE, Network, WIDE("%s waiting for event %p, timeout %dms."), operation,
        async_event_, timeout);
  // Never wait holding the lock: the callback needs it to signal.
  wait = WaitForSingleObject(async_event_, timeout);
  switch (wait) {
    case WAIT_OBJECT_0: {
      std::lock_guard<std::mutex> hold(lock_);
      state = async_state_;
      error = async_error_;
    }
      if (state == kAsyncCompleted) {
        TRACE(LEVEL_VERBOSE, Network, WIDE("%s succeeded."), operation);
      } else if (state == kAsyncHandleClosed) {
        TRACE(LEVEL_WARNING, Network, WIDE("Handle closed while waiting for %s."), operation);
        FAIL_HR(kHrIncorrectHandleState);
      } else if (state == kAsyncError) {
        TRACE(LEVEL_WARNING, Network, WIDE("Error completing %s."), operation);
        if (async_error != nullptr) {
          *async_error = error;  // the caller decides what the error means
        } else {
          FAIL_HR(FAILED(error) ? error : kHrInvalidState);
        }
      }
      break;
    case WAIT_ABANDONED:
      TRACE(LEVEL_ERROR, Network, WIDE("Unexpected, wait abandoned during %s."), operation);
      FAIL_HR(E_UNEXPECTED);
    case WAIT_TIMEOUT:
      TRACE(LEVEL_WARNING, Network, WIDE("%s timeout (%dms) expired."), operation, timeout);
      (void)AddToCounterStat("winhttp_request_timeout");
      FAIL_HR(kHrTimeout);
    default:
      FAIL_HR(HresultFromLastError());
  }
exit:
  return function_tracer.result;
}

HRESULT WinHttp::ResetAsyncState() {
  FUNCTION_TRACER("WinHttp::ResetAsyncState", Network);
  std::lock_guard<std::mutex> hold(lock_);

  async_state_ = kAsyncCompleted;
  async_error_ = S_OK;
  if (IsValidHandle(async_event_)) CHECK_WIN32(ResetEvent(async_event_));
exit:
  return function_tracer.result;
}

HRESULT WinHttp::CloseHandleAndWait(HINTERNET* handle) {
  FUNCTION_TRACER("WinHttp::CloseHandleAndWait", Network);
  bool tracked = false;
  DWORD wait = WAIT_FAILED;
  uint32_t state = kAsyncCompleted;

  CHECK_ARG(handle != nullptr);
  if (!IsValidHandle(*handle)) goto exit;

  TRACE(LEVEL_VERBOSE, Network, WIDE("Closing handle %p"), *handle);
  {
    std::lock_guard<std::mutex> hold(lock_);
    tracked = tracked_handles_.Find(*handle) >= 0;
  }
  if (!tracked) {
    // The callback already saw it close: the caller's variable keeps its value.
    TRACE(LEVEL_VERBOSE, Network, WIDE("Handle %p already closed."), *handle);
    goto exit;
  }

  CHECK_WIN32(WinHttpCloseHandle(*handle));
  wait = WaitForSingleObject(async_event_, kCloseWaitMs);
  CHECK_BOOL(wait == WAIT_OBJECT_0, kHrInvalidState);
  {
    std::lock_guard<std::mutex> hold(lock_);
    state = async_state_;
  }
  CHECK_BOOL(state == kAsyncHandleClosed, kHrInvalidState);

  *handle = INVALID_HANDLE_VALUE;
  CHECK_HR(ResetAsyncState());
exit:
  return function_tracer.result;
}

HRESULT WinHttp::CloseAllTrackedWinhttpHandles() {
  FUNCTION_TRACER("WinHttp::CloseAllTrackedWinhttpHandles", Network);
  std::unique_ptr<HINTERNET[]> handles;
  uint32_t count = 0;
  uint32_t remaining = 0;
  DWORD wait = WAIT_FAILED;
  HRESULT hr = S_OK;

  {
    std::lock_guard<std::mutex> hold(lock_);
    count = tracked_handles_.count();
    handles.reset(new (std::nothrow) HINTERNET[count + 1]);
    for (uint32_t i = 0; handles != nullptr && i < count; ++i) handles[i] = tracked_handles_[i];
  }
  CHECK_ALLOC(handles.get());

  session_ = nullptr;  // the session is among the copies
  for (uint32_t i = 0; i < count; ++i) {
    if (!WinHttpCloseHandle(handles[i])) {
      TRACE(LEVEL_ERROR, Network, WIDE("Failed closing %p with 0x%.8x"), handles[i],
            HresultFromLastError());
    }
  }

  for (int pass = 0; pass < kCloseAllPasses; ++pass) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      remaining = tracked_handles_.count();
    }
    if (remaining == 0) break;
    // The closings asked for here are the handles' normal end, not a failure of a step: every
    // notification wakes this wait, and the count says whether all have come.
    TRACE(LEVEL_VERBOSE, Network, WIDE("Waiting for %d handles to close."), remaining);
    wait = IsValidHandle(async_event_) ? WaitForSingleObject(async_event_, kCloseAllWaitMs)
                                       : WAIT_FAILED;
    if (wait == WAIT_OBJECT_0) continue;
    hr = wait == WAIT_TIMEOUT ? kHrTimeout : HresultFromLastError();
    TRACE(LEVEL_ERROR, Network,
          WIDE("Failed waiting for handle close, retry %d, hr = %.8x, %d handles remaining"), pass,
          hr, remaining);
    if (hr != kHrTimeout) Sleep(kCloseAllPauseMs);
  }
  // Handles that are still open after the last pass are left to WinHTTP.
  STEP_SUCCEEDED(S_OK);
exit:
  return function_tracer.result;
}

HRESULT WinHttp::CloseHttpSession() {
  FUNCTION_TRACER("WinHttp::CloseHttpSession", Network);

  (void)CloseAllTrackedWinhttpHandles();
  STEP_SUCCEEDED(S_OK);
  return function_tracer.result;
}

// ---- Response -----------------------------------------------------------------------------------

HRESULT WinHttp::QueryHeaders(HINTERNET request, DWORD info_level, void* buffer, DWORD* length) {
  FUNCTION_TRACER("WinHttp::QueryHeaders", Network);

  CHECK_ARG(buffer != nullptr);
  CHECK_ARG(request != nullptr);
  CHECK_ARG(length != nullptr);
  if (*length != 0) static_cast<BYTE*>(buffer)[0] = 0;
  CHECK_WIN32(WinHttpQueryHeaders(request, info_level, WINHTTP_HEADER_NAME_BY_INDEX, buffer, length,
                                  WINHTTP_NO_HEADER_INDEX));
exit:
  return function_tracer.result;
}

HRESULT WinHttp::QueryHeadersSize(HINTERNET request, DWORD* size) {
  FUNCTION_TRACER("WinHttp::QueryHeadersSize", Network);
  DWORD length = 0;
  HRESULT hr = S_OK;

  if (size != nullptr) *size = 0;
  CHECK_ARG(request != nullptr);
  CHECK_ARG(size != nullptr);
  // Asked without a buffer, WinHTTP answers "insufficient buffer" with the size it needs.
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           nullptr, &length, WINHTTP_NO_HEADER_INDEX)) {
    hr = HresultFromLastError();
    CHECK_BOOL(hr == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), hr);
  }
  *size = length;
exit:
  return function_tracer.result;
}

HRESULT WinHttp::ReadAllHeaders(HINTERNET request, WCHAR** headers) {
  FUNCTION_TRACER("WinHttp::ReadAllHeaders", Network);
  DWORD size = 0;
  uint64_t characters = 0;
  ScopedCoMem<WCHAR> buffer;
  DWORD length = 0;

  if (headers != nullptr) *headers = nullptr;
  CHECK_ARG(request != nullptr);
  CHECK_ARG(headers != nullptr);

  CHECK_HR(QueryHeadersSize(request, &size));
  if (size == 0) goto exit;

  characters = static_cast<uint64_t>(size) / 2 + 1;
  CHECK_ARG(characters <= 0xFFFFFFFFu);
  CHECK_HR(ReserveStringBufferW(buffer.Receive(), characters, false, nullptr));
  length = static_cast<DWORD>(characters * sizeof(WCHAR));
  CHECK_HR(QueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, buffer.Get(), &length));
  {
    WCHAR* text = buffer.Detach();
    HRESULT hr = ReserveStringBufferW(&text, length / 2 + 1, true, nullptr);
    buffer.Reset(text);
    CHECK_HR(hr);
  }
  buffer[length / 2] = 0;

  TRACE(LEVEL_VERBOSE, Network, WIDE("Received headers, size %d."), length);
  *headers = buffer.Detach();
exit:
  return function_tracer.result;
}

HRESULT WinHttp::ReadData(HINTERNET request, void* buffer, DWORD size, DWORD* read) {
  FUNCTION_TRACER("WinHttp::ReadData", Network);

  if (size != 0 && buffer != nullptr) static_cast<BYTE*>(buffer)[0] = 0;
  if (read != nullptr) *read = 0;
  CHECK_ARG(request != nullptr);
  CHECK_ARG(buffer != nullptr);
  CHECK_ARG(read != nullptr);

  TRACE(LEVEL_VERBOSE, Network, WIDE("Reading buffer size %d bytes."), size);
  CHECK_WIN32(WinHttpReadData(request, buffer, size, nullptr));
  CHECK_HR(WaitForAsyncEvent(receive_timeout_ms_, WIDE("WinHttpReadData"), nullptr));
  {
    // The read completion stored the count.
    std::lock_guard<std::mutex> hold(lock_);
    TRACE(LEVEL_VERBOSE, Network, WIDE("Read %d bytes."), bytes_read_);
    *read = bytes_read_;
    bytes_read_ = 0;
  }
exit:
  return function_tracer.result;
}

HRESULT WinHttp::ReadAllDataIStream(HINTERNET request, const WCHAR* headers, IStream** body) {
  FUNCTION_TRACER("WinHttp::ReadAllDataIStream", Network);
  ComPtr<IStream> stream;
  bool gzip = false;
  uint64_t content_length = 0;
  StreamMemoryLock memory;
  BYTE* data = nullptr;
  uint64_t size = 0;
  uint64_t limit = 0;
  uint64_t total = 0;
  DWORD read = 0;
  HRESULT hr = S_OK;
  ULARGE_INTEGER new_size = {};

  if (body != nullptr) *body = nullptr;
  CHECK_ARG(headers != nullptr);
  CHECK_ARG(body != nullptr);

  CHECK_HR(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
  CHECK_HR(IsContentGZip(headers, &gzip));
  (void)TryGetContentLength(headers, &content_length);  // 0 when absent
  // What the server announces beyond the bound is refused before a byte is read.
  if (content_length > max_response_bytes_) {
    TRACE(LEVEL_ERROR, Network,
          WIDE("Response too large: Content-Length %I64u is over the limit of %u bytes ")
              WIDE("(MaxResponseBodyBytes)"),
          content_length, max_response_bytes_);
    FAIL_HR(kHrResponseTooLarge);
  }

  if (gzip) {
    CHECK_HR(UnZipDataToIStream(request, stream.Get()));
    *body = stream.Detach();
    goto exit;
  }

  // The body goes straight into the stream's memory, which grows as it fills, never past one
  // byte more than the bound: that byte tells a body at the bound from one over it.
  limit = static_cast<uint64_t>(max_response_bytes_) + 1;
  size = content_length != 0 ? static_cast<uint64_t>(content_length) + 1 : kFirstBodyBufferSize;
  size = std::min(size, limit);
  new_size.QuadPart = size;
  CHECK_HR(stream->SetSize(new_size));
  for (;;) {
    CHECK_HR(memory.Lock(stream.Get(), &data, &size));
    CHECK_BOOL(size - total <= 0xFFFFFFFFu, HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW));
    hr = ReadData(request, data + total, static_cast<DWORD>(size - total), &read);
    if (FAILED(hr)) {
      TRACE(LEVEL_ERROR, Network, WIDE("Failed after reading %I64u bytes"), total);
      FAIL_HR(hr);
    }
    memory.Unlock();
    if (read == 0) break;
    total += read;
    if (total > max_response_bytes_) {
      TRACE(LEVEL_ERROR, Network,
            WIDE("Response too large: more than the limit of %u bytes (MaxResponseBodyBytes)"),
            max_response_bytes_);
      FAIL_HR(kHrResponseTooLarge);
    }
    if (total == size) size = std::min(GrowBodyBufferSize(size), limit);
    new_size.QuadPart = size;
    CHECK_HR(stream->SetSize(new_size));
  }

  // The end of the body: trim the stream to what was read.
  new_size.QuadPart = total;
  CHECK_HR(stream->SetSize(new_size));
  if (content_length != 0 && content_length != total) {
    TRACE(LEVEL_ERROR, Network, WIDE("Content-length is %I64u but read %I64u bytes"),
          content_length, total);
    FAIL_HR(kHrInvalidServerResponse);
  }
  CHECK_HR(RecordSizeStat(response_size_stat_name_, total));
  *body = stream.Detach();
exit:
  return function_tracer.result;
}

HRESULT WinHttp::UnZipDataToIStream(HINTERNET request, IStream* stream) {
  FUNCTION_TRACER("WinHttp::UnZipDataToIStream", Network);
  GzipInflater inflater;
  std::unique_ptr<BYTE[]> input(new (std::nothrow) BYTE[kGzipInputBufferSize]);
  DWORD read = 0;
  uint64_t compressed = 0;
  HRESULT hr = S_OK;

  CHECK_ARG(request != nullptr);
  CHECK_ARG(stream != nullptr);
  CHECK_ALLOC(input.get());
  CHECK_HR(inflater.Init(max_response_bytes_));

  for (;;) {
    hr = ReadData(request, input.get(), kGzipInputBufferSize, &read);
    if (FAILED(hr)) {
      TRACE(LEVEL_ERROR, Network, WIDE("Failed after reading %d bytes"), compressed);
      FAIL_HR(hr);
    }
    if (read == 0) break;
    compressed += read;
    if (compressed > max_response_bytes_) {
      TRACE(LEVEL_ERROR, Network,
            WIDE("Response too large: more than the limit of %u bytes (MaxResponseBodyBytes)"),
            max_response_bytes_);
      FAIL_HR(kHrResponseTooLarge);
    }
    hr = inflater.Feed(input.get(), read, stream);
    if (hr == kHrResponseTooLarge) {
      TRACE(LEVEL_ERROR, Network,
            WIDE("Response too large: inflates to more than the limit of %u bytes ")
                WIDE("(MaxResponseBodyBytes)"),
            max_response_bytes_);
    }
    CHECK_HR(hr);
  }
  // A body that ends before the end of its gzip member is refused.
  CHECK_BOOL(inflater.finished(), kHrInvalidServerResponse);
  CHECK_HR(RecordSizeStat(response_size_stat_name_, compressed));
exit:
  return function_tracer.result;
}
