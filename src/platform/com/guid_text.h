// GUIDs as text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", the form registry keys and type
// libraries use.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace tovrel::platform::com {

// The braced, upper-case text of `guid` (38 characters).
std::string FormatGuid(const GUID& guid);
std::u16string FormatGuidW(const GUID& guid);

// Reads a braced GUID text with hexadecimal digits of either case and nothing around it.
bool ParseGuid(std::string_view text, GUID* guid);
bool ParseGuidW(std::u16string_view text, GUID* guid);

}  // namespace tovrel::platform::com
