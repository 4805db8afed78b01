// Win32 basics: last error, text conversion and formatting, threads and locks, debugger
// output and system message texts.
#pragma once

#include <cstdarg>

#include "platform/types.h"

extern "C" {

// ---- Last error ---------------------------------------------------------------------------
// Per thread, as on the platform. Every call of this layer that fails says why here.
TOVREL_API DWORD GetLastError();
TOVREL_API void SetLastError(DWORD code);

// ---- Text conversion ----------------------------------------------------------------------
constexpr UINT CP_ACP = 0;  // taken as UTF-8: the only 8-bit code page used on this system
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Converts UTF-8 to UTF-16. `byte_count` -1 means the text is NUL-terminated and the
// terminator is converted too. With `wide_count` 0 only the needed count is returned.
// Ill-formed input becomes U+FFFD unless MB_ERR_INVALID_CHARS is given, in which case the
// call fails with ERROR_NO_UNICODE_TRANSLATION. Returns the number of UTF-16 units
// written (or needed); 0 on failure with the reason in GetLastError:
// ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION.
TOVREL_API int MultiByteToWideChar(UINT code_page, DWORD flags, const char* text, int byte_count,
                                   WCHAR* wide, int wide_count);

// Converts UTF-16 to UTF-8, the reverse of the above; unpaired surrogates become U+FFFD
// (or fail with ERROR_NO_UNICODE_TRANSLATION under WC_ERR_INVALID_CHARS). `default_char`
// and `used_default` must be null for UTF-8, as on the platform.
TOVREL_API int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR* wide, int wide_count,
                                   char* text, int byte_count, const char* default_char,
                                   BOOL* used_default);

// ---- Bounded formatting (strsafe) ---------------------------------------------------------
// printf-style formatting with the platform's rules: in the wide forms "%s" and "%ls" take a
// wide string and "%S" and "%hs" an 8-bit one; in the 8-bit forms "%s" and "%hs" take an
// 8-bit string and "%S" and "%ls" a wide one. "%I64d/u/x" and "%ll" take 64-bit values,
// "%I32" and plain take 32-bit ones, "%z"/"%I" take size_t. A null string prints "(null)".
// The output is always terminated. Returns S_OK, STRSAFE_E_INSUFFICIENT_BUFFER when the text
// was cut to fit (the buffer then holds the cut text), or STRSAFE_E_INVALID_PARAMETER for a
// null buffer, a zero size or a bad format.
[[nodiscard]] TOVREL_API HRESULT StringCchVPrintfW(WCHAR* dest, size_t dest_count,
                                                   const WCHAR* format, va_list args);
[[nodiscard]] TOVREL_API HRESULT StringCchPrintfW(WCHAR* dest, size_t dest_count,
                                                  const WCHAR* format, ...);
[[nodiscard]] TOVREL_API HRESULT StringCchVPrintfA(char* dest, size_t dest_count,
                                                   const char* format, va_list args);
[[nodiscard]] TOVREL_API HRESULT StringCchPrintfA(char* dest, size_t dest_count, const char* format,
                                                  ...);
// Appends to the terminated text in `dest`; same results as above.
[[nodiscard]] TOVREL_API HRESULT StringCchCatA(char* dest, size_t dest_count, const char* src);
[[nodiscard]] TOVREL_API HRESULT StringCchCatW(WCHAR* dest, size_t dest_count, const WCHAR* src);
[[nodiscard]] TOVREL_API HRESULT StringCchCopyW(WCHAR* dest, size_t dest_count, const WCHAR* src);
// Length of a terminated text of at most `max_count` units; STRSAFE_E_INVALID_PARAMETER when
// no terminator lies within that many units (`length` is then 0).
[[nodiscard]] TOVREL_API HRESULT StringCchLengthW(const WCHAR* text, size_t max_count,
                                                  size_t* length);
[[nodiscard]] TOVREL_API HRESULT StringCchLengthA(const char* text, size_t max_count,
                                                  size_t* length);

// Wide counterparts of the C library's string calls, which have no char16_t forms.
TOVREL_API size_t lstrlenW(const WCHAR* text);
TOVREL_API int lstrcmpW(const WCHAR* a, const WCHAR* b);
// Compares without regard to case (ASCII letters, as the callers only compare names).
TOVREL_API int lstrcmpiW(const WCHAR* a, const WCHAR* b);

// Overwrites memory with zeros in a way the compiler may not drop as a dead store, for
// buffers that held secrets.
TOVREL_API void SecureZeroMemory(void* memory, size_t size);

