/*
 * Tests cover the module's exported DllGetClassObject and DllCanUnloadNow entry points, the class
 * factory they return and a fresh service account object reached through IDispatch. The tests
 * expect DllCanUnloadNow to report S_FALSE while a created object or a server lock is held, and
 * S_OK once both are released.
 */
#include "tovrel/module.h"

#include <gtest/gtest.h>

#include "tovrel/tovrel_interface.h"
#include "utilities/core/holders.h"

// The exported entry points are called directly rather than through COM activation.
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
extern "C" HRESULT DllCanUnloadNow();

TEST(Module, ClassObjectAnswers) {
  // A non-null starting value lets the test see that a failing call writes nullptr into the out
  // pointer.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(DllGetClassObject(IID_IDispatch, IID_IClassFactory, &object),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  // A null out pointer yields E_POINTER even for the supported class ID.
  EXPECT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IStream, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory)),
            S_OK);
  ComPtr<IClassFactory> again;
  ASSERT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IUnknown, reinterpret_cast<void**>(&again)),
            S_OK);
  // Queries for IClassFactory and for IUnknown must return one factory, so identity is compared
  // through IUnknown pointers.
  EXPECT_EQ(static_cast<IUnknown*>(factory.Get()), static_cast<IUnknown*>(again.Get()));
}

TEST(Module, ObjectsAndLocksKeepTheModuleLoaded) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory)),
            S_OK);
  // Holding only a class factory reference does not keep the module loaded.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  ComPtr<IServiceAccount> account;
  ASSERT_EQ(
      factory->CreateInstance(nullptr, IID_IServiceAccount, reinterpret_cast<void**>(&account)),
      S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  account.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  // Each LockServer(TRUE) holds the module until a matching LockServer(FALSE).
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
                              reinterpret_cast<void**>(&factory)),
            S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch)),
            S_OK);
  // With no registered type library, the object still reports one type info, but name lookup,
  // Invoke and GetTypeInfo all fail with TYPE_E_LIBNOTREGISTERED.
  UINT count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  OLECHAR name[] = u"GetVersion";
  OLECHAR* names[] = {name};
  DISPID id = 0;
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), TYPE_E_LIBNOTREGISTERED);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(dispatch->Invoke(DISPID_GetVersion, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr,
                             nullptr, nullptr),
            TYPE_E_LIBNOTREGISTERED);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(dispatch->GetTypeInfo(0, 0, &info), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(info, nullptr);
}
