// The module's lock count: live objects and LockServer calls keep the module loaded, and
// DllCanUnloadNow answers from it.
#pragma once

#include "platform/platform.h"

void ModuleLock();
void ModuleUnlock();
LONG ModuleLockCount();
