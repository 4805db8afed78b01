// WinHTTP in asynchronous mode, over libcurl: sessions, connections and requests, their
// status callback, options, and the sources of proxy configuration.
//
// The contract is WinHTTP's: a call that fails synchronously returns FALSE (or null) and sets
// the thread's last error to a WinHTTP error number (ERROR_WINHTTP_*) or a Win32 one.
// Asynchronous completions arrive through the status callback, on the layer's own worker
// thread, in order; a handle's WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING is its last.
// Strings handed out in WINHTTP_PROXY_INFO and WINHTTP_CURRENT_USER_IE_PROXY_CONFIG are
// allocated with GlobalAlloc and freed by the caller with GlobalFree.
#pragma once

#include "platform/com.h"
#include "platform/types.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

// Status callback: handle, the context value of that handle, the notification, and its
// information (what it points to depends on the notification) with its length.
using WINHTTP_STATUS_CALLBACK = void (*)(HINTERNET handle, DWORD_PTR context, DWORD status,
                                         LPVOID information, DWORD information_length);
inline WINHTTP_STATUS_CALLBACK const WINHTTP_INVALID_STATUS_CALLBACK =
    reinterpret_cast<WINHTTP_STATUS_CALLBACK>(static_cast<intptr_t>(-1));

// WinHttpOpen
constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
#define WINHTTP_NO_PROXY_NAME nullptr
#define WINHTTP_NO_PROXY_BYPASS nullptr
constexpr DWORD WINHTTP_FLAG_ASYNC = 0x10000000;

// WinHttpOpenRequest
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
#define WINHTTP_NO_REFERER nullptr
#define WINHTTP_DEFAULT_ACCEPT_TYPES nullptr

constexpr INTERNET_PORT INTERNET_DEFAULT_PORT = 0;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// WinHttpAddRequestHeaders
constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;
#define WINHTTP_NO_ADDITIONAL_HEADERS nullptr
#define WINHTTP_NO_REQUEST_DATA nullptr

// WinHttpQueryHeaders
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
#define WINHTTP_HEADER_NAME_BY_INDEX nullptr
#define WINHTTP_NO_HEADER_INDEX nullptr

// WinHttpSetOption
constexpr DWORD WINHTTP_OPTION_CONTEXT_VALUE = 45;
constexpr DWORD WINHTTP_OPTION_PROXY = 38;
constexpr DWORD WINHTTP_OPTION_DISABLE_FEATURE = 63;
constexpr DWORD WINHTTP_OPTION_ENABLE_FEATURE = 79;
constexpr DWORD WINHTTP_DISABLE_REDIRECTS = 0x00000002;
constexpr DWORD WINHTTP_DISABLE_KEEP_ALIVE = 0x00000008;
constexpr DWORD WINHTTP_ENABLE_SSL_REVOCATION = 0x00000001;

// Notifications (the `status` of the callback) and their mask bits.
constexpr DWORD WINHTTP_CALLBACK_STATUS_RESOLVING_NAME = 0x00000001;
constexpr DWORD WINHTTP_CALLBACK_STATUS_NAME_RESOLVED = 0x00000002;
constexpr DWORD WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER = 0x00000004;
constexpr DWORD WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER = 0x00000008;
constexpr DWORD WINHTTP_CALLBACK_STATUS_SENDING_REQUEST = 0x00000010;
constexpr DWORD WINHTTP_CALLBACK_STATUS_REQUEST_SENT = 0x00000020;
constexpr DWORD WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE = 0x00000040;
constexpr DWORD WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED = 0x00000080;
constexpr DWORD WINHTTP_CALLBACK_STATUS_CLOSING_CONNECTION = 0x00000100;
constexpr DWORD WINHTTP_CALLBACK_STATUS_CONNECTION_CLOSED = 0x00000200;
constexpr DWORD WINHTTP_CALLBACK_STATUS_HANDLE_CREATED = 0x00000400;
constexpr DWORD WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING = 0x00000800;
constexpr DWORD WINHTTP_CALLBACK_STATUS_DETECTING_PROXY = 0x00001000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_REDIRECT = 0x00004000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_INTERMEDIATE_RESPONSE = 0x00008000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_SECURE_FAILURE = 0x00010000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE = 0x00020000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE = 0x00040000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_READ_COMPLETE = 0x00080000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE = 0x00100000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_REQUEST_ERROR = 0x00200000;
constexpr DWORD WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE = 0x00400000;
constexpr DWORD WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS = 0xffffffff;

