// What a caller of WinHTTP sees for each way a libcurl transfer can fail.
#pragma once

#include <curl/curl.h>

#include "platform/winhttp.h"

namespace winhttp_internal {

// The WinHTTP error (ERROR_WINHTTP_* or a Win32 error) for a failed libcurl transfer or
// option; 0 for CURLE_OK.
DWORD WinHttpErrorFromCurl(CURLcode code);

// WINHTTP_CALLBACK_STATUS_FLAG_* bits for a failed TLS handshake, from libcurl's result and
// OpenSSL's certificate verification result (X509_V_*).
DWORD SecureFailureFlags(CURLcode code, long verify_result);

}  // namespace winhttp_internal
