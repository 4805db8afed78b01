// The one header through which the component reaches the system on Windows: the SDK's
// headers in an order that lets OpenSSL's headers follow them, the project's spelling of wide
// text, and the few declarations the SDK lacks (implemented beside this folder).
//
// On Linux the same name is the platform layer's header (src/platform/include); the component
// compiles against either without knowing which.
#pragma once

// std::min and std::max stay usable; the component does not use the SDK's macros.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// strsafe.h would otherwise turn the C library's unbounded string calls into errors, including
// those that libstdc++'s headers use.
#ifndef STRSAFE_NO_DEPRECATE
#define STRSAFE_NO_DEPRECATE
#endif

#include <cstdio>
#include <string>
#include <string_view>

// The order matters: windows.h first; the COM, shell and WinHTTP headers build on it;
// wincrypt.h (for CryptBinaryToStringA) is undone below as far as it clashes; strsafe.h last.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <winhttp.h>
#include <sensapi.h>
#include <wincrypt.h>
#include <winver.h>
#include <strsafe.h>
// clang-format on

// <wincrypt.h> names certificate structures with macros that OpenSSL uses as type names.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef X509_CERT_PAIR
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

// ---- Text -----------------------------------------------------------------------------------
// Wide text is UTF-16 on both systems: wchar_t here, char16_t over the Linux platform. Code that
// builds on both spells a wide literal WIDE("text") and a wide string WString.
#define WIDE(literal) L##literal
using WString = std::wstring;
using WStringView = std::wstring_view;

// Exports are named by the module's .def file, not by attributes on declarations.
#define TOVREL_API

// A global that must be ready before any static initializer could use it. On Linux such
// globals are constant-initialized; here the thread library's std::mutex has no constant
// initializer, so they are initialized when the module loads, before any of its code is called
// (nothing the module runs at load time takes these locks).
#define TOVREL_CONSTINIT

// ---- What the SDK does not declare ----------------------------------------------------------

// The registry's binary record of a time zone's rule (a "TZI" value, and each year's value under
// "Dynamic DST"): documented, but not declared by the SDK's headers.
struct REG_TZI_FORMAT {
  LONG Bias;
  LONG StandardBias;
  LONG DaylightBias;
  SYSTEMTIME StandardDate;
  SYSTEMTIME DaylightDate;
};

// The extended structure through the same call, as callers cast it.
inline BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
  return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(info));
}

extern "C" {

// The size in bytes beyond which no file of this process may grow, or ~0 when there is no such
// limit. Windows sets no such limit on a process: always ~0.
ULONGLONG PlatformGetFileSizeLimit();

// Opens a file a caller names (a key file) for reading in binary mode. `path` is UTF-8, as the
// component hands paths to OpenSSL; it is opened by its UTF-16 form, so any name the file
// system holds can be reached, whatever the ANSI code page. Only a regular file opens: a folder
// or a device gives null with ERROR_ACCESS_DENIED as the last error; other failures set the
// last error as CreateFileW does (ERROR_FILE_NOT_FOUND...). The stream is closed with fclose.
FILE* OpenFileForReadingA(const char* path);

}  // extern "C"

#include "platform/registrar.h"
