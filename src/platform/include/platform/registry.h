// The registry: keys holding named, typed values, in two hives stored as text files.
//
// HKEY_LOCAL_MACHINE lives in /etc/tovrel/machine.reg and HKEY_CURRENT_USER in
// $XDG_CONFIG_HOME/tovrel/user.reg ($HOME/.config when XDG_CONFIG_HOME is unset); the
// environment variables TOVREL_MACHINE_HIVE and TOVREL_USER_HIVE name other files, and when
// the name is a symbolic link, writes go to its target (which need not exist yet) and the link
// stays. Both files use the .reg export format ("Windows Registry Editor Version 5.00"), so an
// administrator can read and edit them: new files are written as UTF-8, and a rewrite keeps the
// file's encoding (UTF-8 with or without a byte-order mark, or the UTF-16LE the platform's
// editor exports), its line ends and its ";" comment lines, each above what it stood above.
// A missing file is an empty hive. A line that cannot be read (and, for a section line, the
// values under it) is skipped and said once on the debugger output; the rest is in force, and
// the file is never rewritten: writes to that hive fail with ERROR_BADDB until it is mended. A
// file larger than 64 MiB is not read: every call on that hive fails with ERROR_BADDB. Key
// names have 1 to 255 characters and paths at most 512 keys below the hive's root, in the
// files as through the calls.
// HKEY_CLASSES_ROOT shows the user's Software\Classes over the machine's (a key of the user
// hides the machine's key of the same path) and writes to the machine's.
//
// Every write re-reads the file under an exclusive lock (a lock file beside the hive) and
// replaces it atomically, so writers in several processes lose nothing and readers see the
// old or the new file. Reads use a parsed copy that is refreshed when the file changes. Key
// and value names compare without regard to case.
//
// All calls return a Win32 error code (ERROR_SUCCESS on success) rather than setting the
// last error.
#pragma once

#include "platform/types.h"
#include "platform/win32.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

// The predefined keys, open in every process and never closed (RegCloseKey accepts them).
inline HKEY const HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000000u)));
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000001u)));
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<LONG>(0x80000002u)));

// Access rights. Reading needs KEY_QUERY_VALUE (values) or KEY_ENUMERATE_SUB_KEYS
// (enumeration); writing values needs KEY_SET_VALUE, creating keys KEY_CREATE_SUB_KEY. The
// WOW64 view bits are accepted and ignored: there is one view.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM WRITE_DAC = 0x00040000;
constexpr REGSAM WRITE_OWNER = 0x00080000;
constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// RegCreateKeyExW options and dispositions.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

struct SECURITY_ATTRIBUTES;

extern "C" {

// Opens `sub_key` (a path of key names separated by "\") under `key`. A null or empty
// `sub_key` opens a new handle on `key` itself. Returns ERROR_SUCCESS with a handle for
// RegCloseKey in *result; ERROR_FILE_NOT_FOUND when the key does not exist;
// ERROR_INVALID_HANDLE for a bad `key`; ERROR_KEY_DELETED when `key` was deleted since it was
// opened; ERROR_BAD_PATHNAME for an empty part in the path; ERROR_INVALID_PARAMETER for a
// null `result`; ERROR_ACCESS_DENIED when write access is asked on a hive file that cannot
// be written; ERROR_BADDB when the hive file is too large to read. *result is null on failure.
TOVREL_API LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* sub_key, DWORD options, REGSAM access,
                                 HKEY* result);

// Opens `sub_key`, creating it and any missing keys on the way (which needs
// KEY_CREATE_SUB_KEY on `key`). `disposition` (may be null) receives REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. `class_name` and `security` are ignored. Results as RegOpenKeyExW,
// plus ERROR_ACCESS_DENIED when `key` lacks the right to create, ERROR_INVALID_PARAMETER for
// a key name with control characters or longer than 255 characters or a key more than 512
// keys below the hive's root, and the write errors of the hive (ERROR_BADDB for a file with
// lines that could not be read, ERROR_ACCESS_DENIED, ERROR_DISK_FULL, ERROR_CANTWRITE).
TOVREL_API LSTATUS RegCreateKeyExW(HKEY key, const WCHAR* sub_key, DWORD reserved,
                                   WCHAR* class_name, DWORD options, REGSAM access,
                                   const SECURITY_ATTRIBUTES* security, HKEY* result,
                                   DWORD* disposition);

