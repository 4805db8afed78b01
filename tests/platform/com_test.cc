#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

TEST(TaskAllocator, GetSizeReportsTheSizeAskedFor) {
  IMalloc* malloc = nullptr;
  ASSERT_EQ(CoGetMalloc(1, &malloc), S_OK);
  void* block = CoTaskMemAlloc(37);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(malloc->GetSize(block), 37u);
  memset(block, 0xAB, 37);
  block = CoTaskMemRealloc(block, 1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(malloc->GetSize(block), 1000u);
  EXPECT_EQ(static_cast<unsigned char*>(block)[36], 0xAB);  // content kept across growth
  EXPECT_EQ(malloc->DidAlloc(block), 1);
  EXPECT_EQ(malloc->GetSize(nullptr), static_cast<SIZE_T>(-1));
  CoTaskMemFree(block);
  CoTaskMemFree(nullptr);
  malloc->Release();
  EXPECT_EQ(CoGetMalloc(0, &malloc), E_INVALIDARG);
  EXPECT_EQ(malloc, nullptr);
}

TEST(Bstr, LengthPrefixedAndTerminated) {
  BSTR text = SysAllocString(u"h\u00E9llo");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 5u);
  EXPECT_EQ(SysStringByteLen(text), 10u);
  EXPECT_EQ(text[5], 0);
  SysFreeString(text);

  const WCHAR embedded[] = {u'a', 0, u'b'};
  text = SysAllocStringLen(embedded, 3);
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(text[2], u'b');
  SysFreeString(text);

  text = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(text), 4u);
  EXPECT_EQ(text[0], 0);
  SysFreeString(text);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  text = SysAllocString(u"");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 0u);
  SysFreeString(text);
}

TEST(GlobalMemory, LockCountAndResize) {
  HGLOBAL memory = GlobalAlloc(GHND, 8);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(GlobalSize(memory), 8u);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(memory));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes[7], 0);  // zero-initialized
  bytes[0] = 42;
  EXPECT_EQ(GlobalUnlock(memory), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(GlobalReAlloc(memory, 4096, GMEM_MOVEABLE), memory);
  EXPECT_EQ(GlobalSize(memory), 4096u);
  EXPECT_EQ(static_cast<unsigned char*>(GlobalLock(memory))[0], 42);
  GlobalUnlock(memory);
  EXPECT_EQ(GlobalFree(memory), nullptr);
}

// A handle is checked without reading through it. After GlobalFree its memory is the heap's
// again and may already hold something else, here bytes laid out as a live block would be (an
// allocation of the same size right after the free usually gets the same memory): the handle
// must still be refused, and nothing may read the freed memory (AddressSanitizer would say so).
TEST(GlobalMemory, FreedHandlesAreRefusedWithoutReadingThem) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, 4096);
  ASSERT_NE(memory, nullptr);
  ASSERT_EQ(GlobalFree(memory), nullptr);
  auto* lookalike = static_cast<uint64_t*>(malloc(4 * sizeof(uint64_t)));
  ASSERT_NE(lookalike, nullptr);
  lookalike[0] = 0x68676C6F62616C21ull;  // a block marker, as a handle check might look for
  lookalike[1] = reinterpret_cast<uint64_t>(lookalike);
  lookalike[2] = 12345;
  lookalike[3] = 0;

  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GlobalSize(memory), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GlobalLock(memory), nullptr);
  EXPECT_EQ(GlobalUnlock(memory), FALSE);
  EXPECT_EQ(GlobalReAlloc(memory, 16, GMEM_MOVEABLE), nullptr);
  EXPECT_EQ(GlobalFree(memory), memory);  // a second free is refused
  IStream* stream = reinterpret_cast<IStream*>(0x10);
  EXPECT_EQ(CreateStreamOnHGlobal(memory, FALSE, &stream), E_INVALIDARG);
  EXPECT_EQ(stream, nullptr);
  free(lookalike);

  // A handle that never was one, too.
  int local = 0;
  EXPECT_EQ(GlobalSize(&local), 0u);
  EXPECT_EQ(GlobalFree(&local), static_cast<HGLOBAL>(&local));
}

