// Basic types, results and error numbers of the platform layer.
//
// The component is written against the Win32/COM calling conventions: every operation
// returns an HRESULT and hands results out through out-parameters. These are the types
// and constants those signatures use, with the widths COM defines (LONG and DWORD are
// 32 bits here even though `long` is 64 bits on Linux).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#define TOVREL_API __attribute__((visibility("default")))
#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPI extern "C" TOVREL_API HRESULT
// A global that must be ready before any static initializer could use it, a lock among them:
// constant-initialized, as the compiler checks. (The Windows build's locks cannot be.)
#define TOVREL_CONSTINIT constinit

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using INT = int32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD64 = uint64_t;
using DWORD_PTR = uintptr_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
// Wide text is UTF-16, as COM and the records require: char16_t here, wchar_t in the Windows
// SDK. Code that builds on both spells a wide literal WIDE("text") or WIDE('x') and a wide
// string WString or WStringView, never u"..." or std::u16string.
using WCHAR = char16_t;
#define WIDE(literal) u##literal
using WString = std::basic_string<WCHAR>;
using WStringView = std::basic_string_view<WCHAR>;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using OLECHAR = WCHAR;
using BSTR = OLECHAR*;
using VARIANT_BOOL = int16_t;
using DISPID = int32_t;
using LCID = uint32_t;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// ---- Results ------------------------------------------------------------------------------

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

[[nodiscard]] constexpr HRESULT MakeHresult(uint32_t value) { return static_cast<HRESULT>(value); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// The error constants and their message texts come from one list (platform/error_list.h).
#define TOVREL_HRESULT(name, value, text) constexpr HRESULT name = MakeHresult(value);
#define TOVREL_WIN32_ERROR(name, code, text) constexpr DWORD name = code;
#define TOVREL_WINHTTP_ERROR(name, code, text)
#include "platform/error_list.h"
#undef TOVREL_HRESULT
#undef TOVREL_WIN32_ERROR
#undef TOVREL_WINHTTP_ERROR

// 0x80070000 OR the code for a positive code; zero and negative values pass through.
[[nodiscard]] constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  return static_cast<HRESULT>(code) <= 0 ? static_cast<HRESULT>(code)
                                         : static_cast<HRESULT>((code & 0x0000FFFFu) | 0x80070000u);
}

constexpr DWORD HRESULT_CODE(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFFFFu; }

// ---- GUIDs --------------------------------------------------------------------------------

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }
inline bool IsEqualIID(const IID& a, const IID& b) { return a == b; }
inline bool IsEqualCLSID(const CLSID& a, const CLSID& b) { return a == b; }
