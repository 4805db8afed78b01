// The Linux platform's report of what its WinHTTP layer did (platform/winhttp_observer.h in
// src/platform) has no counterpart in the system's WinHTTP: here the observer is never called,
// and the command line's messages fall back to the plain error line.
#pragma once

#include "platform/platform.h"

extern "C" {

struct PlatformWinHttpReport {
  bool proxy_script;
  const char* verb;
  const char* url;
  const char* proxy;
  const char* tls_version;
  DWORD status;
  DWORD error;
  DWORD secure_failure_flags;
  DWORD elapsed_ms;
};

using PlatformWinHttpObserver = void (*)(const PlatformWinHttpReport* report, void* context);
inline void PlatformSetWinHttpObserver(PlatformWinHttpObserver, void*) {}

}  // extern "C"
