// The holders' receiving rule, checked in every build: an out-parameter goes only into an
// empty holder, and what it receives is freed by the holder.
#include "core/holders.h"

#include <gtest/gtest.h>

#include "core/openssl_ptr.h"

namespace {

HRESULT MakeTaskText(char** out) {
  *out = static_cast<char*>(CoTaskMemAlloc(4));
  if (*out == nullptr) return E_OUTOFMEMORY;
  (*out)[0] = 0;
  return S_OK;
}

HRESULT MakeBio(BIO** out) {
  *out = BIO_new(BIO_s_mem());
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

TEST(HoldersReceive, AnEmptyHolderTakesTheOutParameter) {
  ScopedCoMem<char> text;
  ASSERT_EQ(MakeTaskText(text.Receive()), S_OK);
  EXPECT_NE(text.Get(), nullptr);

  UniquePtr<BIO> bio;
  ASSERT_EQ(MakeBio(Receive(bio)), S_OK);
  EXPECT_NE(bio, nullptr);
}

// Receiving again would lose the first object: the process stops rather than leak it, in
// release builds too.
TEST(HoldersReceiveDeathTest, AHolderThatIsNotEmptyAborts) {
  ScopedCoMem<char> text;
  ASSERT_EQ(MakeTaskText(text.Receive()), S_OK);
  EXPECT_DEATH((void)MakeTaskText(text.Receive()), "receiving into a holder that is not empty");

  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  ASSERT_NE(bio, nullptr);
  EXPECT_DEATH((void)MakeBio(Receive(bio)), "receiving into a holder that is not empty");
}

TEST(ScopedHandle, AFailedOpenIsEmpty) {
  ScopedHandle handle(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(handle);
  handle.Reset(INVALID_HANDLE_VALUE);
  EXPECT_EQ(handle.Get(), nullptr);
}

}  // namespace