// Information of WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: the call whose asynchronous part
// failed, and the error.
constexpr DWORD_PTR API_RECEIVE_RESPONSE = 1;
constexpr DWORD_PTR API_QUERY_DATA_AVAILABLE = 2;
constexpr DWORD_PTR API_READ_DATA = 3;
constexpr DWORD_PTR API_WRITE_DATA = 4;
constexpr DWORD_PTR API_SEND_REQUEST = 5;
struct WINHTTP_ASYNC_RESULT {
  DWORD_PTR dwResult;
  DWORD dwError;
};

// Information of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: these flags, or-ed.
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED = 0x00000001;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT = 0x00000002;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED = 0x00000004;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA = 0x00000008;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID = 0x00000010;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID = 0x00000020;
constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR = 0x80000000;

// WinHTTP error numbers (last error, WINHTTP_ASYNC_RESULT::dwError), from the one error list.
#define TOVREL_HRESULT(name, value, text)
#define TOVREL_WIN32_ERROR(name, code, text)
#define TOVREL_WINHTTP_ERROR(name, code, text) constexpr DWORD name = code;
#include "platform/error_list.h"
#undef TOVREL_HRESULT
#undef TOVREL_WIN32_ERROR
#undef TOVREL_WINHTTP_ERROR

// WinHttpCrackUrl
enum INTERNET_SCHEME { INTERNET_SCHEME_HTTP = 1, INTERNET_SCHEME_HTTPS = 2 };
struct URL_COMPONENTS {
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};

// Proxy configuration.
struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType;  // WINHTTP_ACCESS_TYPE_NO_PROXY or WINHTTP_ACCESS_TYPE_NAMED_PROXY
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  BOOL fAutoDetect;
  LPWSTR lpszAutoConfigUrl;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;
struct WINHTTP_AUTOPROXY_OPTIONS {
  DWORD dwFlags;
  DWORD dwAutoDetectFlags;
  LPCWSTR lpszAutoConfigUrl;
  LPVOID lpvReserved;
  DWORD dwReserved;
  BOOL fAutoLogonIfChallenged;
};

extern "C" {

TOVREL_API HINTERNET WinHttpOpen(LPCWSTR user_agent, DWORD access_type, LPCWSTR proxy_name,
                                 LPCWSTR proxy_bypass, DWORD flags);
TOVREL_API HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR server_name,
                                    INTERNET_PORT server_port, DWORD reserved);
TOVREL_API HINTERNET WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object_name,
                                        LPCWSTR version, LPCWSTR referrer, LPCWSTR* accept_types,
                                        DWORD flags);
TOVREL_API BOOL WinHttpCloseHandle(HINTERNET handle);
TOVREL_API WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle,
                                                            WINHTTP_STATUS_CALLBACK callback,
                                                            DWORD notification_flags,
                                                            DWORD_PTR reserved);
TOVREL_API BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve_timeout, int connect_timeout,
                                   int send_timeout, int receive_timeout);
TOVREL_API BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer,
                                 DWORD buffer_length);
TOVREL_API BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headers_length,
                                         DWORD modifiers);
TOVREL_API BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_length,
                                   LPVOID optional, DWORD optional_length, DWORD total_length,
                                   DWORD_PTR context);
TOVREL_API BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
TOVREL_API BOOL WinHttpQueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name,
                                    LPVOID buffer, DWORD* buffer_length, DWORD* index);
TOVREL_API BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD bytes_to_read,
                                DWORD* bytes_read);
TOVREL_API BOOL WinHttpCrackUrl(LPCWSTR url, DWORD url_length, DWORD flags,
                                URL_COMPONENTS* components);

TOVREL_API BOOL
WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxy_config);
TOVREL_API BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* proxy_info);
TOVREL_API BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url,
                                      WINHTTP_AUTOPROXY_OPTIONS* autoproxy_options,
                                      WINHTTP_PROXY_INFO* proxy_info);

// System Event Notification Service: whether a network other than loopback is up.
constexpr DWORD NETWORK_ALIVE_LAN = 0x00000001;
constexpr DWORD NETWORK_ALIVE_WAN = 0x00000002;
TOVREL_API BOOL IsNetworkAlive(DWORD* flags);

}  // extern "C"
