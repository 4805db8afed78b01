// Errors: none; the count cannot fail.
#include "component/module_lock.h"

#include <atomic>

namespace {

std::atomic<LONG> g_module_locks{0};

}  // namespace

void ModuleLock() { g_module_locks.fetch_add(1); }
void ModuleUnlock() { g_module_locks.fetch_sub(1); }
LONG ModuleLockCount() { return g_module_locks.load(); }
