// The configuration report: one description of the process's environment (host program,
// versions, system, processor, languages, time zone) written at the head of the process's
// first trace log.
#pragma once

#include "platform/platform.h"

// The report text, built on the first successful call and kept for the life of the process
// (released at exit). `*configuration` is nulled first and then borrows the text: callers
// never free it, and every call hands out the same pointer. Returns S_OK; E_INVALIDARG for a
// null `configuration`; E_OUTOFMEMORY or a formatting error when the text cannot be made,
// in which case the next call tries again. A source that cannot be read never fails the
// report: it shows zeros, an empty path or "Unknown" instead.
[[nodiscard]] HRESULT GetConfiguration(const WCHAR** configuration);

// Writes the report into the trace log as "Configuration: " and the text, at level 0 in
// category Generic, once per process: the first successful call writes it when the
// installed trace log is enabled for Generic, and no later call writes it again, whether or
// not it was written. Returns S_OK, or the failure of GetConfiguration (a later call then
// tries again).
[[nodiscard]] HRESULT LogConfiguration();
