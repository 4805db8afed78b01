// The objects behind HINTERNET values: sessions, connections and requests, the table that
// maps handle values to them, and the one lock that guards everything the callers' threads
// and the worker thread share.
//
// A handle value is a number that is never reused, so a stale or closed handle is always
// told apart from a live one (ERROR_INVALID_HANDLE) instead of reaching a new object. A
// closed handle leaves the table at once; its object lives on (held by the worker's task,
// its children and the transfer) until its closing notification has been delivered.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winhttp.h"
#include "winhttp/body_ring.h"

namespace winhttp_internal {

// The most body bytes held for a caller beyond what its reads asked for; above it the
// transfer pauses until the caller reads.
constexpr size_t kBodyBufferLimit = 256 * 1024;

enum class ObjectKind { kSession, kConnect, kRequest };

// Where a request is in its exchange, as the callers' calls see it. Changed under Lock().
enum class RequestPhase {
  kCreated,    // options and headers may still change
  kSending,    // WinHttpSendRequest accepted, SENDREQUEST_COMPLETE not yet delivered
  kSent,       // request sent; WinHttpReceiveResponse may be called
  kReceiving,  // WinHttpReceiveResponse accepted, HEADERS_AVAILABLE not yet delivered
  kHeaders,    // final response headers available; headers may be queried, body read
};

struct Timeouts {
  int resolve_ms = 0;  // WinHTTP's defaults: resolving unbounded,
  int connect_ms = 60000;
  int send_ms = 30000;
  int receive_ms = 30000;
};

struct ProxySetting {
  DWORD access_type = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::u16string list;
  std::u16string bypass;
};

class Object {
 public:
  Object(ObjectKind kind, std::shared_ptr<Object> parent) : kind(kind), parent(std::move(parent)) {}
  virtual ~Object() = default;

  const ObjectKind kind;
  // Keeps the parent alive, and its closing notification back, until this object has
  // delivered its own.
  std::shared_ptr<Object> parent;
  HINTERNET handle = nullptr;

  // Guarded by Lock().
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  DWORD notification_mask = 0;
  DWORD_PTR context = 0;
  Timeouts timeouts;
  ProxySetting proxy;
  bool closed = false;           // WinHttpCloseHandle was called
  bool closing_claimed = false;  // a thread is delivering the closing notification
  bool closing_delivered = false;
  int open_children = 0;  // children whose closing notification is still to come
};

class Session : public Object {
 public:
  Session() : Object(ObjectKind::kSession, nullptr) {}
  std::string user_agent;  // UTF-8; empty sends none
};

class Connect : public Object {
 public:
  explicit Connect(std::shared_ptr<Object> session)
      : Object(ObjectKind::kConnect, std::move(session)) {}
  std::string host;  // UTF-8, as given
  std::u16string host_wide;
  INTERNET_PORT port = 0;
};

// The transfer's side of a request: touched only on the worker thread, except the received
// body bytes and the pause that waits for room among them, which a read that those bytes
// satisfy takes on the caller's thread (under `body_lock`, taken after Lock() when both are).
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool in_multi = false;
  bool proxy_credentials = false;
  bool keep_alive = false;  // its connection is a pooled one
  bool check_revocation = false;
  // Through a CONNECT tunnel that is not open yet; the proxy's last refusal, if any.
  bool tunnelling = false;
  std::string connect_refusal;
  long connect_refusal_status = 0;  // libcurl answers the proxy's 407 itself
  bool finished = false;            // libcurl is done with it (success or failure)
  DWORD error = 0;                  // WinHTTP error of a failed transfer; 0 when none
  DWORD secure_failure_flags = 0;
  // For the observer's report (observer.h): where the request went, without credentials.
  std::string shown_url;    // before its query
  std::string shown_proxy;  // "host:port"; empty when direct
  std::string tls_version;  // once the handshake is done
  // Sending: the request is sent once its header block and every body byte went out.
  bool request_header_out = false;
  curl_off_t body_bytes_out = 0;
  bool send_complete = false;  // SENDREQUEST_COMPLETE decided (maybe not yet delivered)
  // The response header block being received, and whether a complete one awaits the
  // decision that it is the final response.
  std::string block;
  long block_status = 0;
  bool block_ended = false;
  bool block_maybe_interim = false;
  bool headers_final = false;
  // Body bytes received and not yet read by the caller, whether the transfer is paused for want
  // of room, and the size of the piece that libcurl then holds back.
  std::mutex body_lock;
  BodyRing body{kBodyBufferLimit};
  bool paused = false;
  size_t held_back = 0;
  bool body_complete = false;  // the transfer ended without an error: no more bytes will come
  // The caller's outstanding WinHttpReadData.
  char* read_buffer = nullptr;
  DWORD read_size = 0;
  DWORD read_filled = 0;
  bool read_pending = false;
  int reads_waited = 0;  // reads the worker served because the bytes were not there yet
  bool receive_pending = false;
};

class Request : public Object {
 public:
  explicit Request(std::shared_ptr<Object> connect)
      : Object(ObjectKind::kRequest, std::move(connect)) {}
  ~Request() override;

  // Fixed at creation.
  std::string verb;  // UTF-8
  std::string path;  // UTF-8, starts with "/"
  bool secure = false;

  // Guarded by Lock().
  RequestPhase phase = RequestPhase::kCreated;
  std::vector<std::string> headers;  // "Name: value" lines, UTF-8
  bool redirects_disabled = false;
  bool revocation_enabled = false;
  bool keep_alive_disabled = false;
  std::vector<char> body;
  bool read_in_flight = false;
  bool transfer_ended = false;  // the worker is done with the transfer and has let go of it
  DWORD status_code = 0;
  // Final response: status line, header lines, empty line; empty until the final headers came.
  std::u16string raw_headers;

  Transfer transfer;  // worker thread only
};

// The lock over the table, every object's guarded fields and the worker's task queue.
std::mutex& Lock();

// Registers `object` under a new handle value and returns it (also stored in the object).
HINTERNET InsertObject(std::shared_ptr<Object> object);
// The live (not closed) object of `handle`, or null. Call with Lock() held.
std::shared_ptr<Object> FindObjectLocked(HINTERNET handle);
// Removes `handle` from the table. Call with Lock() held.
void RemoveObjectLocked(HINTERNET handle);

}  // namespace winhttp_internal
