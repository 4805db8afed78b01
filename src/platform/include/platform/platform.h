// The one header through which the component reaches the platform layer.
#pragma once

#include "platform/clock.h"
#include "platform/com.h"
#include "platform/crypt.h"
#include "platform/files.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "platform/registrar.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/shell.h"
#include "platform/system_info.h"
#include "platform/types.h"
#include "platform/win32.h"
#include "platform/winhttp.h"
