// The module's exports: what a client finds with dlsym, as COM finds a server's entry points.
#pragma once

#include "platform/platform.h"

// The class factory of ServiceAccount for CLSID_ServiceAccount (E_POINTER for a null `object`,
// CLASS_E_CLASSNOTAVAILABLE for another class, the factory's QueryInterface error for `iid`).
// Every call first installs a fresh trace log from the registry settings.
extern "C" TOVREL_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_OK when no object or lock keeps the module loaded, else S_FALSE; closes the trace log.
extern "C" TOVREL_API HRESULT DllCanUnloadNow();
// Registration is not built yet: E_NOTIMPL.
extern "C" TOVREL_API HRESULT DllRegisterServer();
extern "C" TOVREL_API HRESULT DllUnregisterServer();
// DllRegisterServer with `install`, else DllUnregisterServer.
extern "C" TOVREL_API HRESULT DllInstall(BOOL install, const WCHAR* command_line);
