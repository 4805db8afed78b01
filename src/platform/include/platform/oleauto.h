// OLE Automation: VARIANTs, late binding through IDispatch, and type libraries.
//
// A type library here is a short text description of our own (the binary format of the
// original platform has no reader on this system). Its first line is "typelib 1"; then come
// the library, its interfaces with their methods and parameters, and its classes, one item
// a line:
//
//   typelib 1
//   library Larkspan {AD75BFA8-3534-4877-B9F2-E3B5BA5B0D8F} 1.0 0
//   interface IServiceAccount {80075C94-997B-403B-8184-B952B5207297} dual nonextensible
//   oleautomation method 1 GetVersion retval out_version BSTR method 2 GetJwt in user_email BSTR
//   ...
//   coclass ServiceAccount {F52B19BD-F687-4D5D-850F-9068E3BB4809} IServiceAccount
//
// "library" NAME {LIBID} MAJOR.MINOR LCID [FLAGS...]; "interface" NAME {IID} [dual]
// [nonextensible] [oleautomation] [hidden]; "method" DISPID NAME, followed by its parameters
// in order: "in" NAME TYPE for an input, "retval" NAME TYPE for the [out, retval] result
// (last, at most one); "coclass" NAME {CLSID} INTERFACE [noncreatable]. BSTR is the one
// parameter type. A line starting with "#" and a blank line are ignored. Names are
// identifiers (letters, digits, "_"; not starting with a digit). Methods are called through
// the interface's table: the n-th method listed sits in slot 7 + n - 1, after IUnknown's and
// IDispatch's operations.
//
// A module (tovrel.so) carries its library as the resource "TYPELIB" 1; LoadTypeLib reads
// either form, the resource of a module or a file of the text itself.
#pragma once

#include "platform/com.h"
#include "platform/types.h"

// ---- VARIANT --------------------------------------------------------------------------------

using VARTYPE = uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_ERROR = 10;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_BYREF = 0x4000;
constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct IDispatch;
struct ITypeInfo;
struct ITypeLib;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    int16_t iVal;
    BSTR bstrVal;
    BSTR* pbstrVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    VARIANT* pvarVal;
    void* byref;
    LONGLONG llVal;
  };
};
using VARIANTARG = VARIANT;

// ---- IDispatch ------------------------------------------------------------------------------

using MEMBERID = DISPID;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr MEMBERID MEMBERID_NIL = -1;

struct DISPPARAMS {
  VARIANT* rgvarg;  // arguments in reverse order: the last argument is rgvarg[0]
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  HRESULT scode;
};

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

extern "C" TOVREL_API const IID IID_ITypeInfo;
extern "C" TOVREL_API const IID IID_ITypeLib;

struct IDispatch : IUnknown {
  [[nodiscard]] virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  [[nodiscard]] virtual HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) = 0;
  [[nodiscard]] virtual HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, UINT count, LCID locale,
                                              DISPID* ids) = 0;
  [[nodiscard]] virtual HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags,
                                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                       UINT* arg_error) = 0;

 protected:
  ~IDispatch() = default;
};

// ---- Type libraries -------------------------------------------------------------------------

