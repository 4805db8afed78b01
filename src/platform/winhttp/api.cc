// The public WinHTTP calls: checks, handle bookkeeping and settings on the caller's thread;
// every asynchronous step goes to the worker, which reports it through the status callback.
#include <sched.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "platform/win32.h"
#include "platform/winhttp.h"
#include "win32/no_throw.h"
#include "win32/wide_path.h"
#include "winhttp/objects.h"
#include "winhttp/worker.h"

namespace winhttp_internal {
namespace {

// Header values and host names are ASCII in practice; anything else goes out as UTF-8.
using tovrel::platform::ToUtf8;

std::u16string_view WideView(const WCHAR* text, DWORD length) {
  if (text == nullptr) return {};
  if (length == static_cast<DWORD>(-1)) return std::u16string_view(text);
  return std::u16string_view(text, length);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The live object of `handle` of `kind`, with the matching last error when there is none.
// Call with Lock() held.
std::shared_ptr<Object> Find(HINTERNET handle, ObjectKind kind, DWORD& error) {
  std::shared_ptr<Object> object = FindObjectLocked(handle);
  error = 0;
  if (object == nullptr) {
    error = ERROR_INVALID_HANDLE;
  } else if (object->kind != kind) {
    error = ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
    object = nullptr;
  }
  return object;
}

// A child starts with its parent's callback, context, time-outs and proxy.
void Inherit(Object& child, const Object& parent) {
  child.callback = parent.callback;
  child.notification_mask = parent.notification_mask;
  child.context = parent.context;
  child.timeouts = parent.timeouts;
  child.proxy = parent.proxy;
}

// Splits header text into "Name: value" lines (ended by CR LF or LF; blank lines skipped).
// False for a line without a name and colon.
bool ParseHeaderLines(std::u16string_view text, std::vector<std::string>& lines) {
  while (!text.empty()) {
    size_t end = text.find(u'\n');
    std::u16string_view line = text.substr(0, end);
    text = end == std::u16string_view::npos ? std::u16string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == u'\r' || line.back() == u' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(u':');
    if (colon == 0 || colon == std::u16string_view::npos || line.find(u'\r') != line.npos) {
      return false;
    }
    lines.push_back(ToUtf8(line));
  }
  return true;
}

std::string_view HeaderName(const std::string& line) {
  return std::string_view(line).substr(0, line.find(':'));
}

void AddHeaders(Request& request, const std::vector<std::string>& lines, DWORD modifiers) {
  for (const std::string& line : lines) {
    if ((modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0) {
      std::string_view name = HeaderName(line);
      std::erase_if(request.headers, [&](const std::string& existing) {
        std::string_view other = HeaderName(existing);
        return other.size() == name.size() &&
               strncasecmp(other.data(), name.data(), name.size()) == 0;
      });
      // "Name:" with nothing after it only removes.
      std::string_view value = std::string_view(line).substr(name.size() + 1);
      if (value.find_first_not_of(' ') == std::string_view::npos) continue;
    }
    request.headers.push_back(line);
  }
}

// Copies a string into the caller's buffer of `*length` bytes, or says how many bytes it
// needs (with the terminating zero) through ERROR_INSUFFICIENT_BUFFER. On success `*length`
// is the count of bytes without the zero.
BOOL CopyOut(std::u16string_view text, void* buffer, DWORD* length) {
  DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  auto* out = static_cast<WCHAR*>(buffer);
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = u'\0';
  *length = needed - sizeof(WCHAR);
  return TRUE;
}

// Whether closing `object` stops nothing: see WinHttpCloseHandle. Call with Lock() held.
bool ClosesInsideTheCall(const Object& object) {
  if (object.kind != ObjectKind::kRequest) return object.open_children == 0;
  const auto& request = static_cast<const Request&>(object);
  if (request.phase == RequestPhase::kCreated) return true;
  return request.transfer_ended && !request.read_in_flight &&
         (request.phase == RequestPhase::kSent || request.phase == RequestPhase::kHeaders);
}

}  // namespace
}  // namespace winhttp_internal

using namespace winhttp_internal;

extern "C" {

HINTERNET WinHttpOpen(LPCWSTR user_agent, DWORD access_type, LPCWSTR proxy_name,
                      LPCWSTR proxy_bypass, DWORD flags) {
  return tovrel::platform::NoThrow<HINTERNET>(nullptr, [&]() -> HINTERNET {
    // Only the asynchronous mode is built: the calls never block on the network.
    if ((flags & WINHTTP_FLAG_ASYNC) == 0 ||
        (access_type != WINHTTP_ACCESS_TYPE_NO_PROXY &&
         access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
         access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) ||
        (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
         (proxy_name == nullptr || *proxy_name == u'\0'))) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    auto session = std::make_shared<Session>();
    if (user_agent != nullptr) session->user_agent = ToUtf8(user_agent);
    if (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
      session->proxy.access_type = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      session->proxy.list = proxy_name;
      if (proxy_bypass != nullptr) session->proxy.bypass = proxy_bypass;
    } else if (access_type == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
      // The machine's default, read once for the session as WinHTTP does.
      WINHTTP_PROXY_INFO info{};
      if (WinHttpGetDefaultProxyConfiguration(&info) &&
          info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
        session->proxy.access_type = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        session->proxy.list = info.lpszProxy;
        if (info.lpszProxyBypass != nullptr) session->proxy.bypass = info.lpszProxyBypass;
      }
      if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
      if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
    }
    std::lock_guard<std::mutex> hold(Lock());
    return InsertObject(std::move(session));
  });
}

HINTERNET WinHttpConnect(HINTERNET session_handle, LPCWSTR server_name, INTERNET_PORT server_port,
                         DWORD reserved) {
  return tovrel::platform::NoThrow<HINTERNET>(nullptr, [&]() -> HINTERNET {
    DWORD error = 0;
    HINTERNET handle = nullptr;
    std::shared_ptr<Object> connect_object;
    if (server_name == nullptr || *server_name == u'\0' || reserved != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> hold(Lock());
      std::shared_ptr<Object> session = Find(session_handle, ObjectKind::kSession, error);
      if (session != nullptr) {
        auto connect = std::make_shared<Connect>(session);
        Inherit(*connect, *session);
        connect->host_wide = server_name;
        connect->host = ToUtf8(server_name);
        connect->port = server_port;
        ++session->open_children;
        connect_object = connect;
        handle = InsertObject(std::move(connect));
      }
    }
    if (handle == nullptr) {
      SetLastError(error);
      return nullptr;
    }
    // Announced inside the creating call, so the caller tracks the handle before it returns.
    Notify(*connect_object, WINHTTP_CALLBACK_STATUS_HANDLE_CREATED, &handle, sizeof(handle));
    return handle;
  });
}

HINTERNET WinHttpOpenRequest(HINTERNET connect_handle, LPCWSTR verb, LPCWSTR object_name,
                             LPCWSTR version, LPCWSTR referrer, LPCWSTR* accept_types,
                             DWORD flags) {
  return tovrel::platform::NoThrow<HINTERNET>(nullptr, [&]() -> HINTERNET {
    DWORD error = 0;
    HINTERNET handle = nullptr;
    std::shared_ptr<Object> request_object;
    // HTTP/1.1 is what goes out; an explicit other version is not offered.
    if (version != nullptr && *version != u'\0' && std::u16string_view(version) != u"HTTP/1.1") {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    auto request = std::make_shared<Request>(nullptr);
    request->verb = verb != nullptr && *verb != u'\0' ? ToUtf8(verb) : "GET";
    request->path = object_name != nullptr ? ToUtf8(object_name) : "";
    if (!request->path.starts_with("/")) request->path.insert(0, "/");
    request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
    if (referrer != nullptr && *referrer != u'\0') {
      request->headers.push_back("Referer: " + ToUtf8(referrer));
    }
    if (accept_types != nullptr && accept_types[0] != nullptr) {
      std::string accept = "Accept: ";
      for (size_t i = 0; accept_types[i] != nullptr; ++i) {
        if (i > 0) accept += ", ";
        accept += ToUtf8(accept_types[i]);
      }
      request->headers.push_back(accept);
    }
    {
      std::lock_guard<std::mutex> hold(Lock());
      std::shared_ptr<Object> connect = Find(connect_handle, ObjectKind::kConnect, error);
      if (connect != nullptr) {
        request->parent = connect;
        Inherit(*request, *connect);
        ++connect->open_children;
        request_object = request;
        handle = InsertObject(std::move(request));
      }
    }
    if (handle == nullptr) {
      SetLastError(error);
      return nullptr;
    }
    Notify(*request_object, WINHTTP_CALLBACK_STATUS_HANDLE_CREATED, &handle, sizeof(handle));
    return handle;
  });
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    std::shared_ptr<Object> object;
    {
      std::lock_guard<std::mutex> hold(Lock());
      object = FindObjectLocked(handle);
      if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
      RemoveObjectLocked(handle);
      object->closed = true;
      // What has nothing left to stop is closed here, inside the call, as status callbacks may
      // be, which spares the caller a wait for the worker: a session or connection whose
      // handles are all closed, and a request that was never sent or whose transfer has ended
      // with no call of the caller's waiting on it. Anything else the worker stops first.
      if (!ClosesInsideTheCall(*object)) {
        PostTaskLocked(Task{TaskKind::kClose, std::move(object)});
        return TRUE;
      }
    }
    FinishClose(std::move(object));
    return TRUE;
  });
}

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                 DWORD notification_flags, DWORD_PTR) {
  return tovrel::platform::NoThrow<WINHTTP_STATUS_CALLBACK>(
      WINHTTP_INVALID_STATUS_CALLBACK, [&]() -> WINHTTP_STATUS_CALLBACK {
        std::lock_guard<std::mutex> hold(Lock());
        std::shared_ptr<Object> object = FindObjectLocked(handle);
        if (object == nullptr) {
          SetLastError(ERROR_INVALID_HANDLE);
          return WINHTTP_INVALID_STATUS_CALLBACK;
        }
        WINHTTP_STATUS_CALLBACK previous = object->callback;
        object->callback = callback;
        object->notification_mask = callback != nullptr ? notification_flags : 0;
        return previous;
      });
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve_timeout, int connect_timeout,
                        int send_timeout, int receive_timeout) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (resolve_timeout < -1 || connect_timeout < -1 || send_timeout < -1 || receive_timeout < -1) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard<std::mutex> hold(Lock());
    std::shared_ptr<Object> object = FindObjectLocked(handle);
    if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
    object->timeouts = Timeouts{resolve_timeout, connect_timeout, send_timeout, receive_timeout};
    return TRUE;
  });
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD buffer_length) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    std::lock_guard<std::mutex> hold(Lock());
    std::shared_ptr<Object> object = FindObjectLocked(handle);
    if (object == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (buffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto* request =
        object->kind == ObjectKind::kRequest ? static_cast<Request*>(object.get()) : nullptr;
    switch (option) {
      case WINHTTP_OPTION_CONTEXT_VALUE:
        if (buffer_length < sizeof(DWORD_PTR)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        object->context = *static_cast<DWORD_PTR*>(buffer);
        return TRUE;
      case WINHTTP_OPTION_PROXY: {
        if (object->kind == ObjectKind::kConnect) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        if (buffer_length < sizeof(WINHTTP_PROXY_INFO)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        if (request != nullptr && request->phase != RequestPhase::kCreated) {
          return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        }
        const auto& info = *static_cast<const WINHTTP_PROXY_INFO*>(buffer);
        ProxySetting proxy;
        proxy.access_type = info.dwAccessType;
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
          if (info.lpszProxy == nullptr || *info.lpszProxy == u'\0') {
            return Fail(ERROR_INVALID_PARAMETER);
          }
          proxy.list = info.lpszProxy;
          if (info.lpszProxyBypass != nullptr) proxy.bypass = info.lpszProxyBypass;
        } else if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY) {
          return Fail(ERROR_INVALID_PARAMETER);
        }
        object->proxy = std::move(proxy);
        return TRUE;
      }
      case WINHTTP_OPTION_DISABLE_FEATURE:
      case WINHTTP_OPTION_ENABLE_FEATURE: {
        if (request == nullptr) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        if (buffer_length < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        if (request->phase != RequestPhase::kCreated) {
          return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        }
        DWORD features = *static_cast<DWORD*>(buffer);
        // Cookies and authentication toward the server are never done, so disabling them
        // changes nothing; redirects and keep-alive are a choice.
        if (option == WINHTTP_OPTION_DISABLE_FEATURE) {
          if ((features & WINHTTP_DISABLE_REDIRECTS) != 0) request->redirects_disabled = true;
          if ((features & WINHTTP_DISABLE_KEEP_ALIVE) != 0) request->keep_alive_disabled = true;
        } else {
          if ((features & ~WINHTTP_ENABLE_SSL_REVOCATION) != 0) {
            return Fail(ERROR_INVALID_PARAMETER);
          }
          request->revocation_enabled = true;
        }
        return TRUE;
      }
      default:
        return Fail(ERROR_WINHTTP_INVALID_OPTION);
    }
  });
}

