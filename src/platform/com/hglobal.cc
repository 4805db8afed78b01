// Global memory blocks, movable and fixed, and the memory stream over them.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "platform/com.h"
#include "win32/no_throw.h"

namespace {

struct GlobalBlock {
  void* data;
  SIZE_T size;
  std::atomic<LONG> locks;
};

// The blocks that are alive. A handle is checked by looking it up here, never by reading
// through it: a handle that was freed points at memory that may be gone or reused (for
// another block, or for a key's bytes), and must not be read to find that out.
class LiveBlocks {
 public:
  bool Add(GlobalBlock* block) {
    std::lock_guard<std::mutex> hold(lock_);
    try {
      return blocks_.insert(block).second;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  bool Remove(GlobalBlock* block) {
    std::lock_guard<std::mutex> hold(lock_);
    return blocks_.erase(block) != 0;
  }
  bool Contains(const void* memory) {
    std::lock_guard<std::mutex> hold(lock_);
    return blocks_.count(static_cast<GlobalBlock*>(const_cast<void*>(memory))) != 0;
  }

 private:
  std::mutex lock_;
  std::unordered_set<GlobalBlock*> blocks_;
};

// Never destroyed: streams may be released by other static objects' destructors at exit.
LiveBlocks& Blocks() {
  static LiveBlocks* blocks = new LiveBlocks();
  return *blocks;
}

GlobalBlock* BlockOf(HGLOBAL memory) {
  if (memory == nullptr || !Blocks().Contains(memory)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<GlobalBlock*>(memory);
}

// Fixed blocks (GMEM_FIXED) are handed out as their own address, the way the platform hands
// out strings that the caller frees with GlobalFree (WinHTTP's proxy settings). They carry no
// header, so they are recorded here with their size: GlobalFree and GlobalSize then tell them
// from movable blocks without reading outside either. The count keeps the common case, no
// fixed block alive, free of the lock.
std::mutex g_fixed_mutex;
std::atomic<size_t> g_fixed_count{0};

std::unordered_map<void*, SIZE_T>& FixedBlocks() {
  static auto* blocks = new std::unordered_map<void*, SIZE_T>();
  return *blocks;
}

// The size of `memory` when it is a fixed block; false for anything else.
bool FixedBlockSize(HGLOBAL memory, SIZE_T* size) {
  if (memory == nullptr || g_fixed_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(g_fixed_mutex);
  auto found = FixedBlocks().find(memory);
  if (found == FixedBlocks().end()) return false;
  *size = found->second;
  return true;
}

// malloc(0) may return null; blocks of no bytes still need a distinct address.
void* AllocateBytes(SIZE_T size, bool zero) {
  void* data = malloc(size == 0 ? 1 : size);
  if (data != nullptr && zero) memset(data, 0, size);
  return data;
}

class HGlobalStream final : public IStream {
 public:
  HGlobalStream(HGLOBAL memory, bool delete_on_release, SIZE_T size)
      : memory_(memory), delete_on_release_(delete_on_release), size_(size) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ISequentialStream && iid != IID_IStream) {
      return E_NOINTERFACE;
    }
    *object = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    ULONG left = --references_;
    if (left == 0) {
      if (delete_on_release_) GlobalFree(memory_);
      delete this;
    }
    return left;
  }

  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (read != nullptr) *read = 0;
    if (buffer == nullptr && size != 0) return STG_E_INVALIDPOINTER;
    ULONG count = 0;
    if (position_ < size_) {
      unsigned char* data = Data();
      if (data == nullptr) return E_HANDLE;
      SIZE_T left = size_ - position_;
      count = left < size ? static_cast<ULONG>(left) : size;
      memcpy(buffer, data + position_, count);
      position_ += count;
    }
    if (read != nullptr) *read = count;
    return S_OK;
  }

  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr && size != 0) return STG_E_INVALIDPOINTER;
    if (size == 0) return S_OK;
    if (Data() == nullptr) return E_HANDLE;
    SIZE_T end = position_ + size;
    if (end > GlobalSize(memory_)) {
      // Grow by half again, so that many small writes cost amortized constant time.
      SIZE_T capacity = GlobalSize(memory_);
      SIZE_T grown = capacity + capacity / 2;
      if (FAILED(Reserve(grown > end ? grown : end))) return STG_E_MEDIUMFULL;
    }
    unsigned char* data = Data();
    if (data == nullptr) return E_HANDLE;
    // A write after a seek past the end leaves a gap, which reads back as zeros: the block
    // may hold whatever it held before (an earlier, longer content cut by SetSize) or fresh
    // heap bytes, neither of which may be read through the stream.
    if (position_ > size_) memset(data + size_, 0, position_ - size_);
    memcpy(data + position_, buffer, size);
    position_ = end;
    if (end > size_) size_ = end;
    if (written != nullptr) *written = size;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) override {
    LONGLONG base;
    switch (origin) {
      case STREAM_SEEK_SET:
        base = 0;
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<LONGLONG>(position_);
        break;
      case STREAM_SEEK_END:
        base = static_cast<LONGLONG>(size_);
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target;
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) {
      return STG_E_INVALIDFUNCTION;
    }
    position_ = static_cast<SIZE_T>(target);
    if (new_position != nullptr) new_position->QuadPart = position_;
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER new_size) override {
    if (new_size.QuadPart > 0xFFFFFFFFull) return STG_E_MEDIUMFULL;
    SIZE_T size = static_cast<SIZE_T>(new_size.QuadPart);
    if (size > GlobalSize(memory_) && FAILED(Reserve(size))) return STG_E_MEDIUMFULL;
    // Growing reads back as zeros, for the reason Write gives.
    if (size > size_) {
      unsigned char* data = Data();
      if (data == nullptr) return E_HANDLE;
      memset(data + size_, 0, size - size_);
    }
    size_ = size;
    return S_OK;
  }

