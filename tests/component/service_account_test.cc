#include "component/service_account.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/holders.h"
#include "support/debug_capture.h"

namespace {

// The whole version report, as callers compare it: four lines, each ended by a line feed.
constexpr char16_t kVersionText[] =
    u"{\n"
    u"   \"architecture\" : \"64 bit\",\n"
    u"   \"version\" : \"" TOVREL_VERSION
    "\"\n"
    u"}\n";

ComPtr<IServiceAccount> NewAccount() {
  ComPtr<IServiceAccount> account;
  EXPECT_EQ(CServiceAccount::CreateInstance(account.Receive()), S_OK);
  return account;
}

}  // namespace

TEST(ServiceAccountGetVersion, ReturnsTheExact59CharacterReport) {
  ComPtr<IServiceAccount> account = NewAccount();
  ScopedBstr version;
  ASSERT_EQ(account->GetVersion(version.Receive()), S_OK);
  ASSERT_NE(version.Get(), nullptr);
  EXPECT_EQ(SysStringLen(version.Get()), 59u);
  EXPECT_EQ(std::u16string(version.Get(), SysStringLen(version.Get())), kVersionText);
  EXPECT_EQ(std::u16string(kVersionText).size(), 59u);

  // Each call hands out a new string of its own.
  ScopedBstr again;
  ASSERT_EQ(account->GetVersion(again.Receive()), S_OK);
  EXPECT_NE(again.Get(), version.Get());
  EXPECT_EQ(std::u16string(again.Get()), kVersionText);
}

TEST(ServiceAccountGetVersion, NullOutPointerIsRefused) {
  DebugOutputCapture capture;  // the failure's assertion report
  ComPtr<IServiceAccount> account = NewAccount();
  EXPECT_EQ(account->GetVersion(nullptr), E_INVALIDARG);
  EXPECT_NE(capture.Text().find("CServiceAccount::GetVersion"), std::string::npos)
      << capture.Text();
}

TEST(ServiceAccountObject, QueryInterfaceAnswersThreeInterfaces) {
  ComPtr<IServiceAccount> account = NewAccount();
  for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID_IServiceAccount}) {
    void* object = nullptr;
    ASSERT_EQ(account->QueryInterface(*iid, &object), S_OK);
    // One object behind every interface it answers.
    EXPECT_EQ(object, static_cast<void*>(account.Get()));
    static_cast<IUnknown*>(object)->Release();
  }
  for (const IID* iid : {&IID_IStream, &IID_IClassFactory, &IID_IMalloc, &IID_NULL}) {
    void* object = reinterpret_cast<void*>(0x10);
    EXPECT_EQ(account->QueryInterface(*iid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
  }
}

TEST(ServiceAccountObject, ReferencesCountUpAndDown) {
  ComPtr<IServiceAccount> account = NewAccount();
  EXPECT_EQ(account->AddRef(), 2u);
  void* dispatch = nullptr;
  ASSERT_EQ(account->QueryInterface(IID_IDispatch, &dispatch), S_OK);
  EXPECT_EQ(account->Release(), 2u);
  EXPECT_EQ(static_cast<IDispatch*>(dispatch)->Release(), 1u);
}

// Nothing confines an object to one thread, so references taken and dropped on several
// threads at once must all count: a lost update would free the object under its users or
// leak it.
TEST(ServiceAccountObject, ReferencesCountFromManyThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200000;
  ComPtr<IServiceAccount> account = NewAccount();
  IServiceAccount* object = account.Get();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([object] {
      for (int i = 0; i < kPerThread; ++i) object->AddRef();
    });
  }
  for (std::thread& thread : threads) thread.join();
  ULONG expected = 1u + kThreads * kPerThread;
  ULONG counted = object->AddRef() - 1;
  ASSERT_EQ(counted, expected) << "lost references; the object is leaked, not freed early";

  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([object] {
      for (int i = 0; i < kPerThread; ++i) object->Release();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The test's own extra reference and the holder's remain.
  EXPECT_EQ(object->Release(), 1u);
}
