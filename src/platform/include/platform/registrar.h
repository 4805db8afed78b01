// The registrar: runs a registration script against the registry, to register (write what the
// script describes) or to unregister (remove it again), as COM servers describe their keys.
//
// Script syntax. One or more trees, each a root key and a block:
//   HKCR { ... }      roots: HKCR, HKCU, HKLM or HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
//                     HKEY_LOCAL_MACHINE
// A block holds, in any number and order:
//   [ForceRemove | NoRemove] name [= type value] [{ ... }]   a key, its default value, subkeys
//   val name = type value                                       a named value of the block's key
//   Delete name                                                 a key removed at registration
// `type` is s (a string, REG_SZ) or d (a number, REG_DWORD: decimal, or hexadecimal after 0x).
// Names and values are either quoted ('text', where '' stands for one quote) or bare (a run of
// characters up to white space or "="; a bare name may start with "{", as GUIDs do, while a
// "{" followed by white space or "}" opens a block). Keywords, roots and types compare without
// regard to case and are keywords only when bare. A key name holds one key: no "\".
// In every name and value, %NAME% is replaced by the value of the replacement NAME (names
// compare without regard to case) and %% stands for one "%". Replacement happens inside each
// name or value after the script is read, so a value such as a path with a quote in it can
// never change the script's structure.
//
// Register: each key is created (ForceRemove: an existing key of that name is first deleted
// with all its subkeys) and its values written; Delete deletes the key with its subkeys.
// Unregister: a ForceRemove key is deleted with all its subkeys; a NoRemove key is kept with its
// default value, and its block is unregistered; any other key has its block unregistered and
// its default value removed, and is then deleted when nothing is left in it, so a subkey or
// value that someone else added keeps it; named values are removed; Delete does nothing.
// Missing keys and values are passed over.
//
// Per user: every tree under HKEY_CLASSES_ROOT is written to (and removed from)
// HKEY_CURRENT_USER\Software\Classes instead. Machine-wide, such trees go to
// HKEY_LOCAL_MACHINE\Software\Classes, where this registry's HKEY_CLASSES_ROOT writes go, and
// what unregistration reads to decide a removal is that key, not the merged view.
#pragma once

#include "platform/types.h"
#include "platform/win32.h"

// A replacement for %name% in a script.
struct RegistrarReplacement {
  const WCHAR* name;  // without the percent signs
  const WCHAR* value;
};

extern "C" {

// Runs the zero-terminated `script` (register when `do_register` is TRUE, else unregister;
// per user when `per_user` is TRUE) with `count` replacements. The whole script is read and
// checked before anything is written: a syntax error, an unknown replacement or a value out of
// range returns DISP_E_EXCEPTION with nothing written, and says where on the debugger output.
// E_INVALIDARG for a null `script`, or null `replacements` with a nonzero count. A registry
// call that fails ends the run with HRESULT_FROM_WIN32 of its error; what was written before
// it stays (the caller undoes a failed registration by unregistering).
[[nodiscard]] TOVREL_API HRESULT RegistrarRunScript(const WCHAR* script, BOOL do_register,
                                                    BOOL per_user,
                                                    const RegistrarReplacement* replacements,
                                                    UINT count);

// The same with the script in `module`'s resource of type "REGISTRY" and number `id`: UTF-8
// text (a byte-order mark is skipped) or UTF-16LE text that starts with its byte-order mark.
// The errors of FindResourceW as HRESULT_FROM_WIN32 when the resource is missing, and
// HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) for text that is neither.
[[nodiscard]] TOVREL_API HRESULT RegistrarRunResource(HMODULE module, UINT id, BOOL do_register,
                                                      BOOL per_user,
                                                      const RegistrarReplacement* replacements,
                                                      UINT count);

// Runs `unit(context)` as one registration or unregistration: the write lock of the hive that
// registration goes to (the user's when `per_user` is TRUE, else the machine's) is held
// throughout, so that the script runs and type-library registrations that `unit` makes on this
// thread are not interleaved with another thread's or process's, which wait for it to end. Each
// of those calls takes the lock for itself too, so that no two runs interleave even outside a
// unit; a unit makes the several runs of one registration one. Units on one thread nest.
// While it runs, `unit` writes only to that hive. Returns what `unit` returned; E_INVALIDARG
// for a null `unit`; HRESULT_FROM_WIN32 of the error (ERROR_ACCESS_DENIED for a hive this
// process cannot write) when the lock cannot be taken, and then `unit` does not run.
[[nodiscard]] TOVREL_API HRESULT RegistrarRunUnit(BOOL per_user, HRESULT (*unit)(void* context),
                                                  void* context);

}  // extern "C"