// ---- Threads and locks --------------------------------------------------------------------
// A recursive lock, like the platform's critical section. Needs no destruction when it was
// never initialized.
struct CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
};
TOVREL_API void InitializeCriticalSection(CRITICAL_SECTION* section);
TOVREL_API void DeleteCriticalSection(CRITICAL_SECTION* section);
TOVREL_API void EnterCriticalSection(CRITICAL_SECTION* section);
TOVREL_API BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
TOVREL_API void LeaveCriticalSection(CRITICAL_SECTION* section);

TOVREL_API LONG InterlockedIncrement(volatile LONG* value);
TOVREL_API LONG InterlockedDecrement(volatile LONG* value);
TOVREL_API LONG InterlockedExchange(volatile LONG* target, LONG value);
TOVREL_API LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);

TOVREL_API DWORD GetCurrentThreadId();
TOVREL_API DWORD GetCurrentProcessId();
// Sleep(0) gives up the rest of the time slice.
TOVREL_API void Sleep(DWORD milliseconds);

// ---- Thread locale ------------------------------------------------------------------------
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
// The locale of the calling thread: LOCALE_USER_DEFAULT until SetThreadLocale changes it. It
// is kept per thread for callers that save, set and restore it; nothing in this layer formats
// by it. SetThreadLocale fails with ERROR_INVALID_PARAMETER for 0.
TOVREL_API LCID GetThreadLocale();
TOVREL_API BOOL SetThreadLocale(LCID locale);

// ---- Kernel objects: handles, events and waits --------------------------------------------
struct SECURITY_ATTRIBUTES;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Closes a handle of this layer's kernel objects: files, events. ERROR_INVALID_HANDLE for
// anything else, including search handles (FindClose closes those). An object that another
// thread is using (waiting on an event) lives on until that use ends.
TOVREL_API BOOL CloseHandle(HANDLE handle);

// An unnamed event: manual-reset (signalled until ResetEvent, releasing every waiter) or
// auto-reset (a signal releases one wait and is consumed by it; a signal that finds no waiter
// stays until a wait takes it). `initial_state` TRUE starts it signalled. `security` is
// ignored. Named events, shared between processes, are not supported: a non-null `name` fails
// with ERROR_NOT_SUPPORTED. Returns a handle for CloseHandle, or null with the last error
// (ERROR_NOT_ENOUGH_MEMORY).
TOVREL_API HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manual_reset, BOOL initial_state,
                               const WCHAR* name);
// Signal and unsignal an event. FALSE with ERROR_INVALID_HANDLE for a handle that is not an
// open event.
TOVREL_API BOOL SetEvent(HANDLE event);
TOVREL_API BOOL ResetEvent(HANDLE event);

// Waits until `handle` is signalled (WAIT_OBJECT_0) or `milliseconds` have passed
// (WAIT_TIMEOUT); INFINITE waits without end, 0 only tests. WAIT_FAILED with
// ERROR_INVALID_HANDLE for a handle that is not open or cannot be waited for (files,
// searches). Nothing here is ever abandoned: WAIT_ABANDONED is not returned.
TOVREL_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// ---- Debugger output and system messages --------------------------------------------------
// Debugger output goes to one process-wide sink. By default it is stderr while a debugger is
// attached or the environment variable TOVREL_DEBUG_OUTPUT is set to 1, and nowhere
// otherwise. Tests install a capturing sink (context is passed back unchanged); a null sink
// restores the default.
using DebugOutputSink = void (*)(const char* text, void* context);
TOVREL_API void PlatformSetDebugOutputSink(DebugOutputSink sink, void* context);
TOVREL_API void OutputDebugStringA(const char* text);

// True when a tracer (gdb, strace...) is attached to the process, or while a test has
// forced the answer with PlatformSetDebuggerPresent (-1 returns to the real answer).
TOVREL_API BOOL IsDebuggerPresent();
TOVREL_API void PlatformSetDebuggerPresent(int present);
// Stops in the attached debugger (SIGTRAP). Tests can count calls instead with
// PlatformSetDebugBreakHandler; a null handler restores the signal.
TOVREL_API void DebugBreak();
using DebugBreakHandler = void (*)();
TOVREL_API void PlatformSetDebugBreakHandler(DebugBreakHandler handler);

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// The text for `message_id`, ended by CR LF as the platform's texts are: with
// FORMAT_MESSAGE_FROM_HMODULE and `source` the handle of "winhttp.dll", the HTTP library's
// text for its own error number; with FORMAT_MESSAGE_FROM_SYSTEM (also), the system's text. Returns
// the number of characters written, without the terminator; 0 when the system has no text for the
// code (ERROR_MR_MID_NOT_FOUND) or the buffer is too small (ERROR_INSUFFICIENT_BUFFER).
TOVREL_API DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id,
                                DWORD language_id, char* buffer, DWORD size, va_list* args);
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

}  // extern "C"
