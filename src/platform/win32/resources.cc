// Resources carried as ELF notes in a module's PT_NOTE segments (see platform/resources.h and
// cmake/TovrelResources.cmake for the layout). A resource's handle is the address of its
// descriptor inside the mapped note; every call that takes one checks it against the notes of
// the module, so a stale or foreign pointer is refused rather than read.
#include "platform/resources.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <string_view>

#include "wide_path.h"
#include "win32/no_throw.h"

namespace {

constexpr char kNoteOwner[] = "Tovrel";  // with its terminator: 7 bytes
constexpr uint32_t kNoteTypeResource = 1;
constexpr size_t kDescriptorHeader = 12;  // type id, type length, name id, name length, size

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

size_t Align(size_t value, size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

uint16_t Read16(const uint8_t* at) {
  uint16_t value;
  memcpy(&value, at, sizeof(value));
  return value;
}

uint32_t Read32(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, sizeof(value));
  return value;
}

// One resource as its descriptor describes it.
struct Entry {
  const uint8_t* descriptor = nullptr;
  uint16_t type_id = 0;
  std::u16string_view type_text;  // empty for a numbered type
  uint16_t name_id = 0;
  std::u16string_view name_text;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Reads a descriptor of `size` bytes; false when it does not hold what it says.
bool ParseDescriptor(const uint8_t* descriptor, size_t size, Entry* entry) {
  if (size < kDescriptorHeader) return false;
  entry->descriptor = descriptor;
  entry->type_id = Read16(descriptor);
  uint16_t type_length = Read16(descriptor + 2);
  entry->name_id = Read16(descriptor + 4);
  uint16_t name_length = Read16(descriptor + 6);
  entry->size = Read32(descriptor + 8);
  size_t texts = (static_cast<size_t>(type_length) + name_length) * sizeof(char16_t);
  size_t data_offset = Align(kDescriptorHeader + texts, 4);
  if (data_offset > size || size - data_offset < entry->size) return false;
  // The descriptor sits at a 4-byte boundary, so its UTF-16 texts are aligned for char16_t.
  const auto* text = reinterpret_cast<const char16_t*>(descriptor + kDescriptorHeader);
  entry->type_text = std::u16string_view(text, type_length);
  entry->name_text = std::u16string_view(text + type_length, name_length);
  entry->data = descriptor + data_offset;
  return true;
}

// Calls `visit` with each resource of the note segment at `start`, `size` bytes long, whose
// notes are aligned to `alignment`; stops when `visit` returns true.
template <typename Visit>
bool WalkNotes(const uint8_t* start, size_t size, size_t alignment, Visit& visit) {
  size_t offset = 0;
  while (size - offset >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    memcpy(&header, start + offset, sizeof(header));
    size_t name_offset = offset + sizeof(header);
    size_t descriptor_offset = name_offset + Align(header.n_namesz, alignment);
    if (descriptor_offset > size || size - descriptor_offset < header.n_descsz) return false;
    if (header.n_type == kNoteTypeResource && header.n_namesz == sizeof(kNoteOwner) &&
        memcmp(start + name_offset, kNoteOwner, sizeof(kNoteOwner)) == 0) {
      Entry entry;
      if (ParseDescriptor(start + descriptor_offset, header.n_descsz, &entry) && visit(entry)) {
        return true;
      }
    }
    offset = descriptor_offset + Align(header.n_descsz, alignment);
  }
  return false;
}

// The module whose handle is `module` (null: the executable), and the resources in it.
template <typename Visit>
struct ModuleSearch {
  HMODULE module;
  Visit* visit;
  bool found_module = false;
  bool has_resources = false;
  bool stopped = false;
};

// The address at which a loaded object's file begins: its handle (dladdr's dli_fbase).
uintptr_t ObjectBase(const dl_phdr_info* info) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
      return info->dlpi_addr + segment.p_vaddr;
    }
  }
  return info->dlpi_addr;
}

template <typename Visit>
int SearchObject(dl_phdr_info* info, size_t, void* context) {
  auto* search = static_cast<ModuleSearch<Visit>*>(context);
  // The executable comes first in the loader's list.
  bool match = search->module == nullptr
                   ? true
                   : ObjectBase(info) == reinterpret_cast<uintptr_t>(search->module);
  if (!match) return 0;
  search->found_module = true;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && !search->stopped; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    size_t alignment = segment.p_align == 8 ? 8 : 4;
    const auto* start = reinterpret_cast<const uint8_t*>(info->dlpi_addr + segment.p_vaddr);
    auto note_visit = [&](const Entry& entry) {
      search->has_resources = true;
      return (*search->visit)(entry);
    };
    search->stopped = WalkNotes(start, segment.p_memsz, alignment, note_visit);
  }
  return 1;
}

// Runs `visit` over the module's resources. ERROR_SUCCESS when `visit` stopped the walk,
// otherwise why nothing was found: ERROR_MOD_NOT_FOUND or ERROR_RESOURCE_DATA_NOT_FOUND, or
// ERROR_NOT_FOUND when the module has resources but `visit` never stopped.
template <typename Visit>
DWORD VisitResources(HMODULE module, Visit visit) {
  ModuleSearch<Visit> search{module, &visit};
  dl_iterate_phdr(&SearchObject<Visit>, &search);
  if (!search.found_module) return ERROR_MOD_NOT_FOUND;
  if (search.stopped) return ERROR_SUCCESS;
  return search.has_resources ? ERROR_NOT_FOUND : ERROR_RESOURCE_DATA_NOT_FOUND;
}

