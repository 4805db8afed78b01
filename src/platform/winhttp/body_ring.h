// Body bytes that arrived before the caller asked for them: a ring of bounded size, so that
// a read takes bytes from the front without moving the rest, and the memory a request holds
// is at most the ring's capacity whatever the pattern of reads. The storage grows with what
// waits, so a short answer (a token's) costs a small allocation, not the whole capacity.
#pragma once

#include <cstddef>
#include <memory>

namespace winhttp_internal {

class BodyRing {
 public:
  explicit BodyRing(size_t capacity) : capacity_(capacity) {}
  BodyRing(const BodyRing&) = delete;
  BodyRing& operator=(const BodyRing&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  size_t room() const { return capacity_ - size_; }

  // Appends `length` bytes; the caller checks room() first. The storage is allocated with the
  // first byte that has to wait, so a body read as it arrives never costs the ring: 16 KiB
  // first, the whole capacity when the bytes held outgrow that. Returns false (and keeps
  // nothing) when `length` exceeds room() or the allocation fails.
  bool Put(const char* data, size_t length);
  // Moves up to `limit` bytes from the front to `out`; returns how many.
  size_t Take(char* out, size_t limit);
  // Drops the bytes and frees the storage.
  void Release();

 private:
  static constexpr size_t kFirstStorage = 16 * 1024;
  // Moves what is held to the front of new storage of at least `needed` bytes.
  bool Grow(size_t needed);

  size_t capacity_;
  std::unique_ptr<char[]> storage_;
  size_t allocated_ = 0;  // the storage's size
  size_t head_ = 0;       // index of the oldest byte
  size_t size_ = 0;
};

}  // namespace winhttp_internal
