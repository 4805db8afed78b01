// On Windows the SDK declares what platform/win32.h declares on Linux: see platform.h.
#pragma once

#include "platform/platform.h"
