#include "core/byte_buffer.h"

#include <cstring>
#include <new>

#include "core/function_tracer.h"
#include "core/holders.h"

TRACE_SOURCE_FILE("core\\byte_buffer.cc")

HRESULT BuffersToBase64(const BYTE* bytes, uint32_t count, char** out) {
  FUNCTION_TRACER("BuffersToBase64", Generic);
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  char* text = nullptr;

  if (out != nullptr) *out = nullptr;
  CHECK_ARG(bytes != nullptr);
  CHECK_ARG(out != nullptr);
  CHECK_WIN32(CryptBinaryToStringA(bytes, count, kFlags, nullptr, &size));
  text = static_cast<char*>(CoTaskMemAlloc(size));
  CHECK_ALLOC(text);
  // The block is the caller's from here on, whatever the second call does.
  *out = text;
  CHECK_WIN32(CryptBinaryToStringA(bytes, count, kFlags, text, &size));
exit:
  return function_tracer.result;
}

ByteBufferWriter::~ByteBufferWriter() { delete[] buffer_; }

HRESULT ByteBufferWriter::Reserve(uint64_t required) {
  if (capacity_ >= required) return S_OK;
  if (required >= kMaxBufferSize) return E_UNEXPECTED;
  uint64_t grown;
  if (required < 4096) {
    // 128 bytes at least, then the next power of two; small structures are built with
    // few copies and little waste.
    uint64_t spread = required | (required >> 1) | 0x7F;
    grown = (spread | (spread >> 2)) + 1;
  } else {
    // r + 4096 with bit 12 cleared: r or r + 4096, not a geometric step (see the header).
    grown = (required + 4096) & ~uint64_t{4096};
  }
  BYTE* block = new (std::nothrow) BYTE[grown];
  if (block == nullptr) return E_OUTOFMEMORY;
  if (current_offset_ != 0) memcpy(block, buffer_, current_offset_);
  delete[] buffer_;
  buffer_ = block;
  capacity_ = grown;
  return S_OK;
}

HRESULT ByteBufferWriter::WriteBytes(const void* bytes, uint64_t count) {
  // A count this large can only be a caller's arithmetic gone wrong; it would also wrap the
  // end position below.
  if (count >= kMaxBufferSize) return E_UNEXPECTED;
  if (bytes == nullptr && count != 0) return E_INVALIDARG;
  uint64_t end = current_offset_ + count;
  if (buffer_ == nullptr || capacity_ < end) {
    HRESULT hr = Reserve(end);
    if (FAILED(hr)) return hr;
  }
  if (count != 0) memcpy(buffer_ + current_offset_, bytes, count);
  current_offset_ = end;
  return S_OK;
}

void ByteBufferWriter::Detach(BYTE** buffer, uint32_t* length) {
  if (current_offset_ > 0xFFFFFFFFull) {
    if (Tracer::IsTraced(TraceCategory::Generic, LEVEL_ERROR)) {
      Tracer::Trace(g_tracer.load(std::memory_order_acquire), "ByteBufferWriter::Detach",
                    static_cast<uint16_t>(__LINE__), LEVEL_ERROR, TraceCategory::Generic, true,
                    WIDE("Byte buffer overflow. current_offset_=%I64u kMaxBufferSize=%I64u"),
                    current_offset_, kMaxBufferSize);
    }
    if (buffer != nullptr) *buffer = nullptr;
    if (length != nullptr) *length = 0;
    return;
  }
  if (length != nullptr) *length = static_cast<uint32_t>(current_offset_);
  // Without a place for the block the writer keeps it, so that it is not lost.
  if (buffer == nullptr) return;
  *buffer = buffer_;
  buffer_ = nullptr;
  capacity_ = 0;
  current_offset_ = 0;
}
