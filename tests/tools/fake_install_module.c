/* A stand-in for tovrel.so with only DllInstall: it writes how it was called, and from which
 * file it was loaded, to the file named by FAKE_INSTALL_RECORD, and answers the HRESULT given
 * in hexadecimal by FAKE_INSTALL_RESULT (S_OK without it). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((visibility("default"))) int32_t DllInstall(int32_t install,
                                                          const uint16_t* command_line) {
  const char* record = getenv("FAKE_INSTALL_RECORD");
  const char* result = getenv("FAKE_INSTALL_RESULT");
  FILE* out = record != NULL ? fopen(record, "w") : NULL;
  if (out != NULL) {
    Dl_info info = {0};
    dladdr((void*)&DllInstall, &info);
    fprintf(out, "install=%d command_line=", (int)install);
    if (command_line == NULL) {
      fputs("(none)", out);
    } else {
      /* The tests pass ASCII only. */
      for (const uint16_t* c = command_line; *c != 0; ++c) fputc((char)*c, out);
    }
    fprintf(out, " module=%s\n", info.dli_fname != NULL ? info.dli_fname : "?");
    fclose(out);
  }
  return result != NULL ? (int32_t)strtoul(result, NULL, 16) : 0;
}
