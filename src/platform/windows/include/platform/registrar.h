// The registrar on Windows: runs the module's registration scripts against the real registry.
// The script syntax and what registering and unregistering do are those of the Linux
// platform's registrar (src/platform/include/platform/registrar.h), whose script reader this
// one shares, so a script means the same on both systems.
//
// Per user: every tree under HKEY_CLASSES_ROOT goes to HKEY_CURRENT_USER\Software\Classes;
// machine-wide, to HKEY_LOCAL_MACHINE\Software\Classes, which is also what unregistration
// reads to decide a removal (not the merged view of HKEY_CLASSES_ROOT).
#pragma once

#include "platform/platform.h"

// A replacement for %name% in a script.
struct RegistrarReplacement {
  const WCHAR* name;  // without the percent signs
  const WCHAR* value;
};

extern "C" {

// Runs the zero-terminated `script` (register when `do_register` is TRUE, else unregister; per
// user when `per_user` is TRUE) with `count` replacements. The script is read and checked
// whole before anything is written: a syntax error, an unknown replacement or a value out of
// range returns DISP_E_EXCEPTION with nothing written, and says where on the debugger output.
// E_INVALIDARG for a null `script`, or null `replacements` with a nonzero count. A registry
// call that fails ends the run with HRESULT_FROM_WIN32 of its error; what was written before
// it stays (the caller undoes a failed registration by unregistering).
[[nodiscard]] HRESULT RegistrarRunScript(const WCHAR* script, BOOL do_register, BOOL per_user,
                                         const RegistrarReplacement* replacements, UINT count);

// The same with the script in `module`'s resource of type "REGISTRY" and number `id`: UTF-8
// text (a byte-order mark is skipped) or UTF-16LE text that starts with its byte-order mark.
// HRESULT_FROM_WIN32 of FindResourceW's error when the resource is missing, and
// HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) for text that is neither.
[[nodiscard]] HRESULT RegistrarRunResource(HMODULE module, UINT id, BOOL do_register, BOOL per_user,
                                           const RegistrarReplacement* replacements, UINT count);

// Runs `unit(context)` as one registration or unregistration: a named mutex of the session,
// one for per-user and one for machine-wide registration, is held throughout, so that two
// registrations (in this process or another) do not interleave their writes. Units on one
// thread nest. Returns what `unit` returned; E_INVALIDARG for a null `unit`;
// HRESULT_FROM_WIN32 of the error when the mutex cannot be had, and then `unit` does not run.
[[nodiscard]] HRESULT RegistrarRunUnit(BOOL per_user, HRESULT (*unit)(void* context),
                                       void* context);

}  // extern "C"
