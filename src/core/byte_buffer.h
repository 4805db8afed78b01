// Byte sequences: base64 of a buffer, and a growable byte buffer for building binary
// structures piece by piece.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/platform.h"

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) of `count` bytes, as a
// terminated 8-bit text. `*out` is nulled on entry; once the output block is allocated it
// goes to `*out` at once, so the caller frees `*out` with CoTaskMemFree after success and
// after a failure alike. Returns E_INVALIDARG for a null `bytes` or `out`, E_OUTOFMEMORY, or
// HRESULT_FROM_WIN32 of the encoder's last error.
[[nodiscard]] HRESULT BuffersToBase64(const BYTE* bytes, uint32_t count, char** out);

// A growable byte buffer. It starts empty, grows as it is written, and owns its block until it
// is destroyed or the block is detached. Values are written with their bytes in memory order,
// so integers come out little-endian. Used by one thread at a time.
//
// Growth to hold r bytes in all: 128 bytes for r up to 127, then the next power of two above
// r up to 2048; for r from 2048 to 4095 the same bit-spreading formula gives 3968 or 4096; from
// 4096 on the block is r + 4096 with bit 12 cleared, that is r or r + 4096 bytes. It is not
// geometric above 4 KiB, so a large buffer built in many small writes would be copied often.
// The rule is the one the component was written with and is kept exactly (the tests pin its
// capacities): the buffer only ever builds small structures, the time-zone definitions of a
// few hundred bytes, for which it allocates once or twice and wastes little.
class ByteBufferWriter {
 public:
  // The largest size the buffer may reach, exclusive.
  static constexpr uint64_t kMaxBufferSize = 0x7FFFFFFF;

  ByteBufferWriter() = default;
  ~ByteBufferWriter();
  ByteBufferWriter(const ByteBufferWriter&) = delete;
  ByteBufferWriter& operator=(const ByteBufferWriter&) = delete;

  // Makes room for `required` bytes in all. Returns S_OK (nothing changes when the room is
  // already there), E_UNEXPECTED for kMaxBufferSize or more, E_OUTOFMEMORY with nothing
  // changed when the block cannot be allocated.
  [[nodiscard]] HRESULT Reserve(uint64_t required);

  // Appends `count` bytes at the current offset. Failures as Reserve; nothing is written
  // then. `bytes` may be null only when `count` is 0.
  [[nodiscard]] HRESULT WriteBytes(const void* bytes, uint64_t count);

  // Appends one value of a fixed-size type (an integer, or a whole structure) as its bytes
  // in memory order.
  template <typename T>
  [[nodiscard]] HRESULT Write(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "only plain values have a byte form");
    return WriteBytes(&value, sizeof(T));
  }
  [[nodiscard]] HRESULT WriteByte(BYTE value) { return Write(value); }
  [[nodiscard]] HRESULT WriteUInt16(uint16_t value) { return Write(value); }

  // Starts writing again from offset 0; the block and its capacity are kept.
  void Reset() { current_offset_ = 0; }

  // Hands the block to `*buffer` (when given) and the number of bytes written to `*length`
  // (when given); the writer is left without a block. The receiver frees the block with
  // delete[]. A writer that never wrote hands out null and 0. A length that does not fit in
  // 32 bits is traced as an error and hands out null and 0.
  void Detach(BYTE** buffer, uint32_t* length);

  const BYTE* Data() const { return buffer_; }
  uint64_t Capacity() const { return capacity_; }
  uint64_t CurrentOffset() const { return current_offset_; }

 private:
  BYTE* buffer_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t current_offset_ = 0;
};
