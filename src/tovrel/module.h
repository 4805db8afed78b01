// The module's lock count: objects and LockServer calls keep the module loaded.
#pragma once

#include "platform/platform.h"

void ModuleLock();
void ModuleUnlock();
LONG ModuleLockCount();
