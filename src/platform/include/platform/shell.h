// Shell helpers: typed registry reads, special folders and path texts.
#pragma once

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/types.h"
#include "platform/win32.h"

using HWND = void*;

// ---- Typed registry reads -----------------------------------------------------------------
// Which value types SHRegGetValueW accepts (at least one SRRF_RT_ bit is required).
using SRRF = DWORD;
constexpr SRRF SRRF_RT_REG_NONE = 0x00000001;
constexpr SRRF SRRF_RT_REG_SZ = 0x00000002;         // also REG_EXPAND_SZ, expanded, as REG_SZ
constexpr SRRF SRRF_RT_REG_EXPAND_SZ = 0x00000004;  // only with SRRF_NOEXPAND
constexpr SRRF SRRF_RT_REG_BINARY = 0x00000008;
constexpr SRRF SRRF_RT_REG_DWORD = 0x00000010;
constexpr SRRF SRRF_RT_REG_MULTI_SZ = 0x00000020;
constexpr SRRF SRRF_RT_REG_QWORD = 0x00000040;
constexpr SRRF SRRF_RT_DWORD = SRRF_RT_REG_BINARY | SRRF_RT_REG_DWORD;  // binary of 4 bytes
constexpr SRRF SRRF_RT_QWORD = SRRF_RT_REG_BINARY | SRRF_RT_REG_QWORD;  // binary of 8 bytes
constexpr SRRF SRRF_RT_ANY = 0x0000FFFF;
constexpr SRRF SRRF_RM_ANY = 0x00000000;
constexpr SRRF SRRF_NOEXPAND = 0x10000000;
constexpr SRRF SRRF_ZEROONFAILURE = 0x20000000;

// ---- Special folders ----------------------------------------------------------------------
constexpr int CSIDL_APPDATA = 0x001a;         // $XDG_CONFIG_HOME, else $HOME/.config
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;   // $XDG_DATA_HOME, else $HOME/.local/share
constexpr int CSIDL_COMMON_APPDATA = 0x0023;  // /var/lib
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
constexpr int CSIDL_FLAG_MASK = 0xFF00;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

extern "C" {

// Reads the value `value` (null or empty: the default value) of `sub_key` (null or empty: `key`
// itself) if its type is one that `flags` allows. REG_EXPAND_SZ values are returned expanded
// (%NAME% replaced from the environment, unknown names left as they are) as REG_SZ unless
// SRRF_NOEXPAND is given. Strings are always returned terminated (MULTI_SZ with its double
// terminator), and the sizes reported count that. `type`, `data` and `size` may be null; with
// a null `data` only the size needed is reported.
// Returns ERROR_SUCCESS; ERROR_FILE_NOT_FOUND when the key or value does not exist;
// ERROR_UNSUPPORTED_TYPE when the value's type is not allowed; ERROR_DATATYPE_MISMATCH when a
// REG_DWORD is not 4 bytes or a REG_QWORD not 8, or when under SRRF_RT_DWORD/SRRF_RT_QWORD
// a binary value is larger than 4/8 bytes; ERROR_MORE_DATA when `data` is too small (*size is
// then the size needed); ERROR_INVALID_PARAMETER for flags without a type, for
// SRRF_RT_REG_EXPAND_SZ without SRRF_NOEXPAND, or `data` without `size`; the errors of
// RegOpenKeyExW. With SRRF_ZEROONFAILURE a failure zeroes the `*size` bytes of `data`.
TOVREL_API LSTATUS SHRegGetValueW(HKEY key, const WCHAR* sub_key, const WCHAR* value, SRRF flags,
                                  DWORD* type, void* data, DWORD* size);

// Writes the path of a special folder (CSIDL_ value, optionally with CSIDL_FLAG_CREATE to
// create it with its missing parents) into `path`, which holds MAX_PATH characters. The path
// is the native one ("/" separators). `window` and `token` must be null. Returns S_OK;
// E_INVALIDARG for an unknown folder, a null `path` or a token; HRESULT_FROM_WIN32 of the
// error when the folder cannot be created; HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)
// when the path does not fit. `path` is empty on failure.
[[nodiscard]] TOVREL_API HRESULT SHGetFolderPathW(HWND window, int folder, HANDLE token,
                                                  DWORD flags, WCHAR* path);

// ---- Path texts ---------------------------------------------------------------------------
// These work on the text only. Both "\" and "/" count as separators.

// Appends `more` to `path` (a buffer of MAX_PATH characters) with one "\" between them (none
// is added when `path` is empty or already ends with a separator; separators leading `more`
// are dropped). Returns FALSE and leaves `path` unchanged when the result would not fit in
// MAX_PATH characters with its terminator, or for null arguments.
TOVREL_API BOOL PathAppendW(WCHAR* path, const WCHAR* more);

// Removes the extension (from the last "." of the last part) of `path`, if there is one.
TOVREL_API void PathRemoveExtensionW(WCHAR* path);

// The last part of `path` (after the last separator that is not at the end); `path` itself
// when it has no separator.
TOVREL_API WCHAR* PathFindFileNameW(const WCHAR* path);

// The extension of the last part of `path`, "." included, or the terminator of `path` when it
// has none.
TOVREL_API WCHAR* PathFindExtensionW(const WCHAR* path);

}  // extern "C"
