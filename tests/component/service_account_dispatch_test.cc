// The ServiceAccount object driven by name through IDispatch, as a script host drives it:
// created through the registry, its calls answered from the registered type library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry_test_support.h"
#include "support/registered_component.h"
#include "tovrel/tovrel_interface.h"

namespace {

// Each test gets a fresh object: the private registry hives come up first, the built component is
// registered into them for the current user, then COM starts on this thread and the object is
// created from its ProgID, asking for IDispatch alone.
class ServiceAccountDispatch : public tovrel::testing::PrivateHives {
 protected:
  void SetUp() override {
    PrivateHives::SetUp();
    // A fatal failure here ends SetUp, and gtest then skips the test body, so the tests can use
    // dispatch_ without checking it.
    ASSERT_TRUE(test_support::RegisterBuiltComponentForUser());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Larkspan.ServiceAccount", &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&dispatch_)),
              S_OK);
  }
  // Undoes SetUp in reverse order; dispatch_ can still be null when SetUp stopped early.
  void TearDown() override {
    if (dispatch_ != nullptr) dispatch_->Release();
    // The last exit from COM unloads the module, and with it the type information it kept.
    CoUninitialize();
    PrivateHives::TearDown();
  }

  // Looks up one name. id starts as DISPID_UNKNOWN, so a failed lookup records a nonfatal failure
  // and then fails the caller's comparison instead of aborting the test.
  DISPID IdOf(const char16_t* name) {
    OLECHAR* names[] = {const_cast<OLECHAR*>(name)};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0x0400, &id), S_OK);
    return id;
  }

  // Calls `id` with the arguments in call order (null: a null BSTR); the result's text.
  HRESULT Call(DISPID id, const std::vector<const char16_t*>& arguments, std::u16string* text,
               EXCEPINFO* exception = nullptr) {
    std::vector<VARIANT> variants(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
      // DISPPARAMS keeps arguments last to first, so the call arguments {a, b, c} become the array
      // {c, b, a}.
      VARIANT& slot = variants[arguments.size() - 1 - i];
      VariantInit(&slot);
      slot.vt = VT_BSTR;
      // Each argument is a fresh copy, freed by the VariantClear loop below; a null argument gives
      // a null BSTR.
      slot.bstrVal = SysAllocString(arguments[i]);
    }
    DISPPARAMS params{variants.data(), nullptr, static_cast<UINT>(variants.size()), 0};
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = dispatch_->Invoke(id, IID_NULL, 0x0400, DISPATCH_METHOD, &params, &result,
                                   exception, nullptr);
    *text = result.vt == VT_BSTR && result.bstrVal != nullptr ? result.bstrVal : u"";
    EXPECT_EQ(VariantClear(&result), S_OK);
    for (VARIANT& variant : variants) EXPECT_EQ(VariantClear(&variant), S_OK);
    return hr;
  }

  IDispatch* dispatch_ = nullptr;
};

}  // namespace

