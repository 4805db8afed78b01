// Automatic proxy configuration behind WinHttpGetProxyForUrl: a proxy auto-config script
// named by URL or found by WPAD, run for one URL, its answer turned into proxy settings.
//
// Process-wide caches keep the work off most lookups, and any thread may call at any time:
//   - a downloaded script, per script URL, for 30 minutes;
//   - what a WPAD search found, per list of domains searched: the script URL for 30 minutes,
//     "nothing" for 5 minutes;
//   - a script's answer, per URL handed to it, for 1 minute (a script may answer by the time
//     of day, so not longer).
// Downloads and searches take turns, so threads that need the same script at once fetch it
// once; running a script takes no lock.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"
#include "platform/winhttp.h"
#include "winhttp/proxy_answer.h"
#include "winhttp/script_download.h"

namespace winhttp_internal {

// The proxy for `url` by `options` (WINHTTP_AUTOPROXY_AUTO_DETECT with the DNS flag, then
// WINHTTP_AUTOPROXY_CONFIG_URL, as flagged). Returns ERROR_SUCCESS with a usable `answer`,
// or the WinHTTP error a caller sees:
//   ERROR_WINHTTP_AUTODETECTION_FAILED      detection found no script (and no script URL
//                                           was given to fall back on);
//   ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT the named script could not be downloaded;
//   ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT     the script failed, or its answer names nothing
//                                           this layer can use;
//   ERROR_WINHTTP_INVALID_URL, ERROR_WINHTTP_UNRECOGNIZED_SCHEME for `url`.
// Each failure writes one line on the debugger output saying why.
DWORD FindProxyAutomatically(std::u16string_view url, const WINHTTP_AUTOPROXY_OPTIONS& options,
                             ProxyAnswer* answer);

// What the script is given for `url` (http or https): the URL without user information and
// fragment, and for https only "https://host[:port]/", since the path and query of a
// secure request are not the script's (or its DNS look-ups') business; and the host, in
// lower case, an IPv6 address without brackets. False when `url` cannot be read or its
// scheme is neither http nor https (`error` says which).
bool ScriptArguments(std::u16string_view url, std::string* script_url, std::string* host,
                     DWORD* error);

// For tests: forget every cached script, search result and answer, and use `limits` for
// the downloads from now on.
void ResetAutoProxyForTesting(const ScriptDownloadLimits& limits = {});

}  // namespace winhttp_internal
