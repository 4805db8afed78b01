// On Windows the SDK declares what platform/winhttp.h declares on Linux: see platform.h.
#pragma once

#include "platform/platform.h"
