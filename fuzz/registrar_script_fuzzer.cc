// Feeds arbitrary text to the registrar as a registration script (the bytes taken as UTF-16LE
// units), registers it into a private pair of hives and unregisters it again. A script must be
// refused or run, never crash the reader; and whatever a script registers, its unregistration
// must succeed on what the registration left.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/tovrel-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  setenv("TOVREL_MACHINE_HIVE", (std::string(folder) + "/machine.reg").c_str(), 1);
  setenv("TOVREL_USER_HIVE", (std::string(folder) + "/user.reg").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string script;
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    script.push_back(unit);
  }
  static const RegistrarReplacement kReplacements[] = {{u"MODULE", u"/opt/o'brien/tovrel.so"},
                                                       {u"APPID", u"{0}"}};
  BOOL per_user = size % 2 == 1 ? TRUE : FALSE;
  HRESULT registered = RegistrarRunScript(script.c_str(), TRUE, per_user, kReplacements, 2);
  if (registered == S_OK &&
      RegistrarRunScript(script.c_str(), FALSE, per_user, kReplacements, 2) != S_OK) {
    abort();
  }
  (void)RegDeleteTreeW(HKEY_LOCAL_MACHINE, nullptr);
  (void)RegDeleteTreeW(HKEY_CURRENT_USER, nullptr);
  return 0;
}
