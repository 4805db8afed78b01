// The process: its modules, thread-local storage slots and heap.
#pragma once

#include "platform/types.h"
#include "platform/win32.h"

// A module's handle is the address at which the shared object (or the executable) is loaded,
// as dladdr reports it (dli_fbase).

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

constexpr DWORD HEAP_NO_SERIALIZE = 0x00000001;
constexpr DWORD HEAP_GENERATE_EXCEPTIONS = 0x00000004;
constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

extern "C" {

// ---- Modules ------------------------------------------------------------------------------
// The full native path of `module` (null: the process's executable). Returns the number of
// characters written without the terminator. When the path does not fit, `size` - 1
// characters and a terminator are written, the result is `size` and the last error
// ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_MOD_NOT_FOUND when `module` is not a loaded module's
// handle.
TOVREL_API DWORD GetModuleFileNameW(HMODULE module, WCHAR* file_name, DWORD size);

// The module holding `name`: with GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, `name` is an
// address inside the module; otherwise it is the module's file name (null: the executable),
// which must already be loaded. Without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT the
// module is kept loaded for the rest of the process. FALSE with *module null and
// ERROR_MOD_NOT_FOUND when no module matches, ERROR_INVALID_PARAMETER for a null `module`.
TOVREL_API BOOL GetModuleHandleExW(DWORD flags, const WCHAR* name, HMODULE* module);

// The handle of the loaded module `name` (null: the executable), without taking a reference.
// The names of the system libraries whose functions this layer provides ("OLEAUT32.DLL",
// "OLEAUT32", "WINHTTP.DLL", in any case) answer the layer's own library, so that a caller can look
// an optional system function up by name as on the platform. Null with ERROR_MOD_NOT_FOUND when no
// such module is loaded.
TOVREL_API HMODULE GetModuleHandleW(const WCHAR* name);

// A function or variable that `module` itself exports, by name (dlsym, kept to the symbols
// defined in that module: one it merely imports is not its export). Null with
// ERROR_PROC_NOT_FOUND when it has none of that name or `name` is an ordinal,
// ERROR_MOD_NOT_FOUND when `module` is not a loaded module's handle.
using FARPROC = intptr_t (*)();
TOVREL_API FARPROC GetProcAddress(HMODULE module, const char* name);

// ---- Thread-local storage -----------------------------------------------------------------
// A slot index valid in every thread, whose value starts as null in each thread;
// TLS_OUT_OF_INDEXES (with ERROR_NO_MORE_ITEMS) when all 128 slots are taken.
TOVREL_API DWORD TlsAlloc();
// Releases a slot; a later TlsAlloc that returns the same index starts from null again in
// every thread.
TOVREL_API BOOL TlsFree(DWORD index);
// The calling thread's value; null with ERROR_INVALID_PARAMETER for an index not allocated,
// and the last error ERROR_SUCCESS otherwise (so a stored null can be told apart).
TOVREL_API void* TlsGetValue(DWORD index);
TOVREL_API BOOL TlsSetValue(DWORD index, void* value);

// ---- Heap ---------------------------------------------------------------------------------
TOVREL_API HANDLE GetProcessHeap();
// A block of `size` bytes (zeroed with HEAP_ZERO_MEMORY) from the process heap; null with
// ERROR_NOT_ENOUGH_MEMORY when none can be had. ERROR_INVALID_HANDLE for another heap.
TOVREL_API void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size);
// Frees a block of HeapAlloc; null is accepted.
TOVREL_API BOOL HeapFree(HANDLE heap, DWORD flags, void* block);

// ---- Limits -------------------------------------------------------------------------------
// The size in bytes beyond which no file of this process may grow (the soft RLIMIT_FSIZE), or
// ~0 when there is no such limit. A write that starts at or beyond it does not fail: it
// raises SIGXFSZ, which ends the process unless the host handles that signal, so a writer
// that must never end its host keeps its files below this size.
TOVREL_API ULONGLONG PlatformGetFileSizeLimit();

}  // extern "C"
