// The system's version, processor and user language, and version resources, from the kernel
// (uname, /proc/cpuinfo), the locale variables and ICU's table of language identifiers.
#include "platform/system_info.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unicode/uloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/descriptors.h"
#include "win32/file_errors.h"
#include "win32/no_throw.h"
#include "win32/wide_path.h"

namespace {

// Sets the thread's last error and gives FALSE, so a failing call can end in one return.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// What GetFileVersionInfoW hands out: a mark that VerQueryValueW checks, and the root block.
struct VersionBlock {
  // Set to kVersionBlockMark by GetFileVersionInfoW; VerQueryValueW refuses any block that lacks
  // it.
  DWORD mark;
  VS_FIXEDFILEINFO fixed;
};
constexpr DWORD kVersionBlockMark = 0x52565654;  // "TVVR"
// More than any program's section names take; bounds what a damaged file makes us read.
constexpr uint64_t kMaxSectionNamesBytes = 1 << 20;

// Reads `size` bytes at `offset` of `fd` whole.
bool ReadAt(int fd, void* data, size_t size, uint64_t offset) {
  auto* bytes = static_cast<char*>(data);
  // pread may return fewer bytes than asked, so reading goes on from where the last read ended; a
  // signal retries, while an error or end of file (a count of 0) fails the whole read.
  while (size > 0) {
    ssize_t count = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<size_t>(count);
    offset += static_cast<uint64_t>(count);
  }
  return true;
}

// The version resource of the ELF file at `path`, from its TOVREL_VERSION_SECTION.
// ERROR_SUCCESS; ERROR_RESOURCE_TYPE_NOT_FOUND for a file without one (or not a 64-bit ELF
// file); the file's own error when it cannot be opened.
DWORD ReadVersionResource(const std::string& path, VS_FIXEDFILEINFO* fixed) {
  int fd = tovrel::platform::AboveStandardStreams(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd < 0) return tovrel::platform::Win32ErrorForPath(errno, path);
  DWORD result = ERROR_RESOURCE_TYPE_NOT_FOUND;
  Elf64_Ehdr header;
  // The header must be a 64-bit ELF header whose section headers are the size of Elf64_Shdr and
  // whose name-table index lies inside the table; anything else leaves
  // ERROR_RESOURCE_TYPE_NOT_FOUND.
  if (ReadAt(fd, &header, sizeof(header), 0) && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr) &&
      header.e_shnum > 0 && header.e_shstrndx < header.e_shnum) {
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) {
      const Elf64_Shdr& names = sections[header.e_shstrndx];
      // A name table above the bound becomes an empty string, which the next line treats as a file
      // without the version section.
      std::string table(names.sh_size <= kMaxSectionNamesBytes ? names.sh_size : 0, '\0');
      if (!table.empty() && ReadAt(fd, table.data(), table.size(), names.sh_offset)) {
        for (const Elf64_Shdr& section : sections) {
          // sh_name is checked against the table size before strcmp reads there; the string's own
          // terminator after its last byte stops strcmp at the table's end.
          if (section.sh_name >= table.size() ||
              strcmp(table.c_str() + section.sh_name, TOVREL_VERSION_SECTION) != 0 ||
              section.sh_type != SHT_PROGBITS || section.sh_size != sizeof(VS_FIXEDFILEINFO)) {
            continue;
          }
          // Only the first section with the right name, type and size is read; a wrong signature
          // leaves the type-not-found result, and the search ends either way.
          if (ReadAt(fd, fixed, sizeof(*fixed), section.sh_offset) &&
              fixed->dwSignature == VS_FFI_SIGNATURE) {
            result = ERROR_SUCCESS;
          }
          break;
        }
      }
    }
  }
  // Reached on every path after a successful open.
  close(fd);
  return result;
}

// The leading number of `text` at `*position`, moving past it and one "." after it.
DWORD NextNumber(const char* text, size_t* position) {
  DWORD value = 0;
  size_t i = *position;
  // For a release such as "5.15.3-x", three calls give 5, 15 and 3; where no digit stands, the
  // value is 0 and the position moves only past a '.'.
  while (text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + static_cast<DWORD>(text[i] - '0');
    ++i;
  }
  if (text[i] == '.') ++i;
  *position = i;
  return value;
}