BOOL WinHttpAddRequestHeaders(HINTERNET request_handle, LPCWSTR headers, DWORD headers_length,
                              DWORD modifiers) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    std::vector<std::string> lines;
    DWORD error = 0;
    if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!ParseHeaderLines(WideView(headers, headers_length), lines)) {
      return Fail(ERROR_WINHTTP_INVALID_HEADER);
    }
    std::lock_guard<std::mutex> hold(Lock());
    std::shared_ptr<Object> object = Find(request_handle, ObjectKind::kRequest, error);
    if (object == nullptr) return Fail(error);
    auto& request = static_cast<Request&>(*object);
    if (request.phase != RequestPhase::kCreated) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    AddHeaders(request, lines, modifiers);
    return TRUE;
  });
}

BOOL WinHttpSendRequest(HINTERNET request_handle, LPCWSTR headers, DWORD headers_length,
                        LPVOID optional, DWORD optional_length, DWORD total_length,
                        DWORD_PTR context) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    std::vector<std::string> lines;
    DWORD error = 0;
    // The body comes whole from one buffer; streaming it with WinHttpWriteData is not offered.
    if ((optional == nullptr && optional_length > 0) || total_length != optional_length) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    if (headers != nullptr && headers_length != 0 &&
        !ParseHeaderLines(WideView(headers, headers_length), lines)) {
      return Fail(ERROR_WINHTTP_INVALID_HEADER);
    }
    std::lock_guard<std::mutex> hold(Lock());
    std::shared_ptr<Object> object = Find(request_handle, ObjectKind::kRequest, error);
    if (object == nullptr) return Fail(error);
    auto& request = static_cast<Request&>(*object);
    if (request.phase != RequestPhase::kCreated) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    AddHeaders(request, lines, WINHTTP_ADDREQ_FLAG_ADD);
    // Copied, so the caller's buffer is free as soon as the call returns.
    const auto* bytes = static_cast<const char*>(optional);
    request.body.assign(bytes, bytes + optional_length);
    request.context = context;
    request.phase = RequestPhase::kSending;
    PostTaskLocked(Task{TaskKind::kSend, std::move(object)});
    return TRUE;
  });
}