// Bytes of a stream that nothing wrote read back as zeros: the gap a write leaves after a seek
// past the end, and what SetSize adds. The block under the stream may still hold an earlier,
// longer content (a key) or fresh heap bytes.
TEST(MemoryStream, BytesNeverWrittenReadAsZeros) {
  const std::string secret(64, 'K');
  auto read_all = [](IStream* stream) {
    LARGE_INTEGER start{};
    EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    STATSTG stat{};
    EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '?');
    ULONG read = 0;
    EXPECT_EQ(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read), S_OK);
    bytes.resize(read);
    return bytes;
  };
  struct Case {
    const char* name;
    bool cut_first;  // write the secret, then cut the stream to nothing
    bool grow_with_set_size;
    int64_t gap;
  } const cases[] = {
      {"write after a seek past the end of a cut stream", true, false, 32},
      {"SetSize growing a cut stream", true, true, 48},
      {"write after a seek past the end of a new stream", false, false, 100000},
      {"SetSize growing a new stream", false, true, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    if (c.cut_first) {
      ASSERT_EQ(stream->Write(secret.data(), static_cast<ULONG>(secret.size()), nullptr), S_OK);
      ULARGE_INTEGER nothing{};
      ASSERT_EQ(stream->SetSize(nothing), S_OK);
    }
    std::string expected(static_cast<size_t>(c.gap), '\0');
    if (c.grow_with_set_size) {
      ULARGE_INTEGER size{};
      size.QuadPart = static_cast<ULONGLONG>(c.gap);
      ASSERT_EQ(stream->SetSize(size), S_OK);
    } else {
      LARGE_INTEGER move{};
      move.QuadPart = c.gap;
      ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
      ASSERT_EQ(stream->Write("x", 1, nullptr), S_OK);
      expected += "x";
    }
    EXPECT_EQ(read_all(stream), expected);
    EXPECT_EQ(stream->Release(), 0u);
  }
  // Fixed blocks are their own address, as the strings WinHTTP hands out are: the caller writes
  // through the handle and frees it with GlobalFree, and a stream refuses a block it cannot grow.
  TEST(GlobalMemory, FixedBlockIsItsOwnAddress) {
    HGLOBAL memory = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, 3);
    ASSERT_NE(memory, nullptr);
    auto* bytes = static_cast<unsigned char*>(memory);
    EXPECT_EQ(bytes[2], 0);
    bytes[0] = 7;
    EXPECT_EQ(GlobalLock(memory), memory);
    EXPECT_EQ(GlobalSize(memory), 3u);
    EXPECT_EQ(GlobalReAlloc(memory, 64, GMEM_MOVEABLE), nullptr);
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(memory, FALSE, &stream), E_INVALIDARG);
    EXPECT_EQ(stream, nullptr);
    // A movable block alive at the same time is still told apart.
    HGLOBAL movable = GlobalAlloc(GMEM_MOVEABLE, 1);
    ASSERT_NE(movable, nullptr);
    EXPECT_EQ(GlobalSize(movable), 1u);
    EXPECT_EQ(GlobalFree(memory), nullptr);
    EXPECT_EQ(GlobalFree(movable), nullptr);
  }

  TEST(MemoryStream, ReadWriteSeekStat) {
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    ASSERT_EQ(stream->Write("hello world", 11, &written), S_OK);
    EXPECT_EQ(written, 11u);

    STATSTG stat;
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 11u);
    EXPECT_EQ(stat.pwcsName, nullptr);

    LARGE_INTEGER move;
    ULARGE_INTEGER position;
    move.QuadPart = -5;
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_END, &position), S_OK);
    EXPECT_EQ(position.QuadPart, 6u);
    char buffer[16] = {};
    ULONG read = 0;
    ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &read), S_OK);
    EXPECT_EQ(read, 5u);
    EXPECT_STREQ(buffer, "world");
    // Reading at the end succeeds with no bytes.
    ASSERT_EQ(stream->Read(buffer, sizeof(buffer), &read), S_OK);
    EXPECT_EQ(read, 0u);
    move.QuadPart = -1;
    EXPECT_EQ(stream->Seek(move, STREAM_SEEK_SET, &position), STG_E_INVALIDFUNCTION);

    // Writing past the end grows the stream; the gap is part of it.
    move.QuadPart = 20;
    ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(stream->Write("!", 1, nullptr), S_OK);
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 21u);

    ULARGE_INTEGER size;
    size.QuadPart = 5;
    ASSERT_EQ(stream->SetSize(size), S_OK);
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 5u);

    HGLOBAL memory = nullptr;
    ASSERT_EQ(GetHGlobalFromStream(stream, &memory), S_OK);
    EXPECT_GE(GlobalSize(memory), 5u);
    EXPECT_EQ(memcmp(GlobalLock(memory), "hello", 5), 0);
    GlobalUnlock(memory);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    unknown->Release();
    EXPECT_EQ(stream->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&unknown)),
              E_NOINTERFACE);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(stream->Release(), 0u);
  }

  TEST(MemoryStream, CallerKeepsTheBlockWithoutDeleteOnRelease) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, 3);
    memcpy(GlobalLock(memory), "abc", 3);
    GlobalUnlock(memory);
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(memory, FALSE, &stream), S_OK);
    char buffer[4] = {};
    ULONG read = 0;
    ASSERT_EQ(stream->Read(buffer, 3, &read), S_OK);
    EXPECT_STREQ(buffer, "abc");
    IStream* copy = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &copy), S_OK);
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    ULARGE_INTEGER all;
    all.QuadPart = ~0ull;
    ULARGE_INTEGER done_read, done_written;
    ASSERT_EQ(stream->CopyTo(copy, all, &done_read, &done_written), S_OK);
    EXPECT_EQ(done_written.QuadPart, 3u);
    copy->Release();
    stream->Release();
    EXPECT_EQ(GlobalSize(memory), 3u);  // still ours
    EXPECT_EQ(GlobalFree(memory), nullptr);
  }

  // A stream over a block that its caller keeps, and frees too early, fails instead of reading
  // the freed memory.
  TEST(MemoryStream, StreamOverABlockFreedByItsOwnerFails) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, 3);
    ASSERT_NE(memory, nullptr);
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(memory, FALSE, &stream), S_OK);
    ASSERT_EQ(GlobalFree(memory), nullptr);
    char buffer[4] = {};
    ULONG count = 7;
    EXPECT_EQ(stream->Read(buffer, 3, &count), E_HANDLE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(stream->Write("abc", 3, &count), E_HANDLE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(stream->Release(), 0u);
  }

  TEST(MemoryStream, ConcurrentReferenceCountingIsExact) {
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([stream] {
        for (int i = 0; i < 10000; ++i) {
          stream->AddRef();
          stream->Release();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stream->Release(), 0u);
  }

  TEST(CriticalSection, IsRecursive) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_EQ(TryEnterCriticalSection(&section), TRUE);
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
    volatile LONG value = 5;
    EXPECT_EQ(InterlockedCompareExchange(&value, 9, 5), 5);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 5), 9);
    EXPECT_EQ(InterlockedIncrement(&value), 10);
    EXPECT_EQ(InterlockedExchange(&value, 3), 10);
    EXPECT_NE(GetCurrentThreadId(), 0u);
  }
