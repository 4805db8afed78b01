// On Windows the SDK declares what platform/shell.h declares on Linux: see platform.h.
#pragma once

#include "platform/platform.h"
