// Module handles and file names. A module's handle is its load address as dladdr reports it
// (dli_fbase), so the handle found from any address inside a module names that module.
#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "wide_path.h"
#include "win32/descriptors.h"
#include "win32/no_throw.h"

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer)) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

// The path of the file mapped at `address`, from the process's memory map: always absolute,
// unlike the name the loader was given.
std::string MappedFile(const void* address) {
  FILE* maps = tovrel::platform::OpenForReading("/proc/self/maps");
  if (maps == nullptr) return std::string();
  auto target = reinterpret_cast<uintptr_t>(address);
  std::string result;
  char line[PATH_MAX + 256];
  while (fgets(line, sizeof(line), maps) != nullptr) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    int path_offset = 0;
    if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_offset) < 2) continue;
    if (target < start || target >= end || path_offset <= 0) continue;
    std::string path(line + path_offset);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (!path.empty() && path[0] == '/') result = path;
    break;
  }
  fclose(maps);
  return result;
}

// The executable's handle: the module holding its program headers.
void* ExecutableBase() {
  Dl_info info;
  auto headers = reinterpret_cast<const void*>(getauxval(AT_PHDR));
  if (headers == nullptr || dladdr(headers, &info) == 0) return nullptr;
  return info.dli_fbase;
}

// The module containing `address`: its handle and its absolute path.
bool ModuleAt(const void* address, void** base, std::string* path) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    return false;
  }
  *base = info.dli_fbase;
  if (path != nullptr) {
    if (info.dli_fname != nullptr && info.dli_fname[0] == '/') {
      *path = info.dli_fname;
    } else {
      // The executable (which the loader names by argv[0]) or a library loaded by a relative
      // name: ask the memory map.
      *path = MappedFile(info.dli_fbase);
      if (path->empty() && info.dli_fbase == ExecutableBase()) *path = ExecutablePath();
    }
  }
  return true;
}

// The system libraries whose functions this layer provides, by the names callers look them up
// with: each answers the layer's own library.
constexpr const char16_t* kProvidedLibraries[] = {u"OLEAUT32.DLL", u"OLEAUT32", u"WINHTTP.DLL",
                                                  u"WINHTTP"};

// The handle of this layer's own library.
void* PlatformLibraryBase() {
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&PlatformLibraryBase), &info) == 0) return nullptr;
  return info.dli_fbase;
}

}  // namespace

extern "C" {

DWORD GetModuleFileNameW(HMODULE module, WCHAR* file_name, DWORD size) {
  return tovrel::platform::NoThrow<DWORD>(0, [&]() -> DWORD {
    std::string path;
    if (module == nullptr || module == ExecutableBase()) {
      path = ExecutablePath();
    } else {
      void* base = nullptr;
      if (!ModuleAt(module, &base, &path) || base != module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
      }
    }
    if (path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    std::u16string wide = tovrel::platform::NativeToWidePath(path);
    if (file_name == nullptr || size == 0) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    if (wide.size() + 1 > size) {
      // The platform's rule: as much as fits, terminated, and the full size as the result.
      memcpy(file_name, wide.data(), (size - 1) * sizeof(WCHAR));
      file_name[size - 1] = 0;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return size;
    }
    memcpy(file_name, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
  });
}

BOOL GetModuleHandleExW(DWORD flags, const WCHAR* name, HMODULE* module) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    if (module == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *module = nullptr;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0 &&
        (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    bool keep = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0;
    void* base = nullptr;
    std::string path;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
      if (!ModuleAt(reinterpret_cast<const void*>(name), &base, &path)) {
        return Fail(ERROR_MOD_NOT_FOUND);
      }
    } else if (name == nullptr) {
      base = ExecutableBase();
      keep = false;  // the executable is never unloaded
      if (base == nullptr) return Fail(ERROR_MOD_NOT_FOUND);
    } else {
      std::string native = tovrel::platform::WideToNativePath(
          std::u16string_view(name, tovrel::platform::WideLength(name)));
      void* library = dlopen(native.c_str(), RTLD_LAZY | RTLD_NOLOAD);
      if (library == nullptr) return Fail(ERROR_MOD_NOT_FOUND);
      struct link_map* map = nullptr;
      bool found = dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
                   ModuleAt(map->l_ld, &base, nullptr);
      if (!found || !keep) dlclose(library);
      if (!found) return Fail(ERROR_MOD_NOT_FOUND);
      keep = false;  // the reference taken by dlopen above is the one kept
    }
    if (keep && !path.empty()) {
      // The caller holds a reference now: the module stays loaded for the rest of the process.
      if (dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD) == nullptr && base != ExecutableBase()) {
        return Fail(ERROR_MOD_NOT_FOUND);
      }
    }
    *module = static_cast<HMODULE>(base);
    return TRUE;
  });
}

HMODULE GetModuleHandleW(const WCHAR* name) {
  return tovrel::platform::NoThrow<HMODULE>(nullptr, [&]() -> HMODULE {
    if (name != nullptr) {
      std::u16string_view wanted(name, tovrel::platform::WideLength(name));
      for (const char16_t* provided : kProvidedLibraries) {
        if (tovrel::platform::EqualNoCase(wanted, provided)) {
          void* base = PlatformLibraryBase();
          if (base == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
          return static_cast<HMODULE>(base);
        }
      }
    }
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, name, &module)) {
      return nullptr;
    }
    return module;
  });
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  return tovrel::platform::NoThrow<FARPROC>(nullptr, [&]() -> FARPROC {
    if (name == nullptr || (reinterpret_cast<uintptr_t>(name) >> 16) == 0) {
      // Ordinals have no meaning for a shared object.
      Fail(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    void* library = nullptr;
    void* base = module;
    if (module == nullptr || module == ExecutableBase()) {
      library = dlopen(nullptr, RTLD_LAZY);
      base = ExecutableBase();
    } else {
      void* found_base = nullptr;
      std::string path;
      if (!ModuleAt(module, &found_base, &path) || found_base != module || path.empty()) {
        Fail(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      library = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    }
    if (library == nullptr) {
      Fail(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    void* symbol = dlsym(library, name);
    dlclose(library);
    // dlsym also searches the libraries the module depends on; only the module's own definition
    // is its export.
    Dl_info info;
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fbase != base) {
      Fail(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
  });
}

}  // extern "C"
