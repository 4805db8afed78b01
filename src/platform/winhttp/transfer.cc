// One request as a libcurl easy handle: what is sent (only the caller's headers and what
// HTTP/1.1 needs), how the response's header blocks are sorted into interim and final, and
// how body bytes reach the caller's reads without growing past a bounded buffer.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "winhttp/connection_pool.h"
#include "winhttp/curl_errors.h"
#include "winhttp/curl_socket.h"
#include "winhttp/observer.h"
#include "winhttp/proxy_route.h"
#include "winhttp/trust_store.h"
#include "winhttp/worker.h"

namespace winhttp_internal {
namespace {

// libcurl's receive buffer: eight times its default. While a long body streams, the worker
// often finds more than 64 KiB waiting in the socket (when it shares its processor with the
// sender, or the reader is slow to ask), and every socket read costs a system call and the
// kernel's acknowledgement work. Measured here, a 64 MiB body read 32 KiB at a time fell
// below 0.8 of libcurl's own rate in about half the runs with 64 KiB and in about a
// quarter of them with 128 KiB; 256 KiB gained no more and took the memory a read adds past
// 1 MiB. Pieces still reach OnBody in at most CURL_MAX_WRITE_SIZE bytes.
constexpr long kReceiveBufferSize = 128 * 1024;
// A refused piece waits for room in the ring, so every piece has to fit in an empty one.
static_assert(kBodyBufferLimit >= CURL_MAX_WRITE_SIZE);

bool HasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const std::string& line : headers) {
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Latin-1 widening: every received byte stays one character, so nothing is lost or guessed.
std::u16string Latin1ToWide(std::string_view text) {
  std::u16string wide(text.size(), u'\0');
  for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<unsigned char>(text[i]);
  return wide;
}

void FinaliseHeaders(Request& request) {
  Transfer& transfer = request.transfer;
  std::u16string raw = Latin1ToWide(transfer.block);
  raw += u"\r\n";
  {
    std::lock_guard<std::mutex> hold(Lock());
    request.status_code = static_cast<DWORD>(transfer.block_status);
    request.raw_headers = std::move(raw);
  }
  transfer.block.clear();
  transfer.block_maybe_interim = false;
  transfer.headers_final = true;
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool BlockHasHeader(const std::string& block, std::string_view name) {
  size_t at = 0;
  while ((at = block.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (block.size() - at > name.size() && block[at + name.size()] == ':' &&
        strncasecmp(block.data() + at, name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Every response header line, in order: status lines start blocks, an empty line ends one.
// Interim (1xx) blocks are dropped. A block that libcurl may still replace (a redirect it
// follows, a proxy's 407 it answers with credentials) waits for what comes next: another
// block replaces it, body bytes or the end of the transfer make it final.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  Transfer& transfer = request.transfer;
  std::string_view line(data, size * count);
  if (transfer.headers_final) return line.size();  // trailers
  if (line.starts_with("HTTP/")) {
    transfer.block.clear();
    transfer.block_ended = false;
    transfer.block_maybe_interim = false;
    transfer.block_status = 0;
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      for (size_t i = blank + 1; i < line.size() && i < blank + 4 && isdigit(line[i]); ++i) {
        transfer.block_status = transfer.block_status * 10 + (line[i] - '0');
      }
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty()) {
    transfer.block.append(line);
    transfer.block += "\r\n";
    return size * count;
  }
  if (transfer.block.empty()) return size * count;
  transfer.block_ended = true;
  long status = transfer.block_status;
  if (transfer.tunnelling) {
    // The proxy's answers to CONNECT are not the server's response. A 2xx opens the tunnel;
    // any other answer may be followed by another try (with credentials), or it ends the
    // transfer and is then the response the caller sees, as WinHTTP hands back a proxy's 407.
    if (status >= 200 && status < 300) {
      transfer.tunnelling = false;
    } else {
      transfer.connect_refusal = transfer.block;
      transfer.connect_refusal_status = status;
    }
    transfer.block.clear();
    transfer.block_ended = false;
    return size * count;
  }
  if (status >= 100 && status < 200) {
    transfer.block.clear();
    return size * count;
  }
  long follow = 0;
  // Credentials were given for the proxy: libcurl answers its challenge itself.
  bool retried_auth = status == 407 && transfer.proxy_credentials;
  {
    std::lock_guard<std::mutex> hold(Lock());
    follow = request.redirects_disabled ? 0 : 1;
  }
  if ((follow && IsFollowedRedirect(status) && BlockHasHeader(transfer.block, "Location")) ||
      retried_auth) {
    transfer.block_maybe_interim = true;
  } else {
    FinaliseHeaders(request);
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& request = *static_cast<Request*>(user);
  Transfer& transfer = request.transfer;
  size_t length = size * count;
  if (!transfer.headers_final && transfer.block_ended) FinaliseHeaders(request);
  std::lock_guard<std::mutex> hold(transfer.body_lock);
  // Straight into the caller's read when nothing older waits in the ring.
  size_t room = transfer.read_pending && transfer.body.size() == 0
                    ? transfer.read_size - transfer.read_filled
                    : 0;
  size_t direct = std::min(room, length);
  // Pausing hands the whole piece back to libcurl, so decide before taking any of it.
  if (length - direct > transfer.body.room()) {
    transfer.paused = true;
    transfer.held_back = length;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (direct > 0) {
    memcpy(transfer.read_buffer + transfer.read_filled, data, direct);
    transfer.read_filled += static_cast<DWORD>(direct);
  }
  // A short count fails the transfer: the one way to report that memory ran out.
  return transfer.body.Put(data + direct, length - direct) ? length : 0;
}

// Sending ends when the request's header block and all of its body went out; libcurl tells
// what it wrote through its debug hook. A proxy's CONNECT request is not ours.
int OnDebug(CURL* easy, curl_infotype type, char* data, size_t size, void* user) {
  auto& transfer = static_cast<Request*>(user)->transfer;
  if (type == CURLINFO_HEADER_OUT) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK) {
      PooledSocketBusy(socket);
    }
    // The request's own headers go out once the handshake with the server is done.
    curl_tlssessioninfo* tls = nullptr;
    if (transfer.tls_version.empty() &&
        curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
        tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
      transfer.tls_version = SSL_get_version(static_cast<SSL*>(tls->internals));
    }
    // A pooled tunnel is open already: only a CONNECT that goes out has answers to skip.
    if (std::string_view(data, size).starts_with("CONNECT ")) {
      transfer.tunnelling = true;
    } else {
      transfer.request_header_out = true;
    }
  } else if (type == CURLINFO_DATA_OUT && transfer.request_header_out) {
    transfer.body_bytes_out += static_cast<curl_off_t>(size);
  }
  return 0;
}

std::string HostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos && !host.starts_with("[") ? "[" + host + "]" : host;
}

// What besides scheme, host, port and proxy decides whether a pooled connection may serve a
// request: the proxy's credentials (a tunnel opened with one user's is not another's), the
// revocation check and the trust store the connection was verified with.
std::string PoolKey(const ProxyRoute& route, bool revocation) {
  std::string key = revocation ? "revocation " : "no-revocation ";
  key += std::to_string(TrustStoreGeneration());
  if (!route.direct) key.append(" ").append(route.credentials);
  return key;
}

// Connection and name resolution share one bound in libcurl: the sum of WinHTTP's two.
// Unbounded (0 or below for both) is a bound longer than any wait of the caller, as libcurl's
// own 0 would mean its default of 300 s.
long ConnectTimeoutMs(const Timeouts& timeouts) {
  long long total =
      std::max(timeouts.resolve_ms, 0) + static_cast<long long>(std::max(timeouts.connect_ms, 0));
  if (timeouts.resolve_ms <= 0 && timeouts.connect_ms <= 0) total = 0x7fffffff;
  return static_cast<long>(std::min<long long>(total, 0x7fffffff));
}

DWORD Configure(Request& request) {
  Transfer& transfer = request.transfer;
  CURL* easy = transfer.easy;
  std::string host;
  std::u16string host_wide;
  INTERNET_PORT port = 0;
  std::string user_agent;
  Timeouts timeouts;
  ProxySetting proxy;
  std::vector<std::string> headers;
  bool follow = true;
  bool revocation = false;
  bool keep_alive = true;
  {
    std::lock_guard<std::mutex> hold(Lock());
    auto& connect = static_cast<Connect&>(*request.parent);
    host = connect.host;
    host_wide = connect.host_wide;
    port = connect.port != INTERNET_DEFAULT_PORT
               ? connect.port
               : (request.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    user_agent = static_cast<Session&>(*connect.parent).user_agent;
    timeouts = request.timeouts;
    proxy = request.proxy;
    headers = request.headers;
    follow = !request.redirects_disabled;
    revocation = request.revocation_enabled;
    keep_alive = !request.keep_alive_disabled;
  }
  std::string url = std::string(request.secure ? "https://" : "http://") + HostForUrl(host) + ":" +
                    std::to_string(port) + request.path;
  // Only what the caller asked for: no Accept, no Expect: 100-continue, no form content type.
  for (std::string_view name : {"Accept", "Expect", "Content-Type"}) {
    if (!HasHeader(headers, name)) headers.push_back(std::string(name) + ":");
  }
  for (const std::string& line : headers) {
    curl_slist* grown = curl_slist_append(transfer.header_list, line.c_str());
    if (grown == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    transfer.header_list = grown;
  }
  ProxyRoute route;
  if (proxy.access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    route = ChooseProxyRoute(proxy.list.c_str(), proxy.bypass.c_str(), request.secure, host_wide);
  }
  transfer.proxy_credentials = !route.direct && !route.credentials.empty();
  transfer.tunnelling = false;
  transfer.shown_url = url.substr(0, url.find('?'));
  transfer.shown_proxy =
      route.direct ? "" : route.proxy_url.substr(route.proxy_url.find("://") + 3);

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PRIVATE, &request);
  set(CURLOPT_OPENSOCKETFUNCTION, &OpenCurlSocket);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);
  // libcurl reuses a connection for the same scheme, host, port and proxy; the pool's key
  // adds what it does not compare. A caller that turned keep-alive off gets a connection of
  // its own, closed after its request.
  CURLSH* pool = keep_alive ? ConnectionPoolFor(PoolKey(route, revocation)) : nullptr;
  transfer.keep_alive = pool != nullptr;
  if (pool != nullptr) {
    set(CURLOPT_SHARE, pool);
    set(CURLOPT_MAXAGE_CONN, PooledConnectionMaxIdle());
    set(CURLOPT_CLOSESOCKETFUNCTION, &PooledSocketClosed);
    ShutDownStalePooledSockets();
  } else {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  set(CURLOPT_HEADERDATA, &request);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &request);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_DEBUGFUNCTION, &OnDebug);
  set(CURLOPT_DEBUGDATA, &request);
  set(CURLOPT_VERBOSE, 1L);
  set(CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  // As WinHTTP's default redirect policy: never from https down to http.
  set(CURLOPT_REDIR_PROTOCOLS_STR, request.secure ? "https" : "http,https");
  set(CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs(timeouts));
  // Send and receive time-outs bound silence, not the whole exchange: no byte moving for
  // that long ends the transfer. 0 leaves it to the caller.
  int idle_ms = std::max(timeouts.send_ms, timeouts.receive_ms);
  if (timeouts.send_ms > 0 && timeouts.receive_ms > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>((idle_ms + 999) / 1000));
  }
  if (!user_agent.empty()) set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_HTTPHEADER, transfer.header_list);
  // Always set: an unset proxy makes libcurl read the proxy environment variables itself.
  set(CURLOPT_PROXY, route.direct ? "" : route.proxy_url.c_str());
  if (!route.direct) {
    set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    set(CURLOPT_HTTPPROXYTUNNEL, request.secure ? 1L : 0L);
    if (!route.credentials.empty()) {
      set(CURLOPT_PROXYUSERPWD, route.credentials.c_str());
      set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    }
  }
  if (request.verb == "GET" && request.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.verb == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (request.verb != "POST") set(CURLOPT_CUSTOMREQUEST, request.verb.c_str());
    if (request.verb == "POST" || !request.body.empty()) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  if (request.secure && code == CURLE_OK) code = ConfigureTls(easy, request, revocation);
  return code == CURLE_OK ? 0 : WinHttpErrorFromCurl(code);
}

// Tells the observer how the request ended.
void ReportTransfer(const Request& request, DWORD elapsed_ms) {
  const Transfer& transfer = request.transfer;
  PlatformWinHttpReport report = {};
  report.verb = request.verb.c_str();
  report.url = transfer.shown_url.c_str();
  report.proxy = transfer.shown_proxy.c_str();
  report.tls_version = transfer.tls_version.c_str();
  report.status = transfer.headers_final ? static_cast<DWORD>(transfer.block_status) : 0;
  report.error = transfer.error;
  report.secure_failure_flags = transfer.secure_failure_flags;
  report.elapsed_ms = elapsed_ms;
  ReportToObserver(report);
}

// Tells the callers' side that libcurl holds nothing of the request any more, so that a close
// may be completed on the caller's thread.
void EndTransfer(Request& request) {
  std::lock_guard<std::mutex> hold(Lock());
  request.transfer_ended = true;
}

}  // namespace

void StartTransfer(CURLM* multi, Request& request) {
  Transfer& transfer = request.transfer;
  DWORD error = 0;
  transfer.easy = curl_easy_init();
  if (transfer.easy == nullptr) error = ERROR_NOT_ENOUGH_MEMORY;
  if (error == 0) error = Configure(request);
  if (error == 0 && curl_multi_add_handle(multi, transfer.easy) != CURLM_OK) {
    error = ERROR_WINHTTP_INTERNAL_ERROR;
  }
  if (error != 0) {
    StopTransfer(multi, request);
    EndTransfer(request);
    transfer.finished = true;
    transfer.error = error;
    ReportTransfer(request, 0);
    return;
  }
  transfer.in_multi = true;
}

void FinishTransfer(CURLM* multi, Request& request, CURLcode result) {
  Transfer& transfer = request.transfer;
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (result == CURLE_OK && transfer.keep_alive &&
      curl_easy_getinfo(transfer.easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK) {
    PooledSocketIdle(socket);
  }
  if (result == CURLE_OK && !transfer.headers_final && transfer.block_ended &&
      !transfer.block.empty()) {
    FinaliseHeaders(request);
  }
  if (result != CURLE_OK && !transfer.headers_final && !transfer.connect_refusal.empty() &&
      transfer.connect_refusal_status >= 100 && transfer.connect_refusal_status <= 599) {
    // The proxy refused the tunnel: its answer is the response, without a body. An answer
    // without an HTTP status line is no answer at all, and fails as an invalid response.
    transfer.block = std::move(transfer.connect_refusal);
    transfer.block_status = transfer.connect_refusal_status;
    FinaliseHeaders(request);
    result = CURLE_OK;
  }
  if (result == CURLE_OK) {
    if (!transfer.headers_final) transfer.error = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  } else if (!transfer.connect_refusal.empty() && !transfer.headers_final) {
    transfer.error = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
  } else if (result == CURLE_PARTIAL_FILE && transfer.headers_final) {
    // The server closed the connection before the length it announced: the body ends there,
    // and the caller that knows the length tells the difference.
  } else {
    transfer.error = WinHttpErrorFromCurl(result);
    if (transfer.error == ERROR_WINHTTP_SECURE_FAILURE) {
      long verify_result = X509_V_OK;
      curl_easy_getinfo(transfer.easy, CURLINFO_SSL_VERIFYRESULT, &verify_result);
      // A flag set while judging the stapled status says more than the handshake's result.
      if (transfer.secure_failure_flags == 0) {
        transfer.secure_failure_flags = SecureFailureFlags(result, verify_result);
      }
    }
  }
  transfer.finished = true;
  curl_off_t elapsed_us = 0;
  (void)curl_easy_getinfo(transfer.easy, CURLINFO_TOTAL_TIME_T, &elapsed_us);
  ReportTransfer(request, static_cast<DWORD>(elapsed_us / 1000));
  StopTransfer(multi, request);
  EndTransfer(request);
  // Last: a caller who has read to the end may close the request inside WinHttpCloseHandle,
  // which it can only once the transfer has ended.
  if (transfer.error == 0) {
    std::lock_guard<std::mutex> hold(transfer.body_lock);
    transfer.body_complete = true;
  }
}

void StopTransfer(CURLM* multi, Request& request) {
  Transfer& transfer = request.transfer;
  if (transfer.in_multi) curl_multi_remove_handle(multi, transfer.easy);
  transfer.in_multi = false;
  if (transfer.easy != nullptr) curl_easy_cleanup(transfer.easy);
  transfer.easy = nullptr;
  curl_slist_free_all(transfer.header_list);
  transfer.header_list = nullptr;
  std::lock_guard<std::mutex> hold(transfer.body_lock);
  transfer.paused = false;
}

void ServePendingRead(Request& request) {
  Transfer& transfer = request.transfer;
  std::lock_guard<std::mutex> hold(transfer.body_lock);
  transfer.read_filled += static_cast<DWORD>(transfer.body.Take(
      transfer.read_buffer + transfer.read_filled, transfer.read_size - transfer.read_filled));
}

void ResumeTransfer(Request& request) {
  Transfer& transfer = request.transfer;
  {
    std::lock_guard<std::mutex> hold(transfer.body_lock);
    // Only once the held-back piece fits, or libcurl would hand it over just to have it
    // refused again.
    if (!transfer.paused || transfer.body.room() < transfer.held_back || transfer.easy == nullptr) {
      return;
    }
    transfer.paused = false;
  }
  // May hand over the held-back piece at once, into a pending read or the ring.
  curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
}

size_t BufferedBodyBytes(Transfer& transfer) {
  std::lock_guard<std::mutex> hold(transfer.body_lock);
  return transfer.body.size();
}

bool TakeBufferedRead(Request& request, char* buffer, DWORD size, DWORD* taken) {
  Transfer& transfer = request.transfer;
  bool resume = false;
  {
    std::lock_guard<std::mutex> hold(transfer.body_lock);
    if (size == 0 || (transfer.body.size() < size && !transfer.body_complete)) return false;
    *taken = static_cast<DWORD>(transfer.body.Take(buffer, size));
    resume = transfer.paused && transfer.body.room() >= transfer.held_back;
  }
  // The worker resumes the transfer once it looks again.
  if (resume) WakeWorkerLocked();
  return true;
}

}  // namespace winhttp_internal
