// Loading a type library and calling an object by name through it: DispGetIDsOfNames and
// DispInvoke against a small interface of the test's own, with the argument conventions of
// script hosts (arguments last first, BSTRs by value or by reference).
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/temp_files.h"

namespace {

// The library line gives the GUID, version 1.0 and LCID 0; each method line gives the DISPID and
// name, and its following lines are its parameters, the retval one being the result. Parameter ids
// count from 0 in order, so Join's first is 0 and second 1 (see NamesAreFound). Index 0 is the
// interface and 1 the coclass.
constexpr char kEchoLibrary[] =
    "typelib 1\n"
    "library EchoLib {5A1F0D3E-7E65-4C62-9A0B-2D43C3A1B001} 1.0 0\n"
    "interface IEcho {5A1F0D3E-7E65-4C62-9A0B-2D43C3A1B002} dual\n"
    "method 1 Join\n"
    "in first BSTR\n"
    "in second BSTR\n"
    "retval joined BSTR\n"
    "method 2 Refuse\n"
    "retval never BSTR\n"
    "method 5 Remember\n"
    "in text BSTR\n"
    "coclass Echo {5A1F0D3E-7E65-4C62-9A0B-2D43C3A1B003} IEcho\n";
// Has to match the IEcho GUID in the library text, since SetUp looks the type info up by it.
constexpr IID kIidEcho = {
    0x5A1F0D3E, 0x7E65, 0x4C62, {0x9A, 0x0B, 0x2D, 0x43, 0xC3, 0xA1, 0xB0, 0x02}};

// The interface as the library describes it: slots 7, 8 and 9 after IDispatch's.
struct IEcho : IDispatch {
  // Declaration order has to follow the library's method order, since each method's vtable slot
  // comes from that order; TheLibraryDescribesItself checks 10 slots in all.
  virtual HRESULT Join(BSTR first, BSTR second, BSTR* joined) = 0;
  virtual HRESULT Refuse(BSTR* never) = 0;
  virtual HRESULT Remember(BSTR text) = 0;

 protected:
  // Protected and non-virtual, so nothing can delete an Echo through an IEcho pointer.
  ~IEcho() = default;
};

// The tests pass only if DispInvoke reaches Join, Refuse and Remember through the vtable, because
// Echo's own IDispatch methods all return E_NOTIMPL. AddRef and Release return constants and never
// delete, since the object is a fixture member.
class Echo final : public IEcho {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, OLECHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // "first|second", so that the order the arguments arrive in shows.
  HRESULT Join(BSTR first, BSTR second, BSTR* joined) override {
    // A null argument comes back to a late-bound caller as DISP_E_EXCEPTION with scode
    // E_INVALIDARG (see AFailingMethodIs…).
    if (first == nullptr || second == nullptr || joined == nullptr) return E_INVALIDARG;
    std::u16string text = std::u16string(first) + u"|" + second;
    *joined = SysAllocString(text.c_str());
    return S_OK;
  }
  // Always fails, giving the exception test a failing method with no arguments.
  HRESULT Refuse(BSTR*) override { return E_ACCESSDENIED; }
  HRESULT Remember(BSTR text) override {
    // Records a null BSTR as "(null)" so a test can tell it from an empty text; S_FALSE still
    // counts as success.
    remembered = text != nullptr ? text : u"(null)";
    return S_FALSE;
  }

