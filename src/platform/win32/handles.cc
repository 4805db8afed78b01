#include "win32/handles.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/files.h"

namespace tovrel::platform {

namespace {

std::mutex g_mutex;
// Numbers go up by 4 like the platform's, so a handle never looks like a small integer used
// by mistake, and are not reused soon after closing.
uintptr_t g_next = 0x1000;

std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>>& Table() {
  static auto* table = new std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>>();
  return *table;
}

// Removes `handle` when `accept` says yes to its kind; the object, or null.
template <class Accept>
std::shared_ptr<KernelObject> Remove(HANDLE handle, Accept accept) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end() || !accept(it->second->kind())) return nullptr;
  std::shared_ptr<KernelObject> removed = std::move(it->second);
  Table().erase(it);
  return removed;
}

// Close() runs outside the lock, as it may take locks of its own; the object is destroyed
// when `object` and any other user let it go.
bool CloseRemoved(std::shared_ptr<KernelObject> object) {
  if (!object) return false;
  object->Close();
  return true;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  std::lock_guard<std::mutex> lock(g_mutex);
  uintptr_t value = g_next;
  g_next += 4;
  if (g_next >= UINTPTR_MAX - 8) g_next = 0x1000;
  try {
    Table().emplace(value, std::move(object));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, const HandleKind& kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end() || &it->second->kind() != &kind) return nullptr;
  return it->second;
}

std::shared_ptr<KernelObject> LookupAnyHandle(HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end()) return nullptr;
  return it->second;
}

bool CloseHandleOfKind(HANDLE handle, const HandleKind& kind) {
  return CloseRemoved(Remove(handle, [&kind](const HandleKind& found) { return &found == &kind; }));
}

bool CloseHandleOfAnyKind(HANDLE handle) {
  return CloseRemoved(Remove(
      handle, [](const HandleKind& found) { return found.close_call == CloseCall::kCloseHandle; }));
}

}  // namespace tovrel::platform

extern "C" {

BOOL CloseHandle(HANDLE handle) {
  if (tovrel::platform::CloseHandleOfAnyKind(handle)) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // extern "C"
