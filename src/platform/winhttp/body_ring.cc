#include "winhttp/body_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace winhttp_internal {

bool BodyRing::Grow(size_t needed) {
  // A short answer fits the first storage; a body that outgrows it is a long one, and takes
  // the whole capacity at once rather than a copy for every doubling.
  size_t size =
      std::min(capacity_, allocated_ == 0 && needed <= kFirstStorage ? kFirstStorage : capacity_);
  std::unique_ptr<char[]> grown(new (std::nothrow) char[size]);
  if (grown == nullptr) return false;
  size_t held = size_;
  if (held > 0) Take(grown.get(), held);
  storage_ = std::move(grown);
  allocated_ = size;
  head_ = 0;
  size_ = held;
  return true;
}

bool BodyRing::Put(const char* data, size_t length) {
  if (length > room()) return false;
  if (length == 0) return true;
  if (size_ + length > allocated_ && !Grow(size_ + length)) return false;
  size_t tail = (head_ + size_) % allocated_;
  size_t first = std::min(length, allocated_ - tail);
  memcpy(storage_.get() + tail, data, first);
  memcpy(storage_.get(), data + first, length - first);
  size_ += length;
  return true;
}

size_t BodyRing::Take(char* out, size_t limit) {
  size_t take = std::min(limit, size_);
  if (take == 0) return 0;
  size_t first = std::min(take, allocated_ - head_);
  memcpy(out, storage_.get() + head_, first);
  memcpy(out + first, storage_.get(), take - first);
  head_ = (head_ + take) % allocated_;
  size_ -= take;
  // An empty ring starts again at the front, so the next bytes rarely wrap.
  if (size_ == 0) head_ = 0;
  return take;
}

void BodyRing::Release() {
  storage_.reset();
  allocated_ = head_ = size_ = 0;
}

}  // namespace winhttp_internal
