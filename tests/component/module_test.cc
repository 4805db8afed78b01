/*
 * Drives the module's exports and class factory directly. The tests cover which class and
 * interface requests DllGetClassObject answers, and how live objects and server locks hold
 * DllCanUnloadNow at S_FALSE. They also cover how the object's IDispatch behaves while no type
 * library is registered, and how the object aggregates into an outer object that owns its identity
 * and reference count. Out pointers are preset to 1 before failing calls to show that the calls
 * clear them.
 */
#include "component/module.h"

#include <gtest/gtest.h>

#include "tovrel/tovrel_interface.h"
#include "core/holders.h"

TEST(Module, ClassObjectAnswers) {
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(DllGetClassObject(IID_IDispatch, IID_IClassFactory, &object),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  // A null out pointer is rejected even for the class that does exist.
  EXPECT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IStream, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory,
                              reinterpret_cast<void**>(factory.Receive())),
            S_OK);
  ComPtr<IClassFactory> again;
  ASSERT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IUnknown,
                              reinterpret_cast<void**>(again.Receive())),
            S_OK);
  // Both calls hand back the same factory object, compared through IUnknown.
  EXPECT_EQ(static_cast<IUnknown*>(factory.Get()), static_cast<IUnknown*>(again.Get()));
}

TEST(Module, ObjectsAndLocksKeepTheModuleLoaded) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory,
                              reinterpret_cast<void**>(factory.Receive())),
            S_OK);
  // Holding the factory alone does not keep the module loaded.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  ComPtr<IServiceAccount> account;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IServiceAccount,
                                    reinterpret_cast<void**>(account.Receive())),
            S_OK);
  // A live object keeps the module loaded, and releasing it lets the module unload again.
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  account.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  // A lock counts like an object until it is undone with FALSE.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  // A failed query destroys the new object at once: nothing stays locked.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IStream, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ServiceAccountObject, DispatchBeforeRegistrationFailsAsTheLoaderDoes) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory,
                              reinterpret_cast<void**>(factory.Receive())),
            S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(
      factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(dispatch.Receive())),
      S_OK);
  UINT count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  // Type information is reported as available, even though fetching it fails below.
  EXPECT_EQ(count, 1u);
  OLECHAR name[] = u"GetVersion";
  OLECHAR* names[] = {name};
  DISPID id = 0;
  // Name lookup, Invoke and GetTypeInfo each fail with the same code while the type library is not
  // registered.
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), TYPE_E_LIBNOTREGISTERED);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(dispatch->Invoke(DISPID_GetVersion, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr,
                             nullptr, nullptr),
            TYPE_E_LIBNOTREGISTERED);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(dispatch->GetTypeInfo(0, 0, &info), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(info, nullptr);
}

namespace {

// An outer object that aggregates a ServiceAccount and hands its interface out as its own.
class Outer final : public IUnknown {
 public:
  // Answers IUnknown with itself and passes every other request to the inner object. Interfaces
  // therefore come from the inner object, while identity stays with the outer one.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner_ != nullptr ? inner_->QueryInterface(iid, object) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  // Never deletes anything: the object lives on the stack, so only the count is kept for the
  // checks.
  ULONG Release() override { return --references_; }

  IUnknown* inner_ = nullptr;
  // Starts at 1 for the test's own reference to the stack object.
  ULONG references_ = 1;
};

}  // namespace

TEST(ServiceAccountObject, AggregatesIntoAnOuterObject) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory,
                              reinterpret_cast<void**>(factory.Receive())),
            S_OK);
  Outer outer;
  void* object = reinterpret_cast<void*>(1);
  // When aggregating, only IUnknown may be asked for at creation. Any other interface is refused,
  // and no object is handed out.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IServiceAccount, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);

  // The inner object's own IUnknown goes into inner_, which the outer object then delegates to.
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner_)),
            S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  IServiceAccount* account = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IServiceAccount, reinterpret_cast<void**>(&account)), S_OK);
  // The interface's IUnknown is the outer object's: identity and references are its own.
  EXPECT_EQ(outer.references_, 2u);
  IUnknown* identity = nullptr;
  ASSERT_EQ(account->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  BSTR version = nullptr;
  EXPECT_EQ(account->GetVersion(&version), S_OK);
  EXPECT_EQ(SysStringLen(version), 59u);
  SysFreeString(version);
  // This release goes to the outer object's count, bringing it back to its starting 1.
  account->Release();
  EXPECT_EQ(outer.references_, 1u);

  // The inner object's own Release drops its count to zero. After that, nothing keeps the module
  // loaded.
  EXPECT_EQ(outer.inner_->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}