// A type or name as the caller gave it: a number or a text ("#123" being the number 123).
struct Identifier {
  bool is_number = false;
  uint16_t number = 0;
  std::u16string_view text;
};

Identifier ReadIdentifier(const WCHAR* given) {
  Identifier id;
  if (IS_INTRESOURCE(given)) {
    id.is_number = true;
    id.number = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(given));
    return id;
  }
  id.text = std::u16string_view(given, tovrel::platform::WideLength(given));
  if (id.text.size() >= 2 && id.text.size() <= 6 && id.text[0] == u'#') {
    uint32_t number = 0;
    for (char16_t c : id.text.substr(1)) {
      if (c < u'0' || c > u'9') return id;
      number = number * 10 + (c - u'0');
    }
    if (number <= 0xFFFF) {
      id.is_number = true;
      id.number = static_cast<uint16_t>(number);
    }
  }
  return id;
}

bool Matches(const Identifier& id, uint16_t number, std::u16string_view text) {
  if (id.is_number) return text.empty() && number == id.number;
  return !text.empty() && tovrel::platform::EqualNoCase(text, id.text);
}

// The entry whose descriptor is `resource` in `module`.
DWORD FindEntry(HMODULE module, HRSRC resource, Entry* found) {
  if (resource == nullptr) return ERROR_INVALID_HANDLE;
  auto target = reinterpret_cast<const uint8_t*>(resource);
  DWORD result = VisitResources(module, [&](const Entry& entry) {
    if (entry.descriptor != target) return false;
    *found = entry;
    return true;
  });
  return result == ERROR_MOD_NOT_FOUND || result == ERROR_SUCCESS ? result : ERROR_INVALID_HANDLE;
}

}  // namespace

extern "C" {

HRSRC FindResourceW(HMODULE module, const WCHAR* name, const WCHAR* type) {
  return tovrel::platform::NoThrow<HRSRC>(nullptr, [&]() -> HRSRC {
    if (name == nullptr || type == nullptr) {
      Fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    Identifier wanted_type = ReadIdentifier(type);
    Identifier wanted_name = ReadIdentifier(name);
    bool type_seen = false;
    const uint8_t* found = nullptr;
    DWORD result = VisitResources(module, [&](const Entry& entry) {
      if (!Matches(wanted_type, entry.type_id, entry.type_text)) return false;
      type_seen = true;
      if (!Matches(wanted_name, entry.name_id, entry.name_text)) return false;
      found = entry.descriptor;
      return true;
    });
    if (result == ERROR_SUCCESS) return reinterpret_cast<HRSRC>(const_cast<uint8_t*>(found));
    if (result == ERROR_NOT_FOUND) {
      result = type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    }
    Fail(result);
    return nullptr;
  });
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  Entry entry;
  DWORD result = FindEntry(module, resource, &entry);
  if (result != ERROR_SUCCESS) {
    Fail(result);
    return nullptr;
  }
  return const_cast<uint8_t*>(entry.data);
}

void* LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  Entry entry;
  DWORD result = FindEntry(module, resource, &entry);
  if (result != ERROR_SUCCESS) {
    Fail(result);
    return 0;
  }
  return entry.size;
}

int LoadStringW(HINSTANCE instance, UINT id, WCHAR* buffer, int size) {
  return tovrel::platform::NoThrow<int>(0, [&]() -> int {
    if (buffer == nullptr || size < 0) {
      Fail(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (size > 0) buffer[0] = 0;
    if (id > 0xFFFF) {
      Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
      return 0;
    }
    HRSRC block =
        FindResourceW(instance, MAKEINTRESOURCEW(static_cast<WORD>(id / 16 + 1)), RT_STRING);
    if (block == nullptr) return 0;
    Entry entry;
    if (FindEntry(instance, block, &entry) != ERROR_SUCCESS) return 0;
    // Walk to the string's place in its block of 16: a length, then that many units.
    size_t offset = 0;
    uint16_t length = 0;
    for (UINT index = 0;; ++index) {
      if (entry.size - offset < sizeof(uint16_t)) {
        Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
      }
      length = Read16(entry.data + offset);
      offset += sizeof(uint16_t);
      if (entry.size - offset < length * sizeof(char16_t)) {
        Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
      }
      if (index == id % 16) break;
      offset += length * sizeof(char16_t);
    }
    const auto* text = reinterpret_cast<const WCHAR*>(entry.data + offset);
    if (length == 0) {
      Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
      return 0;
    }
    if (size == 0) {
      memcpy(buffer, &text, sizeof(text));
      SetLastError(ERROR_SUCCESS);
      return length;
    }
    int copied = length < size ? length : size - 1;
    memcpy(buffer, text, static_cast<size_t>(copied) * sizeof(WCHAR));
    buffer[copied] = 0;
    SetLastError(ERROR_SUCCESS);
    return copied;
  });
}

}  // extern "C"
