// The guard of the platform's exported calls. They are C functions, called by C and C++ code
// that expects a failure value and a last error, never an exception; what the C++ library
// throws inside them is an allocation that failed (std::bad_alloc, or std::length_error for a
// size beyond any allocation) or a resource the system refused (std::system_error when a
// thread cannot start). Each such call runs its body through NoThrow, which answers the way
// the system's own calls answer a lack of memory: the call's failure value, with
// ERROR_NOT_ENOUGH_MEMORY as the thread's last error. Not exported from the platform library.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/win32.h"

namespace tovrel::platform {

// Returns body(), or `failure` with the last error ERROR_NOT_ENOUGH_MEMORY when it throws.
// Calls that return an error code (LSTATUS, HRESULT) pass that code as `failure`.
template <typename Result, typename Body>
Result NoThrow(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failure;
  }
}

// For a call without a result: it does nothing more, and says why in the last error.
template <typename Body>
void NoThrow(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
}

}  // namespace tovrel::platform