enum SYSKIND : int32_t { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

enum TYPEKIND : int32_t {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
  TKIND_ALIAS = 6,
  TKIND_UNION = 7,
};

constexpr WORD LIBFLAG_FRESTRICTED = 0x1;
constexpr WORD LIBFLAG_FCONTROL = 0x2;
constexpr WORD LIBFLAG_FHIDDEN = 0x4;
constexpr WORD LIBFLAG_FHASDISKIMAGE = 0x8;

constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
constexpr WORD TYPEFLAG_FDUAL = 0x40;
constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x80;
constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

// The part of the platform's type attributes that a type of this layer has.
struct TYPEATTR {
  GUID guid;
  LCID lcid;
  MEMBERID memidConstructor;  // MEMBERID_NIL
  MEMBERID memidDestructor;   // MEMBERID_NIL
  WORD cbSizeVft;             // bytes of the interface's table: 8 per slot
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
};

// One interface or class of a library. The subset of the platform's ITypeInfo that late
// binding needs; the other operations of the platform's interface are not provided.
struct ITypeInfo : IUnknown {
  // The type's attributes, freed with ReleaseTypeAttr. E_INVALIDARG for a null `attr`.
  [[nodiscard]] virtual HRESULT GetTypeAttr(TYPEATTR** attr) = 0;
  // The member's name followed by its parameters' names (the [out, retval] one included), at
  // most `max_names` BSTRs, which the caller frees. TYPE_E_ELEMENTNOTFOUND for an unknown id.
  [[nodiscard]] virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT max_names, UINT* count) = 0;
  // names[0] is a member name, names[1..] names of its parameters; all compare without
  // regard to case. ids[0] gets the member's DISPID, ids[i] the position of parameter
  // names[i] in the member's parameter list (0 for the first). DISP_E_UNKNOWNNAME when any
  // name is unknown: its id and those of the names after an unknown member are DISPID_UNKNOWN.
  // E_INVALIDARG for null arrays or a zero count.
  [[nodiscard]] virtual HRESULT GetIDsOfNames(OLECHAR** names, UINT count, MEMBERID* ids) = 0;
  // Calls the member `id` on `instance`, an object that implements this interface, through
  // its table. See DispInvoke for the arguments and results.
  [[nodiscard]] virtual HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params,
                                       VARIANT* result, EXCEPINFO* exception, UINT* arg_error) = 0;
  // The name of the type (MEMBERID_NIL) or of one of its members; every output may be null.
  // The type library has no help texts: `doc_string` and `help_file` come back null and
  // `help_context` 0. TYPE_E_ELEMENTNOTFOUND for an unknown id.
  [[nodiscard]] virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc_string,
                                                 DWORD* help_context, BSTR* help_file) = 0;
  // The library that holds this type (with a reference for the caller) and the type's index
  // in it; `index` may be null.
  [[nodiscard]] virtual HRESULT GetContainingTypeLib(ITypeLib** library, UINT* index) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;

 protected:
  ~ITypeInfo() = default;
};

// A loaded type library. The subset of the platform's ITypeLib that registration and late
// binding need.
struct ITypeLib : IUnknown {
  virtual UINT GetTypeInfoCount() = 0;
  // The type at `index` (interfaces in their order, then classes). TYPE_E_ELEMENTNOTFOUND
  // past the last one.
  [[nodiscard]] virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
  [[nodiscard]] virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) = 0;
  // The interface or class with identifier `guid`; TYPE_E_ELEMENTNOTFOUND when none has it.
  [[nodiscard]] virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
  // The library's identifier, locale, system kind (SYS_WIN64), version and flags, freed with
  // ReleaseTLibAttr.
  [[nodiscard]] virtual HRESULT GetLibAttr(TLIBATTR** attr) = 0;
  // `index` -1: the library's name; otherwise the name of the type at `index`. As
  // ITypeInfo::GetDocumentation.
  [[nodiscard]] virtual HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc_string,
                                                 DWORD* help_context, BSTR* help_file) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* attr) = 0;

 protected:
  ~ITypeLib() = default;
};

extern "C" {

// ---- VARIANT helpers ------------------------------------------------------------------------
// Makes `variant` VT_EMPTY without looking at what it held.
TOVREL_API void VariantInit(VARIANT* variant);
// Frees what `variant` owns (a BSTR, a reference on an interface; nothing for VT_BYREF
// values) and makes it VT_EMPTY. E_INVALIDARG for null, DISP_E_BADVARTYPE for a type this
// layer does not know (the variant is then left alone).
[[nodiscard]] TOVREL_API HRESULT VariantClear(VARIANT* variant);
// Clears `target` and makes it a copy of `source`: a new BSTR, another reference on an
// interface. E_OUTOFMEMORY when the copy cannot be made (`target` is then VT_EMPTY).
[[nodiscard]] TOVREL_API HRESULT VariantCopy(VARIANT* target, const VARIANT* source);

// ---- Loading ---------------------------------------------------------------------------------
// Loads the type library in `file`: the resource "TYPELIB" 1 of a module (a shared object,
// loaded for the time of the read when it is not loaded already),
// or a file of the library's text. The library comes back with a reference for the caller.
// TYPE_E_CANTLOADLIBRARY when the file cannot be read or the module has no such resource;
// TYPE_E_INVDATAREAD when the text is not a valid library; E_INVALIDARG for null arguments.
[[nodiscard]] TOVREL_API HRESULT LoadTypeLib(const OLECHAR* file, ITypeLib** library);

// Loads the library registered as `libid` with version `major`.`minor` or a later minor
// version of the same major one (the highest registered), for `locale` or else the neutral
// locale 0, from the path under HKEY_CLASSES_ROOT\TypeLib\{LIBID}\<version>\<lcid>\win64
// (win32 when there is no win64 entry). TYPE_E_LIBNOTREGISTERED when no such registration
// exists; otherwise LoadTypeLib's errors for the registered path.
[[nodiscard]] TOVREL_API HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID locale,
                                                ITypeLib** library);