  std::u16string remembered;
};

class LateBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    std::string path = folder_.File("echo.tlb");
    ASSERT_TRUE(test_support::WriteFile(path, kEchoLibrary));
    // Each byte becomes one UTF-16 unit, which matches the path only while it is ASCII.
    std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(LoadTypeLib(wide.c_str(), &library_), S_OK);
    // TearDown runs even when an ASSERT here fails, hence its null checks.
    ASSERT_EQ(library_->GetTypeInfoOfGuid(kIidEcho, &info_), S_OK);
  }
  void TearDown() override {
    // The type info goes before the library that holds it.
    if (info_ != nullptr) info_->Release();
    if (library_ != nullptr) library_->Release();
  }

  // Invokes `id` with BSTR arguments given in call order; the result's text or "".
  HRESULT Call(DISPID id, std::initializer_list<const char16_t*> arguments, std::u16string* text,
               EXCEPINFO* exception = nullptr) {
    std::vector<VARIANT> variants(arguments.size());
    size_t at = arguments.size();
    for (const char16_t* argument : arguments) {
      // DISPPARAMS holds arguments last first, so the list is filled from the back: for {"ab",
      // "cd"}, "ab" goes to variants[1] and "cd" to variants[0].
      VARIANT& slot = variants[--at];
      VariantInit(&slot);
      slot.vt = VT_BSTR;
      slot.bstrVal = SysAllocString(argument);
    }
    // No named arguments.
    DISPPARAMS params{variants.data(), nullptr, static_cast<UINT>(variants.size()), 0};
    VARIANT result;
    VariantInit(&result);
    // The result starts VT_EMPTY; a null `exception` means no place for exception details.
    HRESULT hr = DispInvoke(static_cast<IEcho*>(&echo_), info_, id, DISPATCH_METHOD, &params,
                            &result, exception, nullptr);
    // Copied out before VariantClear frees the BSTR; a method with no result or a failed call
    // gives "".
    if (text != nullptr) *text = result.vt == VT_BSTR ? result.bstrVal : u"";
    EXPECT_EQ(VariantClear(&result), S_OK);
    // The arguments stay the caller's after the call, so each is cleared here and each clear has
    // to succeed.
    for (VARIANT& variant : variants) EXPECT_EQ(VariantClear(&variant), S_OK);
    return hr;
  }

  test_support::TempDir folder_;
  ITypeLib* library_ = nullptr;
  ITypeInfo* info_ = nullptr;
  Echo echo_;
};

}  // namespace

