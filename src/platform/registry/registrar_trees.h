// The registrar's work on the registry, shared by the Linux platform's registrar and the
// Windows one (src/platform/windows/registrar.cc), which differ only in how they keep two
// registrations apart: read a script, write or remove its trees, read a script resource.
#pragma once

#include <string>
#include <vector>

#include "platform/registrar.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "registrar_script.h"

namespace tovrel::platform::registrar {

// S_OK for ERROR_SUCCESS, else HRESULT_FROM_WIN32(status).
HRESULT FromStatus(LONG status);

// Reads `script` into `trees` with the replacements made. DISP_E_EXCEPTION when it cannot be
// read, after a line on the debugger output that says where and why.
HRESULT ReadScript(WStringView script, const RegistrarReplacement* replacements, UINT count,
                   std::vector<ScriptTree>* trees);

// Registers (`do_register` TRUE) or unregisters `trees`, per user or machine-wide, as
// platform/registrar.h describes. HRESULT_FROM_WIN32 of the first registry call that fails;
// what was written before it stays.
HRESULT WriteTrees(const std::vector<ScriptTree>& trees, BOOL do_register, BOOL per_user);

// The text of `module`'s "REGISTRY" resource `id` in UTF-16: UTF-8 (a byte-order mark is
// skipped) or UTF-16LE after its byte-order mark. FindResourceW's error as an HRESULT when it
// is missing, HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) for text that is neither.
HRESULT ResourceText(HMODULE module, UINT id, WString* text);

}  // namespace tovrel::platform::registrar
