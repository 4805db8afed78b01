// The module's entry point. The C run time calls it after constructing the module's static
// objects and before destroying them; nothing more is needed at load or unload: the trace log
// and the configuration report start with the first class request, and DllCanUnloadNow closes
// the log before COM unloads the module.
#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, void* /*reserved*/) {
  return TRUE;
}
