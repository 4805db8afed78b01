// The thread's locale: a value each thread keeps for callers that save, set and restore it.
#include "platform/win32.h"

namespace {

thread_local LCID t_locale = LOCALE_USER_DEFAULT;

}  // namespace

extern "C" {

LCID GetThreadLocale() { return t_locale; }

BOOL SetThreadLocale(LCID locale) {
  if (locale == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_locale = locale;
  return TRUE;
}

}  // extern "C"
