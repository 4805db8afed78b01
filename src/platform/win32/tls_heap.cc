// Thread-local storage slots and the process heap.
//
// Slots are a fixed table. Each thread keeps, per slot, the value and the generation of the
// slot it was stored under; freeing a slot starts a new generation, so a value stored before
// is not seen by the next owner of the index in any thread, without visiting the threads.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/process.h"

namespace {

constexpr DWORD kSlotCount = 128;

std::mutex g_slots_mutex;
bool g_in_use[kSlotCount];
std::atomic<uint64_t> g_generation[kSlotCount];

struct ThreadSlot {
  uint64_t generation = 0;
  void* value = nullptr;
};
thread_local ThreadSlot t_slots[kSlotCount];

// The generation of an allocated slot is odd, of a free one even.
bool IsAllocated(DWORD index, uint64_t* generation) {
  if (index >= kSlotCount) return false;
  *generation = g_generation[index].load(std::memory_order_acquire);
  return (*generation & 1) != 0;
}

// Any non-null value that no allocation returns.
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x50480000));

}  // namespace

extern "C" {

DWORD TlsAlloc() {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  for (DWORD index = 0; index < kSlotCount; ++index) {
    if (!g_in_use[index]) {
      g_in_use[index] = true;
      g_generation[index].fetch_add(1, std::memory_order_acq_rel);
      return index;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  if (index >= kSlotCount || !g_in_use[index]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_in_use[index] = false;
  g_generation[index].fetch_add(1, std::memory_order_acq_rel);
  return TRUE;
}

void* TlsGetValue(DWORD index) {
  uint64_t generation = 0;
  if (!IsAllocated(index, &generation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  const ThreadSlot& slot = t_slots[index];
  return slot.generation == generation ? slot.value : nullptr;
}

BOOL TlsSetValue(DWORD index, void* value) {
  uint64_t generation = 0;
  if (!IsAllocated(index, &generation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_slots[index] = ThreadSlot{generation, value};
  return TRUE;
}

HANDLE GetProcessHeap() { return kProcessHeap; }

void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  if (heap != kProcessHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A zero-size request still gets a distinct block, as on the platform.
  size_t bytes = size == 0 ? 1 : size;
  void* block = (flags & HEAP_ZERO_MEMORY) != 0 ? calloc(1, bytes) : malloc(bytes);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

BOOL HeapFree(HANDLE heap, DWORD /*flags*/, void* block) {
  if (heap != kProcessHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  free(block);
  return TRUE;
}

}  // extern "C"
