#include "winhttp/body_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace winhttp_internal {

bool BodyRing::Put(const char* data, size_t length) {
  if (length > room()) return false;
  if (length == 0) return true;
  if (storage_ == nullptr) {
    storage_.reset(new (std::nothrow) char[capacity_]);
    if (storage_ == nullptr) return false;
    head_ = 0;
  }
  size_t tail = (head_ + size_) % capacity_;
  size_t first = std::min(length, capacity_ - tail);
  memcpy(storage_.get() + tail, data, first);
  memcpy(storage_.get(), data + first, length - first);
  size_ += length;
  return true;
}

size_t BodyRing::Take(char* out, size_t limit) {
  size_t take = std::min(limit, size_);
  if (take == 0) return 0;
  size_t first = std::min(take, capacity_ - head_);
  memcpy(out, storage_.get() + head_, first);
  memcpy(out + first, storage_.get(), take - first);
  head_ = (head_ + take) % capacity_;
  size_ -= take;
  // An empty ring starts again at the front, so the next bytes rarely wrap.
  if (size_ == 0) head_ = 0;
  return take;
}

void BodyRing::Release() {
  storage_.reset();
  head_ = size_ = 0;
}

}  // namespace winhttp_internal