TEST_F(LateBinding, TheLibraryDescribesItself) {
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(library_->GetLibAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid.Data1, 0x5A1F0D3Eu);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  EXPECT_EQ(attr->lcid, 0u);
  // The library reports SYS_WIN64 although its text names no platform.
  EXPECT_EQ(attr->syskind, SYS_WIN64);
  library_->ReleaseTLibAttr(attr);
  BSTR name = nullptr;
  // Index -1 asks for the library's own name rather than a type's.
  ASSERT_EQ(library_->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name), u"EchoLib");
  SysFreeString(name);
  // The interface and the coclass; index 2 below is one past the end.
  EXPECT_EQ(library_->GetTypeInfoCount(), 2u);
  TYPEKIND kind = TKIND_ENUM;
  ASSERT_EQ(library_->GetTypeInfoType(1, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_COCLASS);
  ITypeInfo* missing = nullptr;
  EXPECT_EQ(library_->GetTypeInfo(2, &missing), TYPE_E_ELEMENTNOTFOUND);
  // IDispatch is not described in this library.
  EXPECT_EQ(library_->GetTypeInfoOfGuid(IID_IDispatch, &missing), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(missing, nullptr);

  TYPEATTR* type = nullptr;
  ASSERT_EQ(info_->GetTypeAttr(&type), S_OK);
  EXPECT_TRUE(type->guid == kIidEcho);
  EXPECT_EQ(type->typekind, TKIND_INTERFACE);
  EXPECT_EQ(type->cFuncs, 3);
  // The 7 IUnknown and IDispatch slots plus Join, Refuse and Remember.
  EXPECT_EQ(type->cbSizeVft, 10 * sizeof(void*));
  EXPECT_NE(type->wTypeFlags & TYPEFLAG_FDUAL, 0);
  info_->ReleaseTypeAttr(type);

  BSTR names[4] = {};
  UINT count = 0;
  // Member id 1 is Join: its name, then first, second and the retval joined, so 4 names.
  ASSERT_EQ(info_->GetNames(1, names, 4, &count), S_OK);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(std::u16string(names[0]), u"Join");
  EXPECT_EQ(std::u16string(names[3]), u"joined");
  for (BSTR each : names) SysFreeString(each);
  // No member has id 3; Refuse is 2 and Remember 5.
  EXPECT_EQ(info_->GetNames(3, names, 4, &count), TYPE_E_ELEMENTNOTFOUND);

  ITypeLib* owner = nullptr;
  UINT index = 9;
  ASSERT_EQ(info_->GetContainingTypeLib(&owner, &index), S_OK);
  EXPECT_EQ(owner, library_);
  EXPECT_EQ(index, 0u);
  owner->Release();
}

TEST_F(LateBinding, LoadTypeLibRefusesWhatIsNotALibrary) {
  std::string bad = folder_.File("bad.tlb");
  ASSERT_TRUE(test_support::WriteFile(bad, "typelib 1\nlibrary\n"));
  std::string not_one = folder_.File("plain.txt");
  ASSERT_TRUE(test_support::WriteFile(not_one, "hello\n"));
  struct Case {
    std::string path;
    HRESULT expected;
  };
  // A missing file and a directory cannot be read at all; a header with an unfinished library
  // line, or plain text, is read but is not a library.
  const Case cases[] = {
      {folder_.File("missing.tlb"), TYPE_E_CANTLOADLIBRARY},
      {folder_.path(), TYPE_E_CANTLOADLIBRARY},
      {bad, TYPE_E_INVDATAREAD},
      {not_one, TYPE_E_INVDATAREAD},
  };
  for (const Case& c : cases) {
    std::u16string wide(c.path.begin(), c.path.end());
    // Non-null start, so each failure is seen to write null.
    ITypeLib* library = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(LoadTypeLib(wide.c_str(), &library), c.expected) << c.path;
    EXPECT_EQ(library, nullptr) << c.path;
  }
  ITypeLib* library = nullptr;
  EXPECT_EQ(LoadTypeLib(nullptr, &library), E_INVALIDARG);
  EXPECT_EQ(LoadTypeLib(u"x", nullptr), E_INVALIDARG);
}

TEST_F(LateBinding, NamesAreFoundWithoutRegardToCase) {
  struct Case {
    std::vector<const char16_t*> names;
    HRESULT expected;
    std::vector<DISPID> ids;
  };
  // The first name is a member and the rest are its parameters. An unknown member leaves every id
  // DISPID_UNKNOWN; an unknown parameter still lets the other names get their ids.
  const Case cases[] = {
      {{u"Join"}, S_OK, {1}},
      {{u"jOIN", u"SECOND", u"first"}, S_OK, {1, 1, 0}},
      {{u"remember"}, S_OK, {5}},
      {{u"Joi"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
      {{u"Nope", u"first"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
      {{u"Join", u"third", u"first"}, DISP_E_UNKNOWNNAME, {1, DISPID_UNKNOWN, 0}},
  };
  for (const Case& c : cases) {
    std::vector<OLECHAR*> names;
    for (const char16_t* name : c.names) names.push_back(const_cast<OLECHAR*>(name));
    // Filled with 42 so that ids left unwritten would show.
    std::vector<DISPID> ids(names.size(), 42);
    EXPECT_EQ(DispGetIDsOfNames(info_, names.data(), static_cast<UINT>(names.size()), ids.data()),
              c.expected)
        << static_cast<const void*>(c.names[0]);
    EXPECT_EQ(ids, c.ids);
  }
  DISPID id = 0;
  OLECHAR* none[] = {nullptr};
  // A count of zero is refused, as is a null type info below.
  EXPECT_EQ(DispGetIDsOfNames(info_, none, 0, &id), E_INVALIDARG);
  EXPECT_EQ(DispGetIDsOfNames(nullptr, none, 1, &id), E_INVALIDARG);
}

TEST_F(LateBinding, ArgumentsArriveInCallOrderAndTheResultComesBack) {
  std::u16string text;
  // "ab|cd" rather than "cd|ab" shows that Call's reversal and DispInvoke's reading agree.
  EXPECT_EQ(Call(1, {u"ab", u"cd"}, &text), S_OK);
  EXPECT_EQ(text, u"ab|cd");
  // Empty BSTRs are passed through, not treated as missing.
  EXPECT_EQ(Call(1, {u"", u""}, &text), S_OK);
  EXPECT_EQ(text, u"|");
  // A method without a result leaves the result empty; its S_FALSE is a success.
  EXPECT_EQ(Call(5, {u"kept"}, &text), S_OK);
  EXPECT_EQ(echo_.remembered, u"kept");
  EXPECT_EQ(text, u"");
}

TEST_F(LateBinding, ByReferenceArgumentsAreReadThroughAndNullResultIsFreed) {
  BSTR first = SysAllocString(u"by");
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_BSTR;
  inner.bstrVal = SysAllocString(u"ref");
  // Index 1 is the first argument, a BSTR by reference; index 0 is the second, a VARIANT by
  // reference holding a BSTR. DispInvoke has to read through both.
  VARIANT arguments[2];
  arguments[1].vt = VT_BSTR | VT_BYREF;
  arguments[1].pbstrVal = &first;
  arguments[0].vt = VT_VARIANT | VT_BYREF;
  arguments[0].pvarVal = &inner;
  DISPPARAMS params{arguments, nullptr, 2, 0};
  VARIANT result;
  result.vt = VT_I4;  // not cleared first: whatever it held is the caller's
  // METHOD combined with PROPERTYGET is accepted for a method.
  ASSERT_EQ(DispInvoke(static_cast<IEcho*>(&echo_), info_, 1,
                       DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, &result, nullptr, nullptr),
            S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(result.bstrVal), u"by|ref");
  EXPECT_EQ(VariantClear(&result), S_OK);
  // Without a place for the result, the string is freed (the leak checker would say so).
  EXPECT_EQ(DispInvoke(static_cast<IEcho*>(&echo_), info_, 1, DISPATCH_METHOD, &params, nullptr,
                       nullptr, nullptr),
            S_OK);
  // The by-reference strings are still the test's to free.
  SysFreeString(first);
  EXPECT_EQ(VariantClear(&inner), S_OK);
}

TEST_F(LateBinding, EachDispatchErrorAsScriptHostsExpectIt) {
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 42;
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"x");
  VARIANT null_ref;
  null_ref.vt = VT_BSTR | VT_BYREF;
  null_ref.pbstrVal = nullptr;
  // Arrays hold the last argument first, so a first argument sits at index 1.
  VARIANT number_then_text[2] = {text, number};  // Join(42, "x")
  VARIANT text_then_number[2] = {number, text};  // Join("x", 42)
  // The second argument is a null BSTR reference, the first a plain text.
  VARIANT null_reference[2] = {null_ref, text};
  // With cNamedArgs 1 any named argument is refused; the DISPID's value is not reached.
  DISPID named = 0;
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    DISPPARAMS params;
    HRESULT expected;
    UINT arg_error;
  };
  // arg_error is written only for errors about one argument and then holds its array index: a
  // number as first argument is at index 1, as second at index 0. The other errors leave 99.
  const Case cases[] = {
      {"unknown DISPID",
       3,
       DISPATCH_METHOD,
       {text_then_number, nullptr, 0, 0},
       DISP_E_MEMBERNOTFOUND,
       99},
      {"property put on a method",
       2,
       DISPATCH_PROPERTYPUT,
       {nullptr, nullptr, 0, 0},
       DISP_E_MEMBERNOTFOUND,
       99},
      {"too few arguments", 1, DISPATCH_METHOD, {&text, nullptr, 1, 0}, DISP_E_BADPARAMCOUNT, 99},
      {"too many arguments", 2, DISPATCH_METHOD, {&text, nullptr, 1, 0}, DISP_E_BADPARAMCOUNT, 99},
      {"named arguments",
       1,
       DISPATCH_METHOD,
       {text_then_number, &named, 2, 1},
       DISP_E_NONAMEDARGS,
       99},
      {"number as first argument",
       1,
       DISPATCH_METHOD,
       {number_then_text, nullptr, 2, 0},
       DISP_E_TYPEMISMATCH,
       1},
      {"number as second argument",
       1,
       DISPATCH_METHOD,
       {text_then_number, nullptr, 2, 0},
       DISP_E_TYPEMISMATCH,
       0},
      {"null BSTR reference",
       1,
       DISPATCH_METHOD,
       {null_reference, nullptr, 2, 0},
       DISP_E_TYPEMISMATCH,
       0},
  };
  for (const Case& c : cases) {
    // A local copy, because DispInvoke takes non-const DISPPARAMS.
    DISPPARAMS params = c.params;
    VARIANT result;
    result.vt = VT_BSTR;
    // A pointer that would fault if freed, so the expected VT_EMPTY also shows the old result is
    // reset without being cleared.
    result.bstrVal = reinterpret_cast<BSTR>(1);
    UINT arg_error = 99;
    EXPECT_EQ(DispInvoke(static_cast<IEcho*>(&echo_), info_, c.id, c.flags, &params, &result,
                         nullptr, &arg_error),
              c.expected)
        << c.what;
    EXPECT_EQ(arg_error, c.arg_error) << c.what;
    EXPECT_EQ(result.vt, VT_EMPTY) << c.what;
  }
  // Every array holds a shallow copy of the same BSTR, so it is freed once here.
  EXPECT_EQ(VariantClear(&text), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // A null object and, below, null DISPPARAMS are refused before any dispatch.
  EXPECT_EQ(DispInvoke(nullptr, info_, 2, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(DispInvoke(static_cast<IEcho*>(&echo_), info_, 2, DISPATCH_METHOD, nullptr, nullptr,
                       nullptr, nullptr),
            E_INVALIDARG);
}

TEST_F(LateBinding, AFailingMethodIsAnExceptionCarryingItsResult) {
  EXCEPINFO exception;
  // Filled with 0xAB so that any field left unwritten shows.
  memset(&exception, 0xAB, sizeof(exception));
  std::u16string text = u"untouched";
  EXPECT_EQ(Call(2, {}, &text, &exception), DISP_E_EXCEPTION);
  EXPECT_EQ(text, u"");
  // The method's own result is in scode, with wCode 0, and the description is the system text for
  // it.
  EXPECT_EQ(exception.scode, E_ACCESSDENIED);
  EXPECT_EQ(exception.wCode, 0);
  EXPECT_EQ(exception.bstrSource, nullptr);
  EXPECT_EQ(exception.bstrHelpFile, nullptr);
  EXPECT_EQ(exception.pfnDeferredFillIn, nullptr);
  ASSERT_NE(exception.bstrDescription, nullptr);
  EXPECT_EQ(std::u16string(exception.bstrDescription), u"Access is denied.");
  SysFreeString(exception.bstrDescription);
  // A null BSTR is a valid VT_BSTR value: the method sees it and refuses it.
  EXPECT_EQ(Call(1, {nullptr, u"b"}, &text, &exception), DISP_E_EXCEPTION);
  EXPECT_EQ(exception.scode, E_INVALIDARG);
  // Each failing call with an EXCEPINFO gives a new description to free.
  SysFreeString(exception.bstrDescription);
  // Without a place for the exception the result is the same.
  EXPECT_EQ(Call(2, {}, &text), DISP_E_EXCEPTION);
}

TEST(Variant, ClearFreesWhatItOwnsAndCopyDuplicates) {
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_BSTR;
  // Length 3 with an embedded null, so the copy has to go by the stored length, not by the
  // terminator.
  source.bstrVal = SysAllocStringLen(u"a\0b", 3);
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
  ASSERT_EQ(copy.vt, VT_BSTR);
  // A distinct buffer: the copy owns its own string.
  EXPECT_NE(copy.bstrVal, source.bstrVal);
  EXPECT_EQ(SysStringLen(copy.bstrVal), 3u);
  EXPECT_EQ(std::u16string(copy.bstrVal, 3), std::u16string(u"a\0b", 3));
  // Copying over a BSTR frees the old one (the leak checker would say otherwise).
  ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
  EXPECT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(copy.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&source), S_OK);

  VARIANT odd;
  VariantInit(&odd);
  // A type no clear or copy knows: both fail, and the clear leaves the type as it was.
  odd.vt = 0x0FFE;
  EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
  EXPECT_EQ(odd.vt, 0x0FFE);
  EXPECT_EQ(VariantCopy(&copy, &odd), DISP_E_BADVARTYPE);
  // A null VARIANT is refused.
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(LoadTypeLibFromModule, TheComponentCarriesItsLibraryAsAResource) {
  struct Case {
    std::string path;
    HRESULT expected;
  };
  const Case cases[] = {
      {std::string(TOVREL_BINARY_DIR) + "/tovrel.so", S_OK},
      // A module without the resource.
      {std::string(TOVREL_BINARY_DIR) + "/libtovrel_platform.so", TYPE_E_CANTLOADLIBRARY},
  };
  for (const Case& c : cases) {
    std::u16string wide(c.path.begin(), c.path.end());
    ITypeLib* library = nullptr;
    // A module is read for the library stored in it as a resource; a module without one cannot be
    // loaded as a library.
    ASSERT_EQ(LoadTypeLib(wide.c_str(), &library), c.expected) << c.path;
    if (library == nullptr) continue;
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attr), S_OK);
    // Only the GUID's first field and the name are checked.
    EXPECT_EQ(attr->guid.Data1, 0xad75bfa8u);
    library->ReleaseTLibAttr(attr);
    BSTR name = nullptr;
    ASSERT_EQ(library->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name), u"Larkspan");
    SysFreeString(name);
    // The library outlives the module's loading for the read.
    library->Release();
  }
}
