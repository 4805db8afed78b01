// Resources carried inside a loaded module: registrar scripts, the type library and string
// tables, found by type and name as on the platform.
//
// How a module carries them: each resource is one ELF note (owner "Tovrel", note type 1) in an
// allocated note section, so the linker gathers them into a PT_NOTE segment that the loader
// maps with the module. The layer finds a module's segments with dl_iterate_phdr, so nothing
// needs to be exported from the module or run when it loads, and `readelf -n` lists the
// resources of a file. The build makes the notes with tovrel_embed_resources()
// (cmake/TovrelResources.cmake), which also documents the layout of one note's descriptor.
//
// Types and names are either numbers (MAKEINTRESOURCEW(id)) or texts, which compare without
// regard to case; a text "#123" stands for the number 123. The data is read-only and lives as
// long as the module stays loaded.
#pragma once

#include "platform/com.h"
#include "platform/types.h"
#include "platform/win32.h"

struct HRSRC__;
using HRSRC = HRSRC__*;

// A number passed where a resource name or type is expected, as the platform encodes it: a
// pointer value below 0x10000.
inline bool IS_INTRESOURCE(const void* name) {
  return (reinterpret_cast<uintptr_t>(name) >> 16) == 0;
}
inline const WCHAR* MAKEINTRESOURCEW(WORD id) {
  return reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(id));
}

// The numbered type of string tables: block n holds the strings 16*(n-1) to 16*n-1, each a
// 16-bit length followed by that many UTF-16 units, without terminator.
inline const WCHAR* const RT_STRING = MAKEINTRESOURCEW(6);

extern "C" {

// The resource of `type` named `name` in `module` (null: the executable). Null on failure with
// the last error: ERROR_MOD_NOT_FOUND when `module` is not a loaded module's handle,
// ERROR_RESOURCE_DATA_NOT_FOUND when the module carries no resources,
// ERROR_RESOURCE_TYPE_NOT_FOUND when it has none of `type`, ERROR_RESOURCE_NAME_NOT_FOUND when
// none of that type has `name`, ERROR_INVALID_PARAMETER for a null `name` or `type`.
TOVREL_API HRSRC FindResourceW(HMODULE module, const WCHAR* name, const WCHAR* type);

// The resource's data as a handle for LockResource; null with ERROR_INVALID_HANDLE when
// `resource` is not one of `module`'s resources (or ERROR_MOD_NOT_FOUND as above). Nothing is
// allocated: there is nothing to free.
TOVREL_API HGLOBAL LoadResource(HMODULE module, HRSRC resource);

// The address of the data of a handle from LoadResource (null for null).
TOVREL_API void* LockResource(HGLOBAL data);

// The size of the resource's data in bytes; 0 with the errors of LoadResource.
TOVREL_API DWORD SizeofResource(HMODULE module, HRSRC resource);

// The string `id` of the module's string tables. With `size` > 0, copies at most `size` - 1
// units and a terminator to `buffer` and returns the number of units copied; with `size` 0,
// stores in *(const WCHAR**)buffer the address of the string in the resource (not terminated)
// and returns its length. 0 when there is no such string (with the errors of FindResourceW;
// `buffer` then holds an empty string when `size` > 0) or for a null `buffer`
// (ERROR_INVALID_PARAMETER).
TOVREL_API int LoadStringW(HINSTANCE instance, UINT id, WCHAR* buffer, int size);

}  // extern "C"
