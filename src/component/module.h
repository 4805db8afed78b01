// The module's exports: what a client finds with dlsym, as COM finds a server's entry points.
#pragma once

#include "platform/platform.h"

// The class factory of ServiceAccount for CLSID_ServiceAccount (E_POINTER for a null `object`,
// CLASS_E_CLASSNOTAVAILABLE for another class, the factory's QueryInterface error for `iid`).
// Every call first installs a fresh trace log from the registry settings.
extern "C" TOVREL_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_OK when no object or lock keeps the module loaded, else S_FALSE; closes the trace log.
extern "C" TOVREL_API HRESULT DllCanUnloadNow();
// Registers the module: its own registrar script (resource 101, with %APPID%), the class's
// (resource 106, with %MODULE% = this file's full path) and the type library embedded as
// resource "TYPELIB" 1 (or else in the file of the same path with the extension ".tlb").
// Machine-wide, or for the current user once DllInstall was given "user". Runs under the system
// default locale and gives the thread's locale back. S_OK, or the first failing HRESULT: the
// registrar's, the registry's as HRESULT_FROM_WIN32, or the type library's loader or
// registration error; what was written before a failure stays.
extern "C" TOVREL_API HRESULT DllRegisterServer();
// Removes the class's keys, then the type library's registration, then (when both succeeded)
// what the module's script wrote. S_OK or the first failing HRESULT; removing what is not
// there is no failure of the scripts, while the type library's unregistration then fails with
// TYPE_E_REGISTRYACCESS.
extern "C" TOVREL_API HRESULT DllUnregisterServer();
// `command_line` "user" (the whole text, in any case) makes registration per user for the rest
// of the process; anything else leaves that as it is. With `install`, DllRegisterServer, and on
// its failure DllUnregisterServer to take back what it wrote (the registration's failure is the
// answer); without, DllUnregisterServer.
extern "C" TOVREL_API HRESULT DllInstall(BOOL install, const WCHAR* command_line);
