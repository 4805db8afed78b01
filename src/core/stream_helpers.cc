#include "core/stream_helpers.h"

#include <cstring>
#include <new>

#include "core/function_tracer.h"
#include "core/holders.h"

TRACE_SOURCE_FILE("core\\stream_helpers.cc")

// Error handling: LoadFileToIStream and LockHGlobalStream trace through the FunctionTracer
// idiom; ReadStreamToBuffer and CreateStreamOnBuffer open no tracer of their own (their
// callers' tracers record their failures) and return early.

namespace {

// The largest stream that CreateStreamOnBuffer makes, exclusive.
constexpr uint64_t kMaxStreamBufferSize = 0x7FFFFFFF;

}  // namespace

HRESULT LoadFileToIStream(const WCHAR* path, IStream** stream) {
  FUNCTION_TRACER("LoadFileToIStream", Generic);
  ScopedHandle file;
  LARGE_INTEGER size = {};
  ScopedArray<BYTE> content;
  DWORD read = 0;

  if (stream != nullptr) *stream = nullptr;
  CHECK_ARG(path != nullptr);
  CHECK_ARG(stream != nullptr);
  file.Reset(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  CHECK_WIN32(file);
  CHECK_BOOL(GetFileSizeEx(file.Get(), &size), E_FAIL);
  CHECK_BOOL(size.QuadPart >= 0 && size.QuadPart < 0xFFFFFFFFll, E_FAIL);
  // The stream below refuses the content and its terminator from 0x7FFFFFFF bytes on; refuse
  // such a file the same way before reading gigabytes only to throw them away.
  CHECK_ARG(static_cast<uint64_t>(size.QuadPart) + 1 < kMaxStreamBufferSize);
  // One byte more for a terminator, so that the text can be read as a string in place.
  content.Reset(new (std::nothrow) BYTE[size.QuadPart + 1]);
  CHECK_ALLOC(content.Get());
  CHECK_BOOL(ReadFile(file.Get(), content.Get(), static_cast<DWORD>(size.QuadPart), &read, nullptr),
             E_FAIL);
  CHECK_BOOL(read == size.QuadPart, E_FAIL);
  content[size.QuadPart] = 0;
  CHECK_HR(CreateStreamOnBuffer(content.Get(), static_cast<uint64_t>(size.QuadPart) + 1, stream));
exit:
  // The file may be a private key: the stream keeps the only copy.
  if (content) SecureZeroMemory(content.Get(), static_cast<size_t>(size.QuadPart) + 1);
  return function_tracer.result;
}

HRESULT ReadStreamToBuffer(IStream* stream, bool add_terminator, BYTE** buffer, uint32_t* size) {
  if (buffer != nullptr) *buffer = nullptr;
  if (size != nullptr) *size = 0;
  if (stream == nullptr || buffer == nullptr) return E_INVALIDARG;

  LARGE_INTEGER zero = {};
  ULARGE_INTEGER end = {};
  HRESULT hr = stream->Seek(zero, STREAM_SEEK_END, &end);
  if (FAILED(hr)) return hr;
  hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;

  if (end.QuadPart > 0xFFFFFFFFull) return E_FAIL;
  uint32_t content = static_cast<uint32_t>(end.QuadPart);
  uint32_t total = content;
  // Two zero bytes end the text for 8-bit and wide readers alike.
  if (add_terminator && __builtin_add_overflow(content, 2u, &total)) return E_FAIL;

  ScopedArray<BYTE> bytes(new (std::nothrow) BYTE[total]);
  if (!bytes) return E_OUTOFMEMORY;
  ULONG read = 0;
  hr = stream->Read(bytes.Get(), content, &read);
  if (FAILED(hr)) return hr;
  if (read > content) read = content;
  memset(bytes.Get() + read, 0, total - read);

  *buffer = bytes.Detach();
  if (size != nullptr) *size = total;
  return S_OK;
}

HRESULT CreateStreamOnBuffer(const void* bytes, uint64_t length, IStream** stream) {
  if (stream != nullptr) *stream = nullptr;
  if (bytes == nullptr || stream == nullptr || length >= kMaxStreamBufferSize) {
    return E_INVALIDARG;
  }
  ComPtr<IStream> created;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, created.Receive());
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  hr = created->Write(bytes, static_cast<ULONG>(length), &written);
  if (FAILED(hr)) return hr;
  if (written != length) return E_FAIL;
  LARGE_INTEGER zero = {};
  hr = created->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  *stream = created.Detach();
  return S_OK;
}

HRESULT LockHGlobalStream(IStream* stream, BYTE** data, uint64_t* size) {
  FUNCTION_TRACER("LockHGlobalStream", Generic);
  HGLOBAL memory = nullptr;
  void* locked = nullptr;
  STATSTG stat = {};

  if (data != nullptr) *data = nullptr;
  if (size != nullptr) *size = 0;
  CHECK_ARG(stream != nullptr);
  CHECK_ARG(data != nullptr);
  CHECK_ARG(size != nullptr);
  CHECK_HR(GetHGlobalFromStream(stream, &memory));
  locked = GlobalLock(memory);
  CHECK_WIN32(locked != nullptr);
  // Handed out at once: the caller unlocks it even when Stat fails below.
  *data = static_cast<BYTE*>(locked);
  CHECK_HR(stream->Stat(&stat, STATFLAG_NONAME));
  *size = stat.cbSize.QuadPart;
exit:
  return function_tracer.result;
}
