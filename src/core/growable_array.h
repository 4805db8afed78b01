// A growable array of plain values (pointers, handles) that grows by 32 entries whenever it is
// full, the new slots zeroed. It owns its storage, not what the entries point to. Used by one
// thread at a time, or under its owner's lock.
#pragma once

#include <cstdint>
#include <new>

#include "platform/platform.h"

template <typename T>
class GrowableArray {
 public:
  static constexpr uint32_t kGrowBy = 32;

  GrowableArray() = default;
  ~GrowableArray() { delete[] items_; }
  GrowableArray(const GrowableArray&) = delete;
  GrowableArray& operator=(const GrowableArray&) = delete;

  // Appends `item`. Returns S_OK, or E_OUTOFMEMORY with the array unchanged.
  [[nodiscard]] HRESULT Append(T item) {
    if (count_ == capacity_) {
      T* grown = new (std::nothrow) T[capacity_ + kGrowBy]();
      if (grown == nullptr) return E_OUTOFMEMORY;
      for (uint32_t i = 0; i < count_; ++i) grown[i] = items_[i];
      delete[] items_;
      items_ = grown;
      capacity_ += kGrowBy;
    }
    items_[count_++] = item;
    return S_OK;
  }

  // Removes the entry at `index` by moving the last entry into its place, so the order of the
  // others can change.
  void RemoveAt(uint32_t index) {
    items_[index] = items_[count_ - 1];
    items_[--count_] = T();
  }

  // The index of the first entry equal to `item`, or -1.
  int64_t Find(T item) const {
    for (uint32_t i = 0; i < count_; ++i) {
      if (items_[i] == item) return i;
    }
    return -1;
  }

  // Frees the storage; the array is empty and holds no block afterwards.
  void Free() {
    delete[] items_;
    items_ = nullptr;
    count_ = 0;
    capacity_ = 0;
  }

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  T& operator[](uint32_t index) const { return items_[index]; }

 private:
  T* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};