TEST_F(ServiceAccountDispatch, NamesMapToTheDispidsOfTheInterface) {
  struct Case {
    const char16_t* name;
    DISPID id;
  };
  const Case cases[] = {
      {u"GetVersion", DISPID_GetVersion},
      {u"getaccesstoken", DISPID_GetAccessToken},
      {u"GETACCESSTOKENWITHJSON", DISPID_GetAccessTokenWithJson},
      {u"GetJwt", DISPID_GetJwt},
  };
  // Matching ignores case, as the three spellings other than GetVersion show.
  for (const Case& c : cases) EXPECT_EQ(IdOf(c.name), c.id) << static_cast<const void*>(c.name);

  OLECHAR* with_parameter[] = {const_cast<OLECHAR*>(u"GetJwt"),
                               const_cast<OLECHAR*>(u"Target_Url")};
  DISPID ids[2] = {};
  // After the first name, each name is a parameter of that method, and a parameter's id is its
  // zero-based place in the method's list, so 3 is GetJwt's fourth.
  EXPECT_EQ(dispatch_->GetIDsOfNames(IID_NULL, with_parameter, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], DISPID_GetJwt);
  EXPECT_EQ(ids[1], 3);
  OLECHAR* unknown[] = {const_cast<OLECHAR*>(u"GetToken")};
  EXPECT_EQ(dispatch_->GetIDsOfNames(IID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  // Only IID_NULL is accepted as the reserved interface argument.
  EXPECT_EQ(dispatch_->GetIDsOfNames(IID_IDispatch, unknown, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);

  ITypeInfo* info = nullptr;
  ASSERT_EQ(dispatch_->GetTypeInfo(0, 0, &info), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(attr->guid == IID_IServiceAccount);
  // Four functions, the same four that the cases above name.
  EXPECT_EQ(attr->cFuncs, 4);
  info->ReleaseTypeAttr(attr);
  info->Release();
  // A non-null value shows that the refused call clears the out-parameter itself.
  info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(dispatch_->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);
  EXPECT_EQ(info, nullptr);
}

// GetVersion and GetJwt are first called through the vtable, and their answers become what the
// same calls made by name must return.
TEST_F(ServiceAccountDispatch, CallsByNameAnswerAsTheDirectCalls) {
  IServiceAccount* direct = nullptr;
  ASSERT_EQ(dispatch_->QueryInterface(IID_IServiceAccount, reinterpret_cast<void**>(&direct)),
            S_OK);
  BSTR expected_version = nullptr;
  ASSERT_EQ(direct->GetVersion(&expected_version), S_OK);
  BSTR expected_jwt = nullptr;
  BSTR user = SysAllocString(u"user@example.com");
  BSTR scopes = SysAllocString(u"scope");
  BSTR key = SysAllocString(u"/nonexistent/key.json");
  BSTR audience = SysAllocString(u"https://oauth.example.com/token");
  ASSERT_EQ(direct->GetJwt(user, scopes, key, audience, &expected_jwt), S_OK);
  // dispatch_ still holds the object, so dropping this reference leaves it alive for the calls
  // below.
  direct->Release();

  std::u16string text;
  EXPECT_EQ(Call(IdOf(u"GetVersion"), {}, &text), S_OK);
  EXPECT_EQ(text, expected_version);
  EXPECT_EQ(text.size(), 59u);
  // GetJwt reports its failure as text, with S_OK.
  EXPECT_EQ(Call(IdOf(u"getjwt"), {user, scopes, key, audience}, &text), S_OK);
  EXPECT_EQ(text, expected_jwt);
  EXPECT_EQ(text.rfind(u"ERROR generating JWT with hr=0x", 0), 0u);
  // Call made its own copies of the strings passed to it, so the originals are freed here.
  for (BSTR each : {expected_version, expected_jwt, user, scopes, key, audience}) {
    SysFreeString(each);
  }
}

TEST_F(ServiceAccountDispatch, EachDispatchFailure) {
  std::u16string text;
  // Zeroed so that the description stays null unless Invoke fills it; SysFreeString on null does
  // nothing.
  EXCEPINFO exception{};
  // A failing operation becomes an exception carrying its HRESULT: a null BSTR is refused.
  EXPECT_EQ(Call(DISPID_GetAccessTokenWithJson, {u"user@example.com", nullptr, u"/k.json"}, &text,
                 &exception),
            DISP_E_EXCEPTION);
  EXPECT_EQ(exception.scode, E_INVALIDARG);
  SysFreeString(exception.bstrDescription);
  EXPECT_EQ(text, u"");

  // GetJwt takes four arguments and GetVersion none, so either wrong count is refused.
  EXPECT_EQ(Call(DISPID_GetJwt, {u"a", u"b", u"c"}, &text), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(DISPID_GetVersion, {u"extra"}, &text), DISP_E_BADPARAMCOUNT);
  // No member of the interface has the id 9.
  EXPECT_EQ(Call(9, {}, &text), DISP_E_MEMBERNOTFOUND);

  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 5;
  // Three 32-bit integers where strings are expected; the test expects the type to be refused, not
  // converted.
  VARIANT arguments[3] = {number, number, number};
  DISPPARAMS params{arguments, nullptr, 3, 0};
  UINT arg_error = 99;
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(dispatch_->Invoke(DISPID_GetAccessTokenWithJson, IID_NULL, 0, DISPATCH_METHOD, &params,
                              &result, nullptr, &arg_error),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_error, 2u);  // the first argument, last in the array
  EXPECT_EQ(result.vt, VT_EMPTY);
  // The same Invoke refuses any interface argument other than IID_NULL.
  EXPECT_EQ(dispatch_->Invoke(DISPID_GetVersion, IID_IDispatch, 0, DISPATCH_METHOD, &params,
                              &result, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}
