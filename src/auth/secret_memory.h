// Holders for task-memory texts that carry secrets (PEM key text, passwords, key file
// members). The whole block is overwritten with zeros before it goes back to the allocator,
// with a wipe the compiler may not drop as a dead store.
// Errors: plain early returns; these helpers do not trace and cannot fail.
#pragma once

#include <openssl/crypto.h>

#include "platform/platform.h"
#include "core/holders.h"

// Overwrites every byte of a task-memory block with zeros, then frees it. Null is a no-op.
inline void WipeAndFreeTaskMemory(void* block) {
  if (block == nullptr) return;
  IMalloc* allocator = nullptr;
  if (SUCCEEDED(CoGetMalloc(1, &allocator)) && allocator != nullptr) {
    SIZE_T size = allocator->GetSize(block);
    if (size != static_cast<SIZE_T>(-1)) OPENSSL_cleanse(block, size);
    allocator->Release();
  }
  CoTaskMemFree(block);
}

namespace holders_internal {
struct WipeTaskMemory {
  void operator()(void* value) const { WipeAndFreeTaskMemory(value); }
};
}  // namespace holders_internal

// A task-memory string or buffer that is wiped before it is freed.
template <typename T>
class ScopedSecretCoMem : public holders_internal::Holder<T, holders_internal::WipeTaskMemory> {
  using Base = holders_internal::Holder<T, holders_internal::WipeTaskMemory>;

 public:
  using Base::Base;
};

// Overwrites the whole memory block under a memory stream (CreateStreamOnHGlobal) with
// zeros. Streams of another kind, and null, are left alone.
inline void WipeMemoryStream(IStream* stream) {
  HGLOBAL memory = nullptr;
  if (stream == nullptr || FAILED(GetHGlobalFromStream(stream, &memory)) || memory == nullptr) {
    return;
  }
  void* bytes = GlobalLock(memory);
  if (bytes != nullptr) {
    OPENSSL_cleanse(bytes, GlobalSize(memory));
    GlobalUnlock(memory);
  }
}

namespace holders_internal {
struct WipeAndReleaseStream {
  void operator()(IStream* stream) const {
    WipeMemoryStream(stream);
    stream->Release();
  }
};
}  // namespace holders_internal

// A memory stream holding a key file: its bytes are wiped when the holder lets it go. The
// holder must have the last reference by then.
class ScopedKeyFileStream
    : public holders_internal::Holder<IStream, holders_internal::WipeAndReleaseStream> {
  using Base = holders_internal::Holder<IStream, holders_internal::WipeAndReleaseStream>;

 public:
  using Base::Base;
  IStream* operator->() const { return this->value_; }
};