BOOL WinHttpReceiveResponse(HINTERNET request_handle, LPVOID reserved) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    DWORD error = 0;
    if (reserved != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> hold(Lock());
    std::shared_ptr<Object> object = Find(request_handle, ObjectKind::kRequest, error);
    if (object == nullptr) return Fail(error);
    auto& request = static_cast<Request&>(*object);
    if (request.phase != RequestPhase::kSent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    request.phase = RequestPhase::kReceiving;
    // Until the answer comes the worker waits on the connection, and looks at its tasks when
    // the answer wakes it; so it is woken for the receive only when the answer is in already
    // (or the transfer is over). A token's exchange saves a wake-up of another thread.
    bool worker_waits_for_the_answer = request.raw_headers.empty() && !request.transfer_ended;
    PostTaskLocked(Task{TaskKind::kReceive, std::move(object)}, !worker_waits_for_the_answer);
    return TRUE;
  });
}

BOOL WinHttpQueryHeaders(HINTERNET request_handle, DWORD info_level, LPCWSTR, LPVOID buffer,
                         DWORD* buffer_length, DWORD*) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    DWORD error = 0;
    if (buffer_length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> hold(Lock());
    std::shared_ptr<Object> object = Find(request_handle, ObjectKind::kRequest, error);
    if (object == nullptr) return Fail(error);
    auto& request = static_cast<Request&>(*object);
    if (request.phase != RequestPhase::kHeaders) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    switch (info_level) {
      case WINHTTP_QUERY_RAW_HEADERS_CRLF:
        return CopyOut(request.raw_headers, buffer, buffer_length);
      case WINHTTP_QUERY_STATUS_CODE: {
        std::string digits = std::to_string(request.status_code);
        return CopyOut(std::u16string(digits.begin(), digits.end()), buffer, buffer_length);
      }
      case WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER:
        if (buffer == nullptr || *buffer_length < sizeof(DWORD)) {
          *buffer_length = sizeof(DWORD);
          return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        memcpy(buffer, &request.status_code, sizeof(DWORD));
        *buffer_length = sizeof(DWORD);
        return TRUE;
      default:
        // Only the two queries the HTTP client makes are offered.
        return Fail(ERROR_INVALID_PARAMETER);
    }
  });
}

