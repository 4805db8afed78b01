// Feeds arbitrary bytes to the registry as a hive file and walks every key and value it
// yields. A hive is text an administrator edits by hand, so the parser must take anything.
// When the file was read whole, it is rewritten twice: what this module writes must read back
// whole too, or the second write would be refused.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

std::string g_hive;

void Walk(HKEY key, int depth) {
  if (depth > 16) return;
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD name_length = 256;
    BYTE data[512];
    DWORD data_size = sizeof(data);
    DWORD type = 0;
    if (RegEnumValueW(key, index, name, &name_length, nullptr, &type, data, &data_size) !=
        ERROR_SUCCESS) {
      break;
    }
    DWORD size = sizeof(data);
    (void)RegQueryValueExW(key, name, nullptr, &type, data, &size);
  }
  for (DWORD index = 0;; ++index) {
    WCHAR name[256];
    DWORD name_length = 256;
    if (RegEnumKeyExW(key, index, name, &name_length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) == ERROR_SUCCESS) {
      Walk(child, depth + 1);
      RegCloseKey(child);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/tovrel-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  g_hive = std::string(folder) + "/machine.reg";
  setenv("TOVREL_MACHINE_HIVE", g_hive.c_str(), 1);
  setenv("TOVREL_USER_HIVE", (std::string(folder) + "/user.reg").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = fopen(g_hive.c_str(), "wb");
  if (file == nullptr) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_READ, &root) == ERROR_SUCCESS) {
    Walk(root, 0);
    RegCloseKey(root);
  }
  for (DWORD round = 1; round <= 2; ++round) {
    LONG status = RegSetValueExW(HKEY_LOCAL_MACHINE, u"Fuzz round", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&round), sizeof(round));
    if (status == ERROR_SUCCESS) continue;
    if (round == 2) abort();  // the first rewrite left a file that does not read back whole
    break;
  }
  return 0;
}
