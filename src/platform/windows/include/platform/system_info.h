// On Windows the SDK declares what platform/system_info.h declares on Linux: see platform.h.
#pragma once

#include "platform/platform.h"
