// The module's version, as its version report and its configuration report print it.
#pragma once

#include "platform/platform.h"

inline constexpr const WCHAR* kModuleVersionText = u"1.3.0.0";