// Releases a handle. Predefined keys are accepted and stay usable. ERROR_INVALID_HANDLE for a
// handle that is not open.
TOVREL_API LSTATUS RegCloseKey(HKEY key);

// Reads the value `name` (null or empty: the key's default value). `type`, `data` and `size`
// may each be null; `size` holds the buffer size in bytes on entry and the value's size on
// return. With a null `data` only the size (and type) is reported. Returns ERROR_SUCCESS;
// ERROR_FILE_NOT_FOUND when the value does not exist; ERROR_MORE_DATA when `data` is too small
// (then *size is the size needed, *type is set and `data` is left alone); ERROR_ACCESS_DENIED
// without KEY_QUERY_VALUE; ERROR_INVALID_PARAMETER for `data` without `size`; the errors of
// the handle as RegOpenKeyExW. Strings come back as stored, terminator included when the
// writer included it.
TOVREL_API LSTATUS RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* reserved, DWORD* type,
                                    BYTE* data, DWORD* size);

// Writes the value `name` (null or empty: the default value) with `size` bytes of `data`.
// ERROR_INVALID_PARAMETER for null `data` with a nonzero size, or a name with line breaks;
// ERROR_ACCESS_DENIED without KEY_SET_VALUE or when the hive file cannot be written;
// ERROR_BADDB when the hive file has lines that could not be read; ERROR_CANTWRITE when the
// file would grow beyond 64 MiB. The write errors of the hive apply to every call that
// writes (RegCreateKeyExW, RegDeleteValueW, RegDeleteKeyW, RegDeleteTreeW) alike.
TOVREL_API LSTATUS RegSetValueExW(HKEY key, const WCHAR* name, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD size);

// Removes a value. ERROR_FILE_NOT_FOUND when it does not exist; ERROR_ACCESS_DENIED without
// KEY_SET_VALUE or when the hive cannot be written.
TOVREL_API LSTATUS RegDeleteValueW(HKEY key, const WCHAR* name);

// Removes the key `sub_key`, which must have no subkeys (ERROR_ACCESS_DENIED otherwise, as
// on the platform). ERROR_FILE_NOT_FOUND when it does not exist.
TOVREL_API LSTATUS RegDeleteKeyW(HKEY key, const WCHAR* sub_key);

// Removes `sub_key` with all its values and subkeys; with a null or empty `sub_key`, removes
// the values and subkeys of `key` but keeps `key`. ERROR_FILE_NOT_FOUND when `sub_key` does
// not exist.
TOVREL_API LSTATUS RegDeleteTreeW(HKEY key, const WCHAR* sub_key);

// The name of the subkey at `index` (in order of names without regard to case). `name_size`
// holds the buffer size in characters on entry and the name's length without terminator on
// return. ERROR_NO_MORE_ITEMS past the last one; ERROR_MORE_DATA when the name does not fit.
// `class_name`, `class_size` and `last_write` are optional; the class is always empty and the
// time is that of the hive file.
TOVREL_API LSTATUS RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* name_size,
                                 DWORD* reserved, WCHAR* class_name, DWORD* class_size,
                                 FILETIME* last_write);

// The value at `index` (in the order the values were first written): name as RegEnumKeyExW,
// type and data as RegQueryValueExW. ERROR_NO_MORE_ITEMS past the last one.
TOVREL_API LSTATUS RegEnumValueW(HKEY key, DWORD index, WCHAR* name, DWORD* name_size,
                                 DWORD* reserved, DWORD* type, BYTE* data, DWORD* data_size);

// What the hive files read so far in this process held that could not be read, as the
// debugger output says it ("Registry: FILE line N skipped: REASON", one line each, never the
// text of a line), oldest first. A command that reads settings for a person shows it, since a
// skipped line silently leaves a default in force. Copies at most `size` - 1 bytes and a
// terminator into `buffer` (which may be null when `size` is 0) and returns the length of the
// whole text; 0 when every file read was whole.
TOVREL_API size_t RegistryReadFaults(char* buffer, size_t size);

}  // extern "C"
