// What the WinHTTP layer did, for a person: this layer's own addition, for the command line's
// --verbose, warnings and failure texts. The one process-wide observer hears of every request
// whose transfer ended (with an answer or not) and of every proxy script that gave no proxy.
// Nothing in a report holds a credential: URLs stop before their query and carry no user
// information, a proxy is its "host:port".
#pragma once

#include "platform/winhttp.h"

extern "C" {

struct PlatformWinHttpReport {
  // False: a request ended. True: WinHttpGetProxyForUrl failed for a script URL (`url` is the
  // script's; `verb`, `proxy` and `tls_version` are empty).
  bool proxy_script;
  const char* verb;            // "POST"...
  const char* url;             // "https://host:port/path"
  const char* proxy;           // the proxy the request went through, "" when it went direct
  const char* tls_version;     // "TLSv1.3"... once a TLS handshake succeeded, else ""
  DWORD status;                // the HTTP status of the final response, 0 when none came
  DWORD error;                 // the WinHTTP error it failed with, 0 when none
  DWORD secure_failure_flags;  // WINHTTP_CALLBACK_STATUS_FLAG_* with ERROR_WINHTTP_SECURE_FAILURE
  DWORD elapsed_ms;            // from the start of the transfer to its end
};

// Called on the layer's worker thread (requests) or on the caller's (proxy scripts), with the
// observer's own lock held: it must not call into WinHTTP nor set the observer. A null
// observer stops the reports; once this returns, the one it replaced is not called again.
using PlatformWinHttpObserver = void (*)(const PlatformWinHttpReport* report, void* context);
TOVREL_API void PlatformSetWinHttpObserver(PlatformWinHttpObserver observer, void* context);

}  // extern "C"