BOOL WinHttpReadData(HINTERNET request_handle, LPVOID buffer, DWORD bytes_to_read,
                     DWORD* bytes_read) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    DWORD error = 0;
    DWORD taken = 0;
    // The count arrives with the read notification; an asynchronous caller passes no pointer.
    if (bytes_read != nullptr) *bytes_read = 0;
    if (buffer == nullptr && bytes_to_read > 0) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<Object> object;
    {
      std::lock_guard<std::mutex> hold(Lock());
      object = Find(request_handle, ObjectKind::kRequest, error);
      if (object == nullptr) return Fail(error);
      auto& request = static_cast<Request&>(*object);
      if (request.phase != RequestPhase::kHeaders || request.read_in_flight) {
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
      }
      // Bytes already received that fill the whole read, or the last bytes of a body that has
      // ended (none at its end), complete it here, on the caller's thread, as a status
      // callback may be entered from inside the call; anything else is the worker's.
      if (!TakeBufferedRead(request, static_cast<char*>(buffer), bytes_to_read, &taken)) {
        request.read_in_flight = true;
        Task read{TaskKind::kRead, std::move(object), static_cast<char*>(buffer), bytes_to_read};
        read.caller_cpu = sched_getcpu();  // where the worker is best placed for a long body
        // With nothing received and the transfer still running, the worker has nothing to give
        // until the network wakes it, and looks at its tasks then; a short answer whose body
        // comes a moment after its headers spares a wake-up of the worker.
        bool worker_waits_for_bytes = bytes_to_read > 0 && !request.transfer_ended &&
                                      BufferedBodyBytes(request.transfer) == 0;
        PostTaskLocked(std::move(read), !worker_waits_for_bytes);
        return TRUE;
      }
    }
    Notify(*object, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, buffer, taken);
    return TRUE;
  });
}

}  // extern "C"