  HRESULT CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                 ULARGE_INTEGER* written) override {
    if (read != nullptr) read->QuadPart = 0;
    if (written != nullptr) written->QuadPart = 0;
    if (target == nullptr) return STG_E_INVALIDPOINTER;
    ULONGLONG left = position_ < size_ ? size_ - position_ : 0;
    ULONGLONG count = size.QuadPart < left ? size.QuadPart : left;
    ULONGLONG done = 0;
    unsigned char* data = count != 0 ? Data() : nullptr;
    if (count != 0 && data == nullptr) return E_HANDLE;
    while (done < count) {
      ULONG chunk = count - done > 0x40000000ull ? 0x40000000u : static_cast<ULONG>(count - done);
      ULONG chunk_written = 0;
      HRESULT hr = target->Write(data + position_ + done, chunk, &chunk_written);
      done += chunk_written;
      if (FAILED(hr)) {
        position_ += done;
        if (read != nullptr) read->QuadPart = done;
        if (written != nullptr) written->QuadPart = done;
        return hr;
      }
    }
    position_ += count;
    if (read != nullptr) read->QuadPart = count;
    if (written != nullptr) written->QuadPart = count;
    return S_OK;
  }

  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return STG_E_INVALIDFUNCTION;
  }

  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    memset(stat, 0, sizeof(*stat));
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = size_;
    return S_OK;
  }

  HRESULT Clone(IStream** clone) override {
    if (clone == nullptr) return STG_E_INVALIDPOINTER;
    *clone = nullptr;
    // A clone would share the block with this stream, and this block has one owner.
    return E_NOTIMPL;
  }

  HGLOBAL memory() const { return memory_; }

 private:
  ~HGlobalStream() = default;

  // The block's bytes, or null when the caller freed a block it kept.
  unsigned char* Data() const {
    GlobalBlock* block = BlockOf(memory_);
    return block == nullptr ? nullptr : static_cast<unsigned char*>(block->data);
  }

  HRESULT Reserve(SIZE_T size) {
    return GlobalReAlloc(memory_, size, GMEM_MOVEABLE) == nullptr ? E_OUTOFMEMORY : S_OK;
  }

  std::atomic<ULONG> references_{1};
  HGLOBAL memory_;
  bool delete_on_release_;
  SIZE_T size_;
  SIZE_T position_ = 0;
};

}  // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T size) {
  return tovrel::platform::NoThrow<HGLOBAL>(nullptr, [&]() -> HGLOBAL {
    if ((flags & GMEM_MOVEABLE) == 0) {
      void* fixed = AllocateBytes(size, (flags & GMEM_ZEROINIT) != 0);
      if (fixed == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      try {
        std::lock_guard<std::mutex> lock(g_fixed_mutex);
        FixedBlocks().emplace(fixed, size);
        g_fixed_count.fetch_add(1, std::memory_order_release);
      } catch (const std::bad_alloc&) {
        free(fixed);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      return fixed;
    }
    auto* block = static_cast<GlobalBlock*>(malloc(sizeof(GlobalBlock)));
    void* data = AllocateBytes(size, (flags & GMEM_ZEROINIT) != 0);
    if (block == nullptr || data == nullptr) {
      free(block);
      free(data);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    block->data = data;
    block->size = size;
    new (&block->locks) std::atomic<LONG>(0);
    if (!Blocks().Add(block)) {
      free(block);
      free(data);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    return block;
  });
}

HGLOBAL GlobalReAlloc(HGLOBAL memory, SIZE_T size, UINT flags) {
  return tovrel::platform::NoThrow<HGLOBAL>(nullptr, [&]() -> HGLOBAL {
    SIZE_T fixed_size = 0;
    if (FixedBlockSize(memory, &fixed_size)) {
      // A fixed block cannot move under its caller's pointer; nobody here resizes one.
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    GlobalBlock* block = BlockOf(memory);
    if (block == nullptr) return nullptr;
    void* data = realloc(block->data, size == 0 ? 1 : size);
    if (data == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    if ((flags & GMEM_ZEROINIT) != 0 && size > block->size) {
      memset(static_cast<unsigned char*>(data) + block->size, 0, size - block->size);
    }
    block->data = data;
    block->size = size;
    return memory;
  });
}

void* GlobalLock(HGLOBAL memory) {
  SIZE_T fixed_size = 0;
  if (FixedBlockSize(memory, &fixed_size)) return memory;
  GlobalBlock* block = BlockOf(memory);
  if (block == nullptr) return nullptr;
  ++block->locks;
  return block->data;
}

BOOL GlobalUnlock(HGLOBAL memory) {
  SIZE_T fixed_size = 0;
  if (FixedBlockSize(memory, &fixed_size)) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  GlobalBlock* block = BlockOf(memory);
  if (block == nullptr) return FALSE;
  LONG expected = block->locks.load();
  while (expected > 0 && !block->locks.compare_exchange_weak(expected, expected - 1)) {
  }
  if (expected <= 1) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  return TRUE;
}

SIZE_T GlobalSize(HGLOBAL memory) {
  SIZE_T fixed_size = 0;
  if (FixedBlockSize(memory, &fixed_size)) return fixed_size;
  GlobalBlock* block = BlockOf(memory);
  return block == nullptr ? 0 : block->size;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  if (memory == nullptr) return nullptr;
  if (g_fixed_count.load(std::memory_order_acquire) != 0) {
    std::unique_lock<std::mutex> lock(g_fixed_mutex);
    if (FixedBlocks().erase(memory) != 0) {
      g_fixed_count.fetch_sub(1, std::memory_order_release);
      lock.unlock();
      free(memory);
      return nullptr;
    }
  }
  // Taken out of the live set first, so that no later call reads through the handle.
  if (!Blocks().Remove(static_cast<GlobalBlock*>(memory))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  auto* block = static_cast<GlobalBlock*>(memory);
  free(block->data);
  free(block);
  return nullptr;
}

HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL delete_on_release, IStream** stream) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (stream == nullptr) return E_INVALIDARG;
    *stream = nullptr;
    bool owned = memory == nullptr;
    if (owned) {
      memory = GlobalAlloc(GMEM_MOVEABLE, 0);
      if (memory == nullptr) return E_OUTOFMEMORY;
    } else if (SIZE_T fixed_size = 0;
               FixedBlockSize(memory, &fixed_size) || BlockOf(memory) == nullptr) {
      // A stream grows its block, which a fixed one cannot do.
      return E_INVALIDARG;
    }
    // A stream on a block the caller gives starts with the block's size, as on the platform.
    auto* created = new (std::nothrow)
        HGlobalStream(memory, delete_on_release != FALSE, owned ? 0 : GlobalSize(memory));
    if (created == nullptr) {
      if (owned) GlobalFree(memory);
      return E_OUTOFMEMORY;
    }
    *stream = created;
    return S_OK;
  });
}

HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* memory) {
  if (memory == nullptr) return E_INVALIDARG;
  *memory = nullptr;
  auto* ours = dynamic_cast<HGlobalStream*>(stream);
  if (ours == nullptr) return E_INVALIDARG;
  *memory = ours->memory();
  return S_OK;
}

}  // extern "C"
