// What the system says about itself: its time zone in the platform's terms, its version,
// its processor, the user's language and the version resources of program files.
//
// The time zone is the system's own (the TZ environment variable, else /etc/localtime),
// described with the platform's zone key names ("Pacific Standard Time"), taken from the
// CLDR mapping between IANA and Windows zone names, and with the rules of the zone database
// for the current year. A changed TZ is honoured from the next call.
#pragma once

#include "platform/types.h"
#include "platform/win32.h"

// ---- Time zone ----------------------------------------------------------------------------

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;   // the zone has no daylight saving time
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;  // standard time is in force now
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;  // daylight saving time is in force now
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

// A zone's rule for one year. UTC = local time + Bias (minutes); during standard time
// StandardBias is added as well, during daylight saving time DaylightBias. A date whose
// wYear is 0 recurs every year: wMonth, wDayOfWeek (0 = Sunday) and wDay as the week of the
// month (1 to 4, or 5 for the last); with wYear set it is that calendar date. StandardDate
// is the local (daylight) time at which standard time starts, DaylightDate the local
// (standard) time at which daylight saving time starts; wMonth 0 in DaylightDate means the
// zone has no daylight saving time, and both dates are then all zero.
struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};

// The 44-byte form in which the registry keeps a zone's rule ("TZI" values).
struct REG_TZI_FORMAT {
  LONG Bias;
  LONG StandardBias;
  LONG DaylightBias;
  SYSTEMTIME StandardDate;
  SYSTEMTIME DaylightDate;
};
static_assert(sizeof(REG_TZI_FORMAT) == 44, "the registry's record has no padding");

// ---- Version and processor ----------------------------------------------------------------

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;
constexpr DWORD PROCESSOR_INTEL_386 = 386;
constexpr DWORD PROCESSOR_INTEL_PENTIUM = 586;
constexpr DWORD PROCESSOR_AMD_X8664 = 8664;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

// ---- Language -----------------------------------------------------------------------------

using LANGID = WORD;
constexpr LANGID LANG_INVARIANT_ID = 0x007F;    // the C (POSIX) locale
constexpr LANGID LANG_CUSTOM_DEFAULT = 0x0C00;  // a locale without a language identifier

// ---- Version resources --------------------------------------------------------------------

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;
constexpr DWORD VFT_APP = 1;

// The ELF section that holds a program's or library's version resource.
#define TOVREL_VERSION_SECTION ".tovrel_version"

// Gives the program or library being built a version resource with the file and product
// version major.minor.build.revision, for GetFileVersionInfoW to read from its file. Written
// once, at namespace scope, in one of its sources.
#define TOVREL_VERSION_RESOURCE(major, minor, build, revision)                                     \
  [[maybe_unused]] __attribute__((section(TOVREL_VERSION_SECTION),                                 \
                                  used)) static const VS_FIXEDFILEINFO tovrel_version_resource = { \
      VS_FFI_SIGNATURE,                                                                            \
      VS_FFI_STRUCVERSION,                                                                         \
      ((major) << 16) | (minor),                                                                   \
      ((build) << 16) | (revision),                                                                \
      ((major) << 16) | (minor),                                                                   \
      ((build) << 16) | (revision),                                                                \
      0,                                                                                           \
      0,                                                                                           \
      0,                                                                                           \
      VFT_APP,                                                                                     \
      0,                                                                                           \
      0,                                                                                           \
      0}

extern "C" {

// The system's zone and its rule for the current year. StandardName is the zone's key name
// ("W. Europe Standard Time"); for a zone that the mapping does not know, its IANA name.
// DaylightName is the key name with "Daylight" for "Standard". The dates are in the
// recurring form when the zone's rule for the year is one (a weekday of a week of the
// month), else the calendar dates of that year's changes. A TZ in the POSIX rule syntax
// ("EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30") gives the zone by its rule: the offsets and
// the changes in the recurring form from the rule, and its own names ("EST", "EDT") as
// StandardName and DaylightName. Returns TIME_ZONE_ID_UNKNOWN, _STANDARD or _DAYLIGHT;
// TIME_ZONE_ID_INVALID when the system's zone cannot be determined, with the last error
// ERROR_INVALID_PARAMETER for a null `info`, ERROR_FILE_NOT_FOUND when TZ or /etc/localtime
// names no known zone (and TZ is no rule that can be read), or ERROR_INVALID_DATA when
// /etc/localtime is neither a link into the zone database nor a zone file.
TOVREL_API DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info);

// The kernel's release as major.minor.build ("6.1.0-18-amd64" gives 6.1.0), platform
// VER_PLATFORM_WIN32_NT, no service pack or suites, product type VER_NT_WORKSTATION.
// `info->dwOSVersionInfoSize` must be sizeof(OSVERSIONINFOW) or sizeof(OSVERSIONINFOEXW);
// the extended fields are filled only for the latter. FALSE with ERROR_INVALID_PARAMETER for
// a null `info` or another size, ERROR_GEN_FAILURE when the kernel cannot be asked.
TOVREL_API BOOL GetVersionExW(OSVERSIONINFOW* info);

// The processor as the platform reports it: PROCESSOR_ARCHITECTURE_AMD64 (9) on x86-64
// (ARM64 12, x86 0, else PROCESSOR_ARCHITECTURE_UNKNOWN), the CPU family as
// wProcessorLevel and model << 8 | stepping as wProcessorRevision (on x86, from the kernel's
// /proc/cpuinfo; 0 elsewhere), the page size, the online processors. Null is ignored.
TOVREL_API void GetNativeSystemInfo(SYSTEM_INFO* info);

// The language identifier of the user's locale: the first non-empty of LC_ALL, LC_MESSAGES
// and LANG, without codeset ("de_DE.UTF-8" is German (Germany), 0x0407; the modifiers
// "@latin" and "@cyrillic" name the script). The C and POSIX locales, and none set, give
// LANG_INVARIANT_ID; a locale without an identifier LANG_CUSTOM_DEFAULT.
TOVREL_API LANGID GetUserDefaultLangID();

// Version resources. A program or library on this system (an ELF file) carries one when it
// was built with TOVREL_VERSION_RESOURCE: one VS_FIXEDFILEINFO in its section
// TOVREL_VERSION_SECTION, the only part of a resource there is ("\\", the root block;
// VerQueryValueW answers ERROR_RESOURCE_TYPE_NOT_FOUND for any other). A file without it
// reports ERROR_RESOURCE_TYPE_NOT_FOUND, as the platform does for a file without a version
// resource, and a missing file its absence (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND...):
// GetFileVersionInfoSizeW returns 0, GetFileVersionInfoW and VerQueryValueW FALSE. `handle`
// (may be null) receives 0. GetFileVersionInfoW fails with ERROR_INSUFFICIENT_BUFFER when
// `size` is less than GetFileVersionInfoSizeW said.
TOVREL_API DWORD GetFileVersionInfoSizeW(const WCHAR* file_name, DWORD* handle);
TOVREL_API BOOL GetFileVersionInfoW(const WCHAR* file_name, DWORD handle, DWORD size, void* data);
TOVREL_API BOOL VerQueryValueW(const void* block, const WCHAR* sub_block, void** buffer,
                               UINT* length);

}  // extern "C"

// The extended structure through the same call, as callers on the platform cast it.
inline BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
  return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(info));
}
