// The COM task allocator. Each block carries a small header with the size that was asked
// for, because string buffers take their capacity from IMalloc::GetSize.
#include <cstdlib>
#include <cstring>

#include "platform/com.h"

namespace {

// Sixteen bytes placed just before the caller's bytes, so the pointer handed out sits one header
// past what malloc returned; realloc copies the header along with the data, so the magic survives
// a resize.
struct alignas(16) BlockHeader {
  SIZE_T size;
  SIZE_T magic;
};
constexpr SIZE_T kMagic = 0x7461736B6D656D21ull;  // "taskmem!"

// Steps back one header from the caller's pointer, so it only gives a real header for pointers
// that CoTaskMemAlloc or CoTaskMemRealloc returned.
BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

class TaskAllocator final : public IMalloc {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IMalloc) return E_NOINTERFACE;
    *object = static_cast<IMalloc*>(this);
    return S_OK;
  }
  // One static instance for the process: reference counting has nothing to free.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Alloc, Realloc and Free go through the C entry points below, so blocks from either path carry
  // the same header and can be mixed.
  void* Alloc(SIZE_T size) override { return CoTaskMemAlloc(size); }
  void* Realloc(void* block, SIZE_T size) override { return CoTaskMemRealloc(block, size); }
  void Free(void* block) override { CoTaskMemFree(block); }
  SIZE_T GetSize(void* block) override {
    // A null block reports the largest SIZE_T rather than zero; otherwise the size recorded at the
    // last allocation or resize, not malloc's rounded-up capacity.
    return block == nullptr ? static_cast<SIZE_T>(-1) : HeaderOf(block)->size;
  }
  int DidAlloc(void* block) override {
    return block == nullptr ? -1 : (HeaderOf(block)->magic == kMagic ? 1 : 0);
  }
  void HeapMinimize() override {}
};

// Every successful CoGetMalloc call hands out this same object.
TaskAllocator g_allocator;

}  // namespace

extern "C" {

void* CoTaskMemAlloc(SIZE_T size) {
  // The cap keeps sizeof(BlockHeader) + size from wrapping around SIZE_T, which would allocate
  // less than was asked for.
  if (size > (static_cast<SIZE_T>(1) << 48)) return nullptr;
  auto* header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  header->magic = kMagic;
  return header + 1;
}

void* CoTaskMemRealloc(void* block, SIZE_T size) {
  // A null block acts as a fresh allocation, and size zero as a free that returns null; when
  // realloc fails, the old block and its header stay as they were.
  if (block == nullptr) return CoTaskMemAlloc(size);
  if (size == 0) {
    CoTaskMemFree(block);
    return nullptr;
  }
  if (size > (static_cast<SIZE_T>(1) << 48)) return nullptr;
  auto* header = static_cast<BlockHeader*>(realloc(HeaderOf(block), sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  return header + 1;
}

void CoTaskMemFree(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  // Cleared so the freed header no longer carries the value DidAlloc looks for.
  header->magic = 0;
  free(header);
}

HRESULT CoGetMalloc(DWORD context, IMalloc** malloc) {
  if (malloc == nullptr) return E_INVALIDARG;
  *malloc = nullptr;
  // Any context but 1 fails and leaves *malloc null.
  if (context != 1) return E_INVALIDARG;
  *malloc = &g_allocator;
  return S_OK;
}

}  // extern "C"
