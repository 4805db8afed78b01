// Loaded type libraries: the ITypeLib and ITypeInfo objects over a parsed library.
#pragma once

#include <memory>
#include <string_view>

#include "com/type_library_text.h"

namespace tovrel::platform::com {

// A library object over `text` (the library's text form), with one reference for the caller.
// TYPE_E_INVDATAREAD when the text is not a valid library, E_OUTOFMEMORY.
HRESULT CreateTypeLibFromText(std::string_view text, ITypeLib** library);

}  // namespace tovrel::platform::com
