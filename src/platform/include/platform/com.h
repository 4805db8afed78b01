// COM basics: interfaces, the task allocator, BSTRs, global memory, memory streams, GUID
// texts and the activation of in-process servers.
//
// One copy of this runtime lives in the platform library, which the module and every
// client link, so a block allocated on one side can be freed on the other, as with the
// system libraries of the original platform.
#pragma once

#include "platform/types.h"
#include "platform/win32.h"

// ---- Interfaces ---------------------------------------------------------------------------

extern "C" TOVREL_API const IID IID_IUnknown;
extern "C" TOVREL_API const IID IID_IClassFactory;
extern "C" TOVREL_API const IID IID_IMalloc;
extern "C" TOVREL_API const IID IID_ISequentialStream;
extern "C" TOVREL_API const IID IID_IStream;
extern "C" TOVREL_API const IID IID_IDispatch;
extern "C" TOVREL_API const IID IID_NULL;

struct IUnknown {
  [[nodiscard]] virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IMalloc : IUnknown {
  virtual void* Alloc(SIZE_T size) = 0;
  virtual void* Realloc(void* block, SIZE_T size) = 0;
  virtual void Free(void* block) = 0;
  // The size asked for when the block was allocated; (SIZE_T)-1 for null.
  virtual SIZE_T GetSize(void* block) = 0;
  virtual int DidAlloc(void* block) = 0;
  virtual void HeapMinimize() = 0;

 protected:
  ~IMalloc() = default;
};

struct IClassFactory : IUnknown {
  [[nodiscard]] virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  [[nodiscard]] virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// ---- Streams ------------------------------------------------------------------------------

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD STGTY_STREAM = 2;

struct STATSTG {
  WCHAR* pwcsName;  // task memory, freed by the caller; null with STATFLAG_NONAME
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

struct ISequentialStream : IUnknown {
  // Reads up to `size` bytes. S_OK even when fewer bytes remain (then *read < size).
  [[nodiscard]] virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  [[nodiscard]] virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;

 protected:
  ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
  [[nodiscard]] virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin,
                                     ULARGE_INTEGER* new_position) = 0;
  [[nodiscard]] virtual HRESULT SetSize(ULARGE_INTEGER new_size) = 0;
  [[nodiscard]] virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                                       ULARGE_INTEGER* written) = 0;
  [[nodiscard]] virtual HRESULT Commit(DWORD flags) = 0;
  [[nodiscard]] virtual HRESULT Revert() = 0;
  [[nodiscard]] virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size,
                                           DWORD type) = 0;
  [[nodiscard]] virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size,
                                             DWORD type) = 0;
  [[nodiscard]] virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  [[nodiscard]] virtual HRESULT Clone(IStream** clone) = 0;

 protected:
  ~IStream() = default;
};

extern "C" {

// ---- Task allocator -----------------------------------------------------------------------
// Blocks remember the size asked for, which IMalloc::GetSize reports. Freeing null is a no-op.
TOVREL_API void* CoTaskMemAlloc(SIZE_T size);
TOVREL_API void* CoTaskMemRealloc(void* block, SIZE_T size);
TOVREL_API void CoTaskMemFree(void* block);
// Hands out the process's allocator with a reference for the caller. `context` must be 1
// (MEMCTX_TASK).
[[nodiscard]] TOVREL_API HRESULT CoGetMalloc(DWORD context, IMalloc** malloc);

// ---- BSTR ---------------------------------------------------------------------------------
// Length-prefixed UTF-16 strings with a terminator. SysAllocString(null) returns null.
TOVREL_API BSTR SysAllocString(const OLECHAR* text);
// `text` may be null: the string then holds `length` zero characters.
TOVREL_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
TOVREL_API UINT SysStringLen(BSTR text);
TOVREL_API UINT SysStringByteLen(BSTR text);
TOVREL_API void SysFreeString(BSTR text);

// ---- Global memory ------------------------------------------------------------------------
using HGLOBAL = void*;
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// With GMEM_MOVEABLE, a movable block: the handle stays valid when the block grows, the
// address does not (GlobalLock gives it). Without it (GMEM_FIXED), the handle is the memory's
// address itself; such a block cannot be resized (GlobalReAlloc fails with
// ERROR_NOT_ENOUGH_MEMORY). Null on failure, with ERROR_NOT_ENOUGH_MEMORY. Every call that
// takes a handle checks it against the blocks alive without reading through it: a freed or
// foreign handle fails with ERROR_INVALID_HANDLE (GlobalSize gives 0, GlobalLock null).
TOVREL_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T size);
TOVREL_API HGLOBAL GlobalReAlloc(HGLOBAL memory, SIZE_T size, UINT flags);
TOVREL_API void* GlobalLock(HGLOBAL memory);
// FALSE once the lock count reaches 0 (with ERROR_SUCCESS), as on the platform.
TOVREL_API BOOL GlobalUnlock(HGLOBAL memory);
TOVREL_API SIZE_T GlobalSize(HGLOBAL memory);
// Null on success, the handle on failure.
TOVREL_API HGLOBAL GlobalFree(HGLOBAL memory);

