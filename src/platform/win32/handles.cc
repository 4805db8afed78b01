#include "handles.h"

#include <mutex>
#include <new>
#include <unordered_map>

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

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle, HandleKind kind) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end() || it->second->kind() != kind) return nullptr;
  return it->second;
}

bool RemoveHandle(HANDLE handle, HandleKind kind) {
  std::shared_ptr<KernelObject> doomed;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
  if (it == Table().end() || it->second->kind() != kind) return false;
  doomed = std::move(it->second);
  Table().erase(it);
  return true;
}

}  // namespace tovrel::platform
