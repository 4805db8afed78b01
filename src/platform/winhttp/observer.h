// The observer of PlatformSetWinHttpObserver: what the layer did, for the command line.
#pragma once

#include "platform/winhttp_observer.h"

namespace winhttp_internal {

// Hands `report` to the observer, if one is set. Call with no lock of the layer held.
void ReportToObserver(const PlatformWinHttpReport& report);

}  // namespace winhttp_internal
