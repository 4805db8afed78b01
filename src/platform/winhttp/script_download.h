// Downloading a proxy auto-config script: from an http, https or file URL, directly (never
// through a proxy: the script is what says which proxy to use), bounded in size and time.
#pragma once

#include <cstddef>
#include <string>

#include "platform/types.h"

namespace winhttp_internal {

struct ScriptDownloadLimits {
  long connect_timeout_ms = 3000;  // to reach the server
  long timeout_ms = 5000;          // for the whole download, redirects included
  size_t max_bytes = 1 << 20;      // a larger script is refused
};

struct ScriptDownloadOptions {
  ScriptDownloadLimits limits;
  // file URLs are allowed (a script named in the user's settings) or not (a script found by
  // WPAD, which is always http).
  bool allow_file = true;
  // libcurl's CURLOPT_CONNECT_TO entry ("host:port:address:port"): connect to `address`
  // when the URL names `host`, keeping the URL and its Host header. Empty: none.
  std::string connect_to;
};

// Downloads `url` into `script`. http and https (verified against the process's trust store,
// host name included) follow at most 3 redirects, to http or https only; a response other
// than 2xx is a failure. Returns ERROR_SUCCESS, or ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
// with `script` empty and `reason` saying why (no status, no URL: the caller names the URL).
DWORD DownloadProxyScript(const std::string& url, const ScriptDownloadOptions& options,
                          std::string* script, std::string* reason);

// `url` without the user name and password it may carry, for trace lines.
std::string UrlForDisplay(const std::string& url);

}  // namespace winhttp_internal
