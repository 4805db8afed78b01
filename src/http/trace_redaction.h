// Masks secrets in the texts the HTTP client copies into the trace log. A token endpoint's
// answer holds bearer tokens and a token request holds a signed assertion; the trace gets a
// copy in which each such value is replaced by "<redacted, N bytes>" (N the value's length in
// bytes), while the caller keeps the text untouched.
#pragma once

#include "platform/platform.h"

// A new memory stream (positioned at its start, one reference for the caller, `*redacted`
// nulled first) holding the bytes of `body`, read from its start, with the string values of
// the JSON members "access_token", "id_token", "refresh_token" and "assertion" masked. Names
// are compared as the JSON parser reads them, escapes decoded ("access\u005ftoken" counts), and
// a value is masked whole, escapes included; comments between members are skipped as the
// parser skips them. A body that is not a JSON document (one starting with "{" or "[") is a
// form: the same names as form fields ("assertion=...&", names percent-decoded) are masked
// likewise. The body stream is left at its end.
// Returns S_OK, E_INVALIDARG for a null argument, E_OUTOFMEMORY, or the stream's failure.
[[nodiscard]] HRESULT CreateRedactedBodyStream(IStream* body, IStream** redacted);

// A copy of request header lines (ended by CR LF or LF) with the value of every
// "Authorization:" and "Proxy-Authorization:" line masked (names matched in any letter case).
// `*redacted` (nulled first) receives task memory the caller frees with CoTaskMemFree.
// Returns S_OK, E_INVALIDARG for a null argument, E_OUTOFMEMORY.
[[nodiscard]] HRESULT RedactAuthorizationHeaders(const WCHAR* headers, WCHAR** redacted);