// ---- Registration ----------------------------------------------------------------------------
// Writes the library's registration for the machine (HKEY_LOCAL_MACHINE\Software\Classes, as
// HKEY_CLASSES_ROOT writes):
//   TypeLib\{LIBID}\<major>.<minor> (hexadecimal)     default = the library's name
//     ...\<lcid>\win64                              default = `full_path`
//     ...\FLAGS                                     default = the library flags (decimal)
//     ...\HELPDIR                                   default = `help_dir` ("" when null)
//   Interface\{IID}, for each dual or oleautomation interface: default = its name, subkeys
//     ProxyStubClsid and ProxyStubClsid32 = {00020424-0000-0000-C000-000000000046} (the
//     automation marshaler) and TypeLib = {LIBID} with the value "Version" = "<major>.<minor>".
// GUIDs are written in braces, upper case. E_INVALIDARG for a null library or path;
// TYPE_E_REGISTRYACCESS when a key or value cannot be written.
[[nodiscard]] TOVREL_API HRESULT RegisterTypeLib(ITypeLib* library, const OLECHAR* full_path,
                                                 const OLECHAR* help_dir);
// The same for the current user only, under HKEY_CURRENT_USER\Software\Classes.
[[nodiscard]] TOVREL_API HRESULT RegisterTypeLibForUser(ITypeLib* library, const OLECHAR* full_path,
                                                        const OLECHAR* help_dir);
// Removes the registration for `locale` of version `major`.`minor`: the <lcid>\win64 entry
// (`syskind` SYS_WIN64; SYS_WIN32 removes win32), then the <lcid> key once empty, then the
// version key once it has no other locale (with FLAGS and HELPDIR), the TypeLib\{LIBID} key
// once it has no other version, and each Interface\{IID} key whose TypeLib names this library
// and version. Keys of other libraries and versions stay. TYPE_E_REGISTRYACCESS when the
// registration does not exist (nothing is removed) or a key cannot be removed.
[[nodiscard]] TOVREL_API HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor,
                                                   LCID locale, SYSKIND syskind);
[[nodiscard]] TOVREL_API HRESULT UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor,
                                                          LCID locale, SYSKIND syskind);

// ---- Late binding ----------------------------------------------------------------------------
// GetIDsOfNames of `info`, for an object's IDispatch::GetIDsOfNames.
[[nodiscard]] TOVREL_API HRESULT DispGetIDsOfNames(ITypeInfo* info, OLECHAR** names, UINT count,
                                                   DISPID* ids);
// Calls member `id` of `info`'s interface on `instance` (a pointer to that interface) with the
// arguments of `params`, for an object's IDispatch::Invoke:
// - `flags` must include DISPATCH_METHOD (else DISP_E_MEMBERNOTFOUND, as for an unknown id);
// - named arguments are refused (DISP_E_NONAMEDARGS); the positional ones come last first,
//   one per "in" parameter (DISP_E_BADPARAMCOUNT otherwise);
// - each argument is VT_BSTR, VT_BSTR | VT_BYREF, or VT_VARIANT | VT_BYREF pointing at one of
//   those; anything else is DISP_E_TYPEMISMATCH with its index in rgvarg in `*arg_error`;
// - the [out, retval] BSTR becomes a VT_BSTR in `result` (which may be null: the string is
//   then freed); `result` is made VT_EMPTY first, without freeing what it held;
// - a failing HRESULT of the member is DISP_E_EXCEPTION, with `exception` (when not null)
//   filled: scode = that HRESULT, bstrDescription = its system text when it has one, the
//   other fields zero; `result` stays VT_EMPTY.
// E_INVALIDARG for a null `instance`, `info` or `params`.
[[nodiscard]] TOVREL_API HRESULT DispInvoke(void* instance, ITypeInfo* info, DISPID id, WORD flags,
                                            DISPPARAMS* params, VARIANT* result,
                                            EXCEPINFO* exception, UINT* arg_error);

}  // extern "C"
