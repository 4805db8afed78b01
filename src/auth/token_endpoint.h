// The token endpoint: the URL that the access-token operations post their grant to, which is
// also the audience their assertion names, so an assertion only ever goes to the service it
// was made for.
//
// The built-in URL is a placeholder under a reserved name; an administrator sets the real one
// for the machine in HKEY_LOCAL_MACHINE "Software\Corvane\Tessel\Auth", string value
// "TokenEndpoint". It is read on every call, never cached and never written.
//
// An assertion is a bearer credential for an hour, so it is sent only over TLS: an https URL,
// or plain http to this machine's own loopback address (a local emulator).
#pragma once

#include "platform/platform.h"

inline constexpr WCHAR kDefaultTokenEndpointUrl[] =
    WIDE("https://oauth2.example.net/oauth2/v4/token");
inline constexpr WCHAR kAuthSettingsKey[] = WIDE("Software\\Corvane\\Tessel\\Auth");
inline constexpr WCHAR kTokenEndpointValue[] = WIDE("TokenEndpoint");

// The token endpoint URL to use: the machine's setting when there is one, else the built-in
// URL. `*url` (nulled first) receives task memory that the caller frees with CoTaskMemFree.
// Returns S_OK; E_INVALIDARG for a null argument, or for a setting that is not an
// acceptable endpoint (IsAcceptableTokenEndpointUrl), which is traced and never handed out;
// HRESULT_FROM_WIN32 of the registry's error for a value that cannot be read as a string
// (ERROR_UNSUPPORTED_TYPE for another type); E_OUTOFMEMORY.
[[nodiscard]] HRESULT GetTokenEndpointUrl(WCHAR** url);

// Whether `url` may receive an assertion: an absolute https URL with a host, or an http URL
// whose host is a loopback address: "localhost" (any letter case), "[::1]", or a dotted IPv4
// address 127.x.y.z in plain decimal (no leading zeros, each part at most 255). Other
// spellings of a loopback address are refused rather than guessed at. Null is refused.
bool IsAcceptableTokenEndpointUrl(const WCHAR* url);