// A stream over `memory` (a new zero-size block when null). With delete_on_release the block
// is freed with the stream's last Release; otherwise it stays with the caller. Bytes the
// stream never wrote (a gap left by a seek past the end, or growth by SetSize) read as zeros.
// E_INVALIDARG for a null place or a handle that is not a live block, E_OUTOFMEMORY. A stream
// whose block the caller freed fails its reads and writes with E_HANDLE.
[[nodiscard]] TOVREL_API HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL delete_on_release,
                                                       IStream** stream);
// The block under a stream made by CreateStreamOnHGlobal; E_INVALIDARG for other streams.
[[nodiscard]] TOVREL_API HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* memory);

// ---- GUID texts ---------------------------------------------------------------------------
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, terminated, into `text` of `size`
// characters. Returns the characters written with the terminator (39), or 0 when `size` is too
// small.
TOVREL_API int StringFromGUID2(REFGUID guid, OLECHAR* text, int size);
// Reads a braced GUID text (either case). CO_E_CLASSSTRING when `text` is not one (`*clsid` is
// then zero); E_INVALIDARG for null arguments.
[[nodiscard]] TOVREL_API HRESULT CLSIDFromString(const OLECHAR* text, CLSID* clsid);
[[nodiscard]] TOVREL_API HRESULT IIDFromString(const OLECHAR* text, IID* iid);

// ---- Activation ---------------------------------------------------------------------------
// In-process servers only: a class is found under HKEY_CLASSES_ROOT\CLSID\{CLSID}\InprocServer32,
// whose default value is the module's path. A module is loaded once (dlopen) and kept until
// CoFreeUnusedLibraries, or the process's last CoUninitialize, finds that its DllCanUnloadNow
// answers S_OK.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Enters COM on the calling thread: S_OK the first time, S_FALSE when the thread is already in
// the same model (each success needs its CoUninitialize), RPC_E_CHANGED_MODE when it is in the
// other one (not counted). E_INVALIDARG for other flags or a non-null `reserved`.
[[nodiscard]] TOVREL_API HRESULT CoInitializeEx(void* reserved, DWORD flags);
// Leaves COM once; the thread's last call leaves it. When no thread of the process is in COM
// any more, every module whose DllCanUnloadNow allows it is unloaded. A call without a
// matching CoInitializeEx does nothing.
TOVREL_API void CoUninitialize();
// The class object of `clsid` asked for `iid` (CLSCTX_INPROC_SERVER must be in `context`;
// `server_info` must be null). CO_E_NOTINITIALIZED when neither this thread nor any thread in
// the multithreaded model is in COM; REGDB_E_CLASSNOTREG when the class or its InprocServer32
// path is not registered (or no in-process server is asked for);
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when the module cannot be loaded,
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) when it does not export DllGetClassObject;
// otherwise the module's DllGetClassObject result. *object is null on failure.
[[nodiscard]] TOVREL_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server_info,
                                                  REFIID iid, void** object);
// CoGetClassObject for IClassFactory, then its CreateInstance(outer, iid, object).
[[nodiscard]] TOVREL_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context,
                                                  REFIID iid, void** object);
// Unloads every loaded module whose DllCanUnloadNow answers S_OK.
TOVREL_API void CoFreeUnusedLibraries();
// The class of a ProgID: HKEY_CLASSES_ROOT\<ProgID>\CLSID, or, when the ProgID has none, that of
// the ProgID named by its CurVer subkey. CO_E_CLASSSTRING when neither gives a class (`*clsid`
// is then zero); E_INVALIDARG for null arguments.
[[nodiscard]] TOVREL_API HRESULT CLSIDFromProgID(const OLECHAR* progid, CLSID* clsid);

}  // extern "C"
