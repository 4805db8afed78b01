#include "auth/secret_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/stream_helpers.h"

namespace {

TEST(WipeMemoryStream, ZeroesTheWholeBlockAndKeepsTheStreamUsable) {
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";
  ComPtr<IStream> stream;
  ASSERT_EQ(S_OK, CreateStreamOnBuffer(secret.c_str(), secret.size() + 1, stream.Receive()));
  HGLOBAL memory = nullptr;
  ASSERT_EQ(S_OK, GetHGlobalFromStream(stream.Get(), &memory));
  const SIZE_T size = GlobalSize(memory);
  ASSERT_GE(size, secret.size() + 1);

  WipeMemoryStream(stream.Get());

  const BYTE* bytes = static_cast<const BYTE*>(GlobalLock(memory));
  ASSERT_NE(nullptr, bytes);
  size_t nonzero = 0;
  for (SIZE_T at = 0; at < size; ++at) nonzero += bytes[at] != 0;
  GlobalUnlock(memory);
  EXPECT_EQ(0u, nonzero);

  // Only the content is gone: the stream still reads, as zeros of the same length.
  STATSTG stat = {};
  ASSERT_EQ(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
  EXPECT_EQ(secret.size() + 1, stat.cbSize.QuadPart);
}

TEST(ScopedKeyFileStream, WipesAndReleasesItsReference) {
  ComPtr<IStream> stream;
  ASSERT_EQ(S_OK, CreateStreamOnBuffer("key text", 9, stream.Receive()));
  stream->AddRef();  // the holder's reference
  { ScopedKeyFileStream held(stream.Get()); }
  EXPECT_EQ(2u, stream->AddRef());  // ours and this one: the holder gave its own back
  stream->Release();

  HGLOBAL memory = nullptr;
  ASSERT_EQ(S_OK, GetHGlobalFromStream(stream.Get(), &memory));
  const char* bytes = static_cast<const char*>(GlobalLock(memory));
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ(std::string(9, '\0'), std::string(bytes, 9));
  GlobalUnlock(memory);
}

}  // namespace