// "cpu family", "model" and "stepping" of the first processor in /proc/cpuinfo: the values
// with the extended family and model already folded in, as the platform reports them.
void ReadCpuIdentity(WORD* family, WORD* model, WORD* stepping) {
  *family = *model = *stepping = 0;
  FILE* info = tovrel::platform::OpenForReading("/proc/cpuinfo");
  if (info == nullptr) return;
  char line[512];
  bool have_family = false, have_model = false, have_stepping = false;
  // The loop ends once all three keys are found, so the values come from the first processor's
  // block.
  while (fgets(line, sizeof(line), info) != nullptr &&
         !(have_family && have_model && have_stepping)) {
    const char* colon = strchr(line, ':');
    if (colon == nullptr) continue;
    std::string key(line, static_cast<size_t>(colon - line));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // strtoul skips the spaces after the colon; a value that is not a number gives 0.
    auto value = static_cast<WORD>(strtoul(colon + 1, nullptr, 10));
    // Keys are compared whole, so a "model name" line does not set the model.
    if (key == "cpu family" && !have_family) {
      *family = value;
      have_family = true;
    } else if (key == "model" && !have_model) {
      *model = value;
      have_model = true;
    } else if (key == "stepping" && !have_stepping) {
      *stepping = value;
      have_stepping = true;
    }
  }
  fclose(info);
}

// The POSIX locale name of the user's messages, without codeset, as an ICU locale name.
std::string UserLocaleName() {
  const char* value = nullptr;
  // The first variable that is set and not empty wins, LC_ALL before LC_MESSAGES before LANG.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    value = getenv(variable);
    if (value != nullptr && value[0] != 0) break;
    value = nullptr;
  }
  if (value == nullptr) return "C";
  std::string name(value);
  std::string modifier;
  // A name such as "sr_RS.UTF-8@latin" is split into "sr_RS", the codeset "UTF-8" and the modifier
  // "latin".
  size_t at = name.find('@');
  if (at != std::string::npos) {
    modifier = name.substr(at + 1);
    name.erase(at);
  }
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  if (name.empty() || name == "C" || name == "POSIX") return "C";
  // The two script modifiers of glibc's locale names; the others carry no language.
  if (modifier == "latin" || modifier == "cyrillic") {
    // "sr_RS" with "latin" becomes "sr_Latn_RS"; a name without a territory, such as "sr", becomes
    // "sr_Latn".
    std::string script = modifier == "latin" ? "Latn" : "Cyrl";
    size_t underscore = name.find('_');
    name = underscore == std::string::npos
               ? name + "_" + script
               : name.substr(0, underscore) + "_" + script + name.substr(underscore);
  }
  return name;
}

}  // namespace

extern "C" {

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The caller's size chooses between the plain and extended structure; it is read before memset
  // clears it and written back after.
  DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  struct utsname names;
  if (uname(&names) != 0) return Fail(ERROR_GEN_FAILURE);
  memset(info, 0, size);
  info->dwOSVersionInfoSize = size;
  size_t position = 0;
  // For a release of "5.15.3-x", major is 5, minor 15 and build 3.
  info->dwMajorVersion = NextNumber(names.release, &position);
  info->dwMinorVersion = NextNumber(names.release, &position);
  info->dwBuildNumber = NextNumber(names.release, &position);
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  if (size == sizeof(OSVERSIONINFOEXW)) {
    reinterpret_cast<OSVERSIONINFOEXW*>(info)->wProductType = VER_NT_WORKSTATION;
  }
  return TRUE;
}

