// Shared stream operations: reading a whole stream into one buffer, loading a file into a
// memory stream, making a memory stream from bytes, and reaching a memory stream's bytes.
//
// Memory streams are made with CreateStreamOnHGlobal without a block of their own and with
// delete-on-release, so each stream owns its memory and frees it with its last reference.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Reads all of `stream` from its start into one buffer. With `add_terminator` the buffer
// holds two zero bytes after the content (enough for an 8-bit and a wide terminator).
// `*buffer` receives a block that the caller frees with delete[]; `*size`, when given, the
// buffer's size in bytes, terminator included. The stream is left at the end of the content.
// Both places are cleared first. Returns E_INVALIDARG for a null `stream` or `buffer`,
// E_FAIL for a stream of 4 GiB or more, E_OUTOFMEMORY, or the stream's own failure.
[[nodiscard]] HRESULT ReadStreamToBuffer(IStream* stream, bool add_terminator, BYTE** buffer,
                                         uint32_t* size = nullptr);

// Loads the file at `path` into a new memory stream, followed by one zero byte, positioned
// at its start; `*stream` (nulled first) receives one reference for the caller. Returns
// E_INVALIDARG for a null argument or a file too large for a memory stream (2,147,483,646
// bytes or more, refused from its size before anything is read), HRESULT_FROM_WIN32 of the
// open's error (ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION..., and ERROR_ACCESS_DENIED for
// a path that names a folder, FIFO, socket or device: the open never waits on one), E_FAIL
// when the size cannot be read, the file is 4,294,967,295 bytes or more, or the read comes
// short, E_OUTOFMEMORY.
[[nodiscard]] HRESULT LoadFileToIStream(const WCHAR* path, IStream** stream);

// Makes a memory stream holding a copy of `length` bytes, positioned at its start; `*stream`
// (nulled first) receives one reference for the caller. Returns E_INVALIDARG for a null
// argument or a length of 0x7FFFFFFF or more, E_FAIL for a short write, or the stream's own
// failure.
[[nodiscard]] HRESULT CreateStreamOnBuffer(const void* bytes, uint64_t length, IStream** stream);

// Locks the memory under a memory stream and hands out its address and the stream's size,
// so that the caller can read or write the bytes in place. Both places are cleared first.
// The caller ends the lock with GlobalUnlock on the stream's HGLOBAL when done, also after a
// failure that left an address in `*data` (a failing Stat does). Returns E_INVALIDARG for a
// null argument or a stream that is not a memory stream, HRESULT_FROM_WIN32 of the lock's
// error (E_FAIL when it left none), or the stream's own failure.
[[nodiscard]] HRESULT LockHGlobalStream(IStream* stream, BYTE** data, uint64_t* size);

// The lock on a memory stream's block (LockHGlobalStream), ended at the end of the scope
// unless ended before.
class StreamMemoryLock {
 public:
  StreamMemoryLock() = default;
  ~StreamMemoryLock() { Unlock(); }
  StreamMemoryLock(const StreamMemoryLock&) = delete;
  StreamMemoryLock& operator=(const StreamMemoryLock&) = delete;

  // As LockHGlobalStream.
  [[nodiscard]] HRESULT Lock(IStream* stream, BYTE** data, uint64_t* size) {
    HRESULT hr = GetHGlobalFromStream(stream, &memory_);
    if (FAILED(hr)) return hr;
    hr = LockHGlobalStream(stream, data, size);
    locked_ = *data != nullptr;
    return hr;
  }
  void Unlock() {
    if (locked_) (void)GlobalUnlock(memory_);
    locked_ = false;
  }

 private:
  HGLOBAL memory_ = nullptr;
  bool locked_ = false;
};
