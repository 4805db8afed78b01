// On Windows the SDK declares what platform/com.h declares on Linux: see platform.h.
#pragma once

#include "platform/platform.h"