void GetNativeSystemInfo(SYSTEM_INFO* info) {
  tovrel::platform::NoThrow([&] {
    if (info == nullptr) return;
    *info = SYSTEM_INFO{};
    struct utsname names;
    // A failed uname leaves the machine empty, which falls to PROCESSOR_ARCHITECTURE_UNKNOWN
    // below.
    std::string machine = uname(&names) == 0 ? names.machine : "";
    long page_size = sysconf(_SC_PAGESIZE);
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    info->dwPageSize = page_size > 0 ? static_cast<DWORD>(page_size) : 4096;
    info->dwAllocationGranularity = 65536;
    info->lpMinimumApplicationAddress = reinterpret_cast<void*>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<void*>(0x7FFFFFFEFFFFull);
    info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
    // 4 processors give a mask of 0xF; 64 or more set every bit.
    info->dwActiveProcessorMask = info->dwNumberOfProcessors >= 64
                                      ? ~DWORD_PTR{0}
                                      : (DWORD_PTR{1} << info->dwNumberOfProcessors) - 1;
    bool x86 = false;
    if (machine == "x86_64") {
      info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
      info->dwProcessorType = PROCESSOR_AMD_X8664;
      x86 = true;
    } else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
      info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
      info->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
      x86 = true;
    } else if (machine == "aarch64") {
      info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
    } else {
      info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
    }
    if (x86) {
      WORD family = 0, model = 0, stepping = 0;
      ReadCpuIdentity(&family, &model, &stepping);
      info->wProcessorLevel = family;
      // Model in the high byte, stepping in the low: model 158 and stepping 10 give 0x9E0A.
      info->wProcessorRevision = static_cast<WORD>((model & 0xFF) << 8 | (stepping & 0xFF));
    }
  });
}

LANGID GetUserDefaultLangID() {
  return tovrel::platform::NoThrow<LANGID>(0, [&]() -> LANGID {
    std::string name = UserLocaleName();
    if (name == "C") return LANG_INVARIANT_ID;
    // uloc_getLCID gives 0 for a name it has no identifier for; otherwise the low 16 bits of the
    // LCID are its language identifier.
    uint32_t lcid = uloc_getLCID(name.c_str());
    return lcid == 0 ? LANG_CUSTOM_DEFAULT : static_cast<LANGID>(lcid & 0xFFFF);
  });
}

DWORD GetFileVersionInfoSizeW(const WCHAR* file_name, DWORD* handle) {
  return tovrel::platform::NoThrow<DWORD>(0, [&]() -> DWORD {
    using namespace tovrel::platform;
    if (handle != nullptr) *handle = 0;
    if (file_name == nullptr || file_name[0] == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    VS_FIXEDFILEINFO fixed;
    // The resource is read whole here only to learn that it exists; on success the size given is
    // always that of VersionBlock.
    DWORD error = ReadVersionResource(
        WideToNativePath(std::u16string_view(file_name, WideLength(file_name))), &fixed);
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return 0;
    }
    return sizeof(VersionBlock);
  });
}

BOOL GetFileVersionInfoW(const WCHAR* file_name, DWORD handle, DWORD size, void* data) {
  return tovrel::platform::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
    using namespace tovrel::platform;
    (void)handle;
    if (file_name == nullptr || file_name[0] == 0 || data == nullptr || size == 0) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    VersionBlock block{kVersionBlockMark, {}};
    // The handle is not used, so the file is read again here.
    DWORD error = ReadVersionResource(
        WideToNativePath(std::u16string_view(file_name, WideLength(file_name))), &block.fixed);
    if (error != ERROR_SUCCESS) return Fail(error);
    // The size is checked after reading, so a file without a version resource reports that error
    // before a small buffer does.
    if (size < sizeof(block)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(data, &block, sizeof(block));
    return TRUE;
  });
}

BOOL VerQueryValueW(const void* block, const WCHAR* sub_block, void** buffer, UINT* length) {
  if (buffer != nullptr) *buffer = nullptr;
  if (length != nullptr) *length = 0;
  if (block == nullptr || sub_block == nullptr || buffer == nullptr || length == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const auto* version = static_cast<const VersionBlock*>(block);
  // Only the root query, a single backslash, is answered.
  if (version->mark != kVersionBlockMark || sub_block[0] != u'\\' || sub_block[1] != 0) {
    return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
  *buffer = const_cast<VS_FIXEDFILEINFO*>(&version->fixed);
  *length = sizeof(version->fixed);
  return TRUE;
}

}  // extern "C"
