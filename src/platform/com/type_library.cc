// ITypeLib and ITypeInfo over a parsed library, LoadTypeLib, and late binding (DispInvoke,
// DispGetIDsOfNames): calls by DISPID through an interface's table, as script hosts make them.
#include "com/type_library.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/resources.h"
#include "win32/descriptors.h"
#include "win32/no_throw.h"

namespace tovrel::platform::com {

namespace {

// Slots of IUnknown and IDispatch before an interface's own methods.
constexpr size_t kFirstMethodSlot = 7;
// A library's text is a few kilobytes; anything far larger is not one.
constexpr long kMaxTextSize = 1 << 20;

// Widens each byte to one UTF-16 unit, so ASCII names come through unchanged; returns null when
// SysAllocStringLen fails, which callers report as E_OUTOFMEMORY.
BSTR ToBstr(const std::string& text) {
  std::u16string wide(text.begin(), text.end());
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// Case-insensitive for ASCII letters only: both sides fold A to Z to lower case by adding 32, so
// "GetName" matches u"getname", while any other character must be equal as a code unit. Lengths
// are compared first, so a prefix never matches.
bool SameName(const std::string& name, const OLECHAR* wide) {
  size_t length = lstrlenW(wide);
  if (length != name.size()) return false;
  for (size_t i = 0; i < length; ++i) {
    char16_t a = wide[i];
    char16_t b = static_cast<unsigned char>(name[i]);
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// Fills the documentation outputs that may be asked for: the name, and no help texts.
HRESULT Document(const std::string& name, BSTR* out_name, BSTR* doc_string, DWORD* help_context,
                 BSTR* help_file) {
  // The help outputs are set before the name is allocated, so even an out-of-memory return leaves
  // every requested output defined.
  if (doc_string != nullptr) *doc_string = nullptr;
  if (help_context != nullptr) *help_context = 0;
  if (help_file != nullptr) *help_file = nullptr;
  if (out_name != nullptr) {
    *out_name = ToBstr(name);
    if (*out_name == nullptr) return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Calls `slot` of `instance`'s table with `count` pointer arguments. Every parameter of a
// library's method is a pointer (a BSTR, or the BSTR* of the result), so the method's own
// signature is this one with as many pointers.
HRESULT CallSlot(void* instance, size_t slot, void* const* a, size_t count) {
  // The first word of a COM object points at its table of functions, and the entry at `slot` is
  // the method called.
  void* function = (*static_cast<void***>(instance))[slot];
  using P = void*;
  // Each case casts to a signature with exactly `count` pointers after the instance; more than
  // eight are refused rather than called with the wrong arity.
  switch (count) {
    case 0:
      return reinterpret_cast<HRESULT (*)(P)>(function)(instance);
    case 1:
      return reinterpret_cast<HRESULT (*)(P, P)>(function)(instance, a[0]);
    case 2:
      return reinterpret_cast<HRESULT (*)(P, P, P)>(function)(instance, a[0], a[1]);
    case 3:
      return reinterpret_cast<HRESULT (*)(P, P, P, P)>(function)(instance, a[0], a[1], a[2]);
    case 4:
      return reinterpret_cast<HRESULT (*)(P, P, P, P, P)>(function)(instance, a[0], a[1], a[2],
                                                                    a[3]);
    case 5:
      return reinterpret_cast<HRESULT (*)(P, P, P, P, P, P)>(function)(instance, a[0], a[1], a[2],
                                                                       a[3], a[4]);
    case 6:
      return reinterpret_cast<HRESULT (*)(P, P, P, P, P, P, P)>(function)(instance, a[0], a[1],
                                                                          a[2], a[3], a[4], a[5]);
    case 7:
      return reinterpret_cast<HRESULT (*)(P, P, P, P, P, P, P, P)>(function)(
          instance, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    case 8:
      return reinterpret_cast<HRESULT (*)(P, P, P, P, P, P, P, P, P)>(function)(
          instance, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    default:
      return DISP_E_BADPARAMCOUNT;
  }
}

// The BSTR that argument `variant` carries: VT_BSTR, VT_BSTR | VT_BYREF, or a VT_VARIANT
// reference to one of those (script engines pass their variables so).
bool ArgumentText(const VARIANT& variant, BSTR* text) {
  // Follows one level of VARIANT reference only, and a null reference fails. The BSTR is borrowed
  // from the caller's variant, not copied, and may itself be null.
  const VARIANT* value = &variant;
  if (value->vt == (VT_VARIANT | VT_BYREF)) {
    if (value->pvarVal == nullptr) return false;
    value = value->pvarVal;
  }
  if (value->vt == VT_BSTR) {
    *text = value->bstrVal;
    return true;
  }
  if (value->vt == (VT_BSTR | VT_BYREF) && value->pbstrVal != nullptr) {
    *text = *value->pbstrVal;
    return true;
  }
  return false;
}

void FillException(HRESULT failure, EXCEPINFO* exception) {
  if (exception == nullptr) return;
  // Zeroed first so every field not set here reads as empty; scode carries the failing HRESULT.
  memset(exception, 0, sizeof(*exception));
  exception->scode = failure;
  char message[512] = {};
  // Looks the HRESULT up in the system message table; when nothing is found, the description stays
  // null.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(failure), 0, message, sizeof(message), nullptr);
  while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) --length;
  // Trailing line breaks are dropped first: a message "text\r\n" of 6 characters is stored as the
  // 4 characters "text".
  if (length > 0) exception->bstrDescription = ToBstr(std::string(message, length));
}

// Declared ahead because TypeInfo keeps a TypeLib pointer; the TypeInfo members that call into
// TypeLib are defined after it.
class TypeLib;

// A view of one entry of a TypeLib: indices below the library's interface count name interfaces,
// the rest name classes in order. It reads everything from the owner's parsed library and keeps
// nothing of its own but the index.
class TypeInfo final : public ITypeInfo {
 public:
  TypeInfo(TypeLib* owner, UINT index);

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ITypeInfo) return E_NOINTERFACE;
    *object = static_cast<ITypeInfo*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  // Defined after TypeLib, since the last Release destroys this object and that releases its
  // owner.
  ULONG Release() override;

  HRESULT GetTypeAttr(TYPEATTR** attr) override;
  HRESULT GetNames(MEMBERID id, BSTR* names, UINT max_names, UINT* count) override;
  HRESULT GetIDsOfNames(OLECHAR** names, UINT count, MEMBERID* ids) override;
  HRESULT Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override;
  HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc_string, DWORD* help_context,
                           BSTR* help_file) override;
  HRESULT GetContainingTypeLib(ITypeLib** library, UINT* index) override;
  // Pairs with GetTypeAttr, which allocates with new.
  void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }

 private:
  // Private so that only Release can destroy it.
  ~TypeInfo();
  // The interface this type is, or null for a class.
  const TypeInterface* Interface() const;
  const TypeMethod* Method(MEMBERID id) const;
  // The method's position in its interface's list plus the seven inherited slots, so the method at
  // index 2 goes to slot 9; valid only for a pointer into Interface()->methods.
  size_t Slot(const TypeMethod* method) const {
    return kFirstMethodSlot + static_cast<size_t>(method - Interface()->methods.data());
  }

  // Starts at 1, the reference GetTypeInfo hands back.
  std::atomic<ULONG> references_{1};
  TypeLib* owner_;  // holds a reference
  // Position in the owner's combined list, interfaces first and then classes.
  UINT index_;
};

// Owns the parsed library; each TypeInfo it hands out holds a reference, so their pointers into
// library_ stay valid as long as any of them lives.
class TypeLib final : public ITypeLib {
 public:
  explicit TypeLib(TypeLibrary library) : library_(std::move(library)) {}

  const TypeLibrary& library() const { return library_; }
  UINT InterfaceCount() const { return static_cast<UINT>(library_.interfaces.size()); }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ITypeLib) return E_NOINTERFACE;
    *object = static_cast<ITypeLib*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // Interfaces and classes share one index space, interfaces first: with 3 interfaces and 2
  // classes the count is 5, and index 3 is the first class.
  UINT GetTypeInfoCount() override {
    return static_cast<UINT>(library_.interfaces.size() + library_.classes.size());
  }

  // Each call makes a new TypeInfo, so two calls for the same index give two distinct objects; the
  // caller owns the reference it starts with.
  HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    if (index >= GetTypeInfoCount()) return TYPE_E_ELEMENTNOTFOUND;
    auto* created = new (std::nothrow) TypeInfo(this, index);
    if (created == nullptr) return E_OUTOFMEMORY;
    *info = created;
    return S_OK;
  }

  // On a bad index *kind is not written.
  HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (kind == nullptr) return E_INVALIDARG;
    if (index >= GetTypeInfoCount()) return TYPE_E_ELEMENTNOTFOUND;
    *kind = index < InterfaceCount() ? TKIND_INTERFACE : TKIND_COCLASS;
    return S_OK;
  }

  // Interfaces are searched before classes, so a GUID listed as both resolves to the interface.
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    for (UINT i = 0; i < InterfaceCount(); ++i) {
      if (library_.interfaces[i].iid == guid) return GetTypeInfo(i, info);
    }
    for (size_t i = 0; i < library_.classes.size(); ++i) {
      if (library_.classes[i].clsid == guid) {
        return GetTypeInfo(InterfaceCount() + static_cast<UINT>(i), info);
      }
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }

  // Allocated with new for ReleaseTLibAttr to delete, with the platform always SYS_WIN64; when
  // allocation fails, *attr is null.
  HRESULT GetLibAttr(TLIBATTR** attr) override {
    if (attr == nullptr) return E_INVALIDARG;
    *attr = new (std::nothrow) TLIBATTR{library_.libid, library_.lcid,  SYS_WIN64,
                                        library_.major, library_.minor, library_.flags};
    return *attr != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc_string, DWORD* help_context,
                           BSTR* help_file) override {
    // Index -1 asks for the library itself rather than one of its types.
    if (index == -1) return Document(library_.name, name, doc_string, help_context, help_file);
    if (index < 0 || static_cast<UINT>(index) >= GetTypeInfoCount()) {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    UINT at = static_cast<UINT>(index);
    // Indices at or past the interface count map to classes by subtracting that count.
    const std::string& type_name = at < InterfaceCount()
                                       ? library_.interfaces[at].name
                                       : library_.classes[at - InterfaceCount()].name;
    return Document(type_name, name, doc_string, help_context, help_file);
  }

  void ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

 private:
  ~TypeLib() = default;

  std::atomic<ULONG> references_{1};
  // Const after construction, so its vectors never reallocate and the pointers TypeInfo takes into
  // them keep pointing at the same entries.
  const TypeLibrary library_;
};

// Takes a reference on the owner for as long as this object lives.
TypeInfo::TypeInfo(TypeLib* owner, UINT index) : owner_(owner), index_(index) { owner_->AddRef(); }

// Gives back the constructor's reference; the library is deleted here if this was its last holder.
TypeInfo::~TypeInfo() { owner_->Release(); }

ULONG TypeInfo::Release() {
  ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

const TypeInterface* TypeInfo::Interface() const {
  // Null for a class index, which every per-method call treats as a type with no members.
  return index_ < owner_->InterfaceCount() ? &owner_->library().interfaces[index_] : nullptr;
}

const TypeMethod* TypeInfo::Method(MEMBERID id) const {
  const TypeInterface* type = Interface();
  if (type == nullptr) return nullptr;
  // Linear search, and the first method with a matching id wins.
  for (const TypeMethod& method : type->methods) {
    if (method.id == id) return &method;
  }
  return nullptr;
}

HRESULT TypeInfo::GetTypeAttr(TYPEATTR** attr) {
  if (attr == nullptr) return E_INVALIDARG;
  *attr = nullptr;
  // Value-initialized, so fields not set below, such as cImplTypes of an interface or cFuncs of a
  // class, read as zero.
  auto* made = new (std::nothrow) TYPEATTR{};
  if (made == nullptr) return E_OUTOFMEMORY;
  const TypeLibrary& library = owner_->library();
  made->lcid = library.lcid;
  made->memidConstructor = MEMBERID_NIL;
  made->memidDestructor = MEMBERID_NIL;
  made->wMajorVerNum = library.major;
  made->wMinorVerNum = library.minor;
  if (const TypeInterface* type = Interface()) {
    made->guid = type->iid;
    made->typekind = TKIND_INTERFACE;
    made->cFuncs = static_cast<WORD>(type->methods.size());
    // Counts the seven inherited slots too: three methods with 8-byte pointers give (7 + 3) × 8 =
    // 80 bytes.
    made->cbSizeVft = static_cast<WORD>((kFirstMethodSlot + type->methods.size()) * sizeof(void*));
    made->wTypeFlags = type->flags;
  } else {
    const TypeClass& kind = library.classes[index_ - owner_->InterfaceCount()];
    made->guid = kind.clsid;
    made->typekind = TKIND_COCLASS;
    // A class is reported with one implemented interface.
    made->cImplTypes = 1;
    made->wTypeFlags = kind.flags;
  }
  *attr = made;
  return S_OK;
}

HRESULT TypeInfo::GetNames(MEMBERID id, BSTR* names, UINT max_names, UINT* count) {
  if (names == nullptr || count == nullptr) return E_INVALIDARG;
  *count = 0;
  const TypeMethod* method = Method(id);
  if (method == nullptr) return TYPE_E_ELEMENTNOTFOUND;
  // The method's own name comes first, then its parameters' names in order.
  std::vector<const std::string*> all{&method->name};
  for (const TypeParameter& parameter : method->parameters) all.push_back(&parameter.name);
  UINT written = 0;
  // At most max_names are written: a method with two parameters and max_names 2 yields its own
  // name and its first parameter's, with count 2.
  for (; written < max_names && written < all.size(); ++written) {
    names[written] = ToBstr(*all[written]);
    // On allocation failure the strings already made are freed and *count stays 0, so the caller
    // owns nothing.
    if (names[written] == nullptr) {
      while (written > 0) SysFreeString(names[--written]);
      return E_OUTOFMEMORY;
    }
  }
  *count = written;
  return S_OK;
}

HRESULT TypeInfo::GetIDsOfNames(OLECHAR** names, UINT count, MEMBERID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  // Every id starts as DISPID_UNKNOWN, so names that match nothing report that value even when
  // others match.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const TypeInterface* type = Interface();
  const TypeMethod* method = nullptr;
  if (type != nullptr && names[0] != nullptr) {
    // The loop does not stop at a match, so when several methods match, the last one's id is used.
    for (const TypeMethod& candidate : type->methods) {
      if (SameName(candidate.name, names[0])) method = &candidate;
    }
  }
  if (method == nullptr) return DISP_E_UNKNOWNNAME;
  ids[0] = method->id;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    for (size_t at = 0; names[i] != nullptr && at < method->parameters.size(); ++at) {
      // A parameter's DISPID is its zero-based position in the method's list.
      if (SameName(method->parameters[at].name, names[i])) ids[i] = static_cast<MEMBERID>(at);
    }
    // One unknown parameter name makes the call return DISP_E_UNKNOWNNAME, but the ids that were
    // found are still filled in.
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT TypeInfo::Invoke(void* instance, MEMBERID id, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* exception, UINT* arg_error) {
  if (instance == nullptr || params == nullptr) return E_INVALIDARG;
  // Initialized before any check, so the caller may clear the result whatever is returned.
  if (result != nullptr) VariantInit(result);
  const TypeMethod* method = Method(id);
  // Only calls as a method are served; flags without DISPATCH_METHOD get DISP_E_MEMBERNOTFOUND.
  if (method == nullptr || (flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  size_t inputs = method->InputCount();
  // The count must match the method's inputs exactly, since there are no optional or default
  // arguments.
  if (params->cArgs != inputs) return DISP_E_BADPARAMCOUNT;
  if (inputs > 0 && params->rgvarg == nullptr) return E_INVALIDARG;

  void* arguments[8] = {};
  // rgvarg holds the arguments last first, so with three inputs arguments[0] comes from rgvarg[2];
  // a mismatch reports the rgvarg index through arg_error.
  for (size_t i = 0; i < inputs; ++i) {
    // The arguments come last first.
    size_t position = inputs - 1 - i;
    BSTR text = nullptr;
    if (!ArgumentText(params->rgvarg[position], &text)) {
      if (arg_error != nullptr) *arg_error = static_cast<UINT>(position);
      return DISP_E_TYPEMISMATCH;
    }
    // The BSTR is lent to the callee, and nothing here frees it.
    arguments[i] = text;
  }
  // Null until the callee sets it, so freeing it is harmless when nothing came back.
  BSTR answer = nullptr;
  size_t count = inputs;
  // The result pointer goes after the inputs, as the method's last parameter.
  if (method->HasRetval()) arguments[count++] = &answer;
  HRESULT hr = CallSlot(instance, Slot(method), arguments, count);
  if (FAILED(hr)) {
    SysFreeString(answer);
    FillException(hr, exception);
    // A failing method surfaces as DISP_E_EXCEPTION; its own HRESULT is in exception->scode when
    // the caller asked for exception details.
    return DISP_E_EXCEPTION;
  }
  if (result != nullptr && method->HasRetval()) {
    result->vt = VT_BSTR;
    // Ownership of the returned BSTR passes to the result; with no result to hold it, it is freed.
    result->bstrVal = answer;
  } else {
    SysFreeString(answer);
  }
  return S_OK;
}

HRESULT TypeInfo::GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc_string, DWORD* help_context,
                                   BSTR* help_file) {
  // MEMBERID_NIL names the type itself, interface or class, rather than one of its methods.
  if (id == MEMBERID_NIL) {
    const TypeInterface* type = Interface();
    const std::string& own =
        type != nullptr ? type->name
                        : owner_->library().classes[index_ - owner_->InterfaceCount()].name;
    return Document(own, name, doc_string, help_context, help_file);
  }
  const TypeMethod* method = Method(id);
  if (method == nullptr) return TYPE_E_ELEMENTNOTFOUND;
  return Document(method->name, name, doc_string, help_context, help_file);
}

HRESULT TypeInfo::GetContainingTypeLib(ITypeLib** library, UINT* index) {
  if (library == nullptr) return E_INVALIDARG;
  // A new reference for the caller, who must release it.
  owner_->AddRef();
  *library = owner_;
  // This type's position in the library, the index GetTypeInfo takes for it.
  if (index != nullptr) *index = index_;
  return S_OK;
}

// The bytes of a file of at most kMaxTextSize bytes.
bool ReadWholeFile(const char* path, std::string* bytes) {
  // Reads in 4096-byte chunks and gives up once the data passes kMaxTextSize; on any failure
  // *bytes is left as it was.
  FILE* file = tovrel::platform::OpenForReading(path);
  if (file == nullptr) return false;
  std::string data;
  char buffer[4096];
  size_t read = 0;
  bool ok = true;
  while ((read = fread(buffer, 1, sizeof(buffer), file)) > 0) {
    data.append(buffer, read);
    if (data.size() > static_cast<size_t>(kMaxTextSize)) {
      ok = false;
      break;
    }
  }
  // A read error ends the loop just as the end of the file does, so ferror tells them apart.
  if (ferror(file)) ok = false;
  fclose(file);
  if (ok) *bytes = std::move(data);
  return ok;
}

// True when `path` starts as a shared object does.
bool IsSharedObject(const char* path) {
  FILE* file = tovrel::platform::OpenForReading(path);
  if (file == nullptr) return false;
  char magic[4] = {};
  // A file shorter than four bytes, or one starting with other bytes, is not taken for a module.
  bool elf = fread(magic, 1, sizeof(magic), file) == sizeof(magic) && memcmp(magic,
                                                                             "\x7f"
                                                                             "ELF",
                                                                             4) == 0;
  fclose(file);
  return elf;
}

// The library a module carries as its resource "TYPELIB" 1. The module is loaded for the
// time of the read (a module already loaded stays as it was); the resource is copied into
// the library object, which outlives the module.
HRESULT LoadTypeLibFromModule(const std::string& path, ITypeLib** library) {
  *library = nullptr;
  // RTLD_LOCAL keeps the module's symbols out of the global namespace while it is open only to
  // read a resource.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return TYPE_E_CANTLOADLIBRARY;
  // Stays TYPE_E_CANTLOADLIBRARY unless the resource is found; a resource that does not parse gets
  // CreateTypeLibFromText's TYPE_E_INVDATAREAD.
  HRESULT hr = TYPE_E_CANTLOADLIBRARY;
  struct link_map* map = nullptr;
  Dl_info info{};
  // The link map's dynamic section lies inside the module, so dladdr on it gives the module's load
  // base, which serves as the HMODULE for the resource calls.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
      dladdr(map->l_ld, &info) != 0 && info.dli_fbase != nullptr) {
    auto module = static_cast<HMODULE>(info.dli_fbase);
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), u"TYPELIB");
    HGLOBAL data = resource != nullptr ? LoadResource(module, resource) : nullptr;
    const void* bytes = data != nullptr ? LockResource(data) : nullptr;
    if (bytes != nullptr) {
      // The view points into the loaded module, so it is parsed before the dlclose below.
      std::string_view text(static_cast<const char*>(bytes), SizeofResource(module, resource));
      hr = CreateTypeLibFromText(text, library);
    }
  }
  // Balances the dlopen above on every path, the failing ones included.
  dlclose(handle);
  return hr;
}

std::string Utf8Path(const OLECHAR* path) {
  // Passing -1 makes the count include the terminator: u"a.tlb" gives 6, cut back to 5 after the
  // conversion.
  int count = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
  // A failed conversion gives an empty path, which LoadTypeLib reports as TYPE_E_CANTLOADLIBRARY.
  if (count <= 0) return std::string();
  std::string result(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path, -1, result.data(), count, nullptr, nullptr);
  result.resize(static_cast<size_t>(count - 1));
  return result;
}

}  // namespace

HRESULT CreateTypeLibFromText(std::string_view text, ITypeLib** library) {
  *library = nullptr;
  TypeLibrary parsed;
  TypeLibraryTextError error;
  // The parser's error details are dropped, and every parse failure becomes TYPE_E_INVDATAREAD.
  if (!ParseTypeLibraryText(text, &parsed, &error)) return TYPE_E_INVDATAREAD;
  auto* made = new (std::nothrow) TypeLib(std::move(parsed));
  if (made == nullptr) return E_OUTOFMEMORY;
  *library = made;
  return S_OK;
}

}  // namespace tovrel::platform::com

using tovrel::platform::com::CreateTypeLibFromText;

extern "C" {

HRESULT LoadTypeLib(const OLECHAR* file, ITypeLib** library) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (file == nullptr || library == nullptr) return E_INVALIDARG;
    *library = nullptr;
    std::string path = tovrel::platform::com::Utf8Path(file);
    if (path.empty()) return TYPE_E_CANTLOADLIBRARY;
    // The file's first bytes, not its name, choose the route: a module has its resource read, and
    // anything else is parsed as library text.
    if (tovrel::platform::com::IsSharedObject(path.c_str())) {
      return tovrel::platform::com::LoadTypeLibFromModule(path, library);
    }
    std::string bytes;
    if (!tovrel::platform::com::ReadWholeFile(path.c_str(), &bytes)) return TYPE_E_CANTLOADLIBRARY;
    return CreateTypeLibFromText(bytes, library);
  });
}

HRESULT DispGetIDsOfNames(ITypeInfo* info, OLECHAR** names, UINT count, DISPID* ids) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (info == nullptr) return E_INVALIDARG;
    // Forwards to the type's own GetIDsOfNames, so for a TypeInfo from this file, matching is
    // case-insensitive over ASCII.
    return info->GetIDsOfNames(names, count, ids);
  });
}

HRESULT DispInvoke(void* instance, ITypeInfo* info, DISPID id, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* arg_error) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (info == nullptr) return E_INVALIDARG;
    // Forwards unchanged; the rules on arguments, DISPATCH_METHOD and result ownership are those
    // of the type's Invoke.
    return info->Invoke(instance, id, flags, params, result, exception, arg_error);
  });
}

}  // extern "C"
