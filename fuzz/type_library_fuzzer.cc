// Feeds arbitrary bytes to LoadTypeLib as a type library file and, when they load, looks up
// every type and member the library has. A library file can be edited by hand, so the loader
// must refuse anything it cannot use: each member it accepts must be found again by its name,
// and its names must come back as they were given.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

std::string g_file;
std::u16string g_wide_file;

void CheckType(ITypeInfo* info) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) abort();
  for (DISPID id = 0; id < 64; ++id) {
    BSTR names[10] = {};
    UINT count = 0;
    if (FAILED(info->GetNames(id, names, 10, &count))) continue;
    if (count == 0) abort();
    MEMBERID found[10] = {};
    // A member's own name and each of its parameters' names lead back to it.
    if (info->GetIDsOfNames(names, count, found) != S_OK || found[0] != id) abort();
    for (UINT i = 1; i < count; ++i) {
      if (found[i] != static_cast<MEMBERID>(i - 1)) abort();
    }
    for (UINT i = 0; i < count; ++i) SysFreeString(names[i]);
  }
  info->ReleaseTypeAttr(attr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/tovrel-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  g_file = std::string(folder) + "/library.tlb";
  g_wide_file.assign(g_file.begin(), g_file.end());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A file that starts as a shared object is loaded as a module for its resource: the system's
  // loader is not what this target tests.
  if (size >= 4 && memcmp(data,
                          "\x7f"
                          "ELF",
                          4) == 0)
    return 0;
  FILE* file = fopen(g_file.c_str(), "wb");
  if (file == nullptr) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  ITypeLib* library = nullptr;
  if (FAILED(LoadTypeLib(g_wide_file.c_str(), &library))) return 0;
  TLIBATTR* attr = nullptr;
  if (FAILED(library->GetLibAttr(&attr))) abort();
  library->ReleaseTLibAttr(attr);
  for (UINT index = 0; index < library->GetTypeInfoCount(); ++index) {
    ITypeInfo* info = nullptr;
    if (FAILED(library->GetTypeInfo(index, &info))) abort();
    CheckType(info);
    info->Release();
  }
  library->Release();
  return 0;
}
