// The HTTP client's verb constants. Callers pass one of these as the verb of a request;
// request throttling recognises a verb by the address of its constant, not by its text, so a
// verb text of any other origin is never throttled. Inline variables have one address in the
// whole program.
#pragma once

#include "platform/platform.h"

inline constexpr WCHAR kHttpVerbGet[] = WIDE("GET");
inline constexpr WCHAR kHttpVerbPut[] = WIDE("PUT");
inline constexpr WCHAR kHttpVerbPost[] = WIDE("POST");
inline constexpr WCHAR kHttpVerbDelete[] = WIDE("DELETE");

// HRESULT_FROM_WIN32(ERROR_NETWORK_BUSY): a brake refused the request and nothing was sent.
inline constexpr HRESULT kHrNetworkBusy = HRESULT_FROM_WIN32(54);
