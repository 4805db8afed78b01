#pragma once

#include "platform/types.h"
#include "platform/win32.h"
