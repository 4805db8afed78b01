/*
 * Covers four stream helpers. ReadStreamToBuffer copies a whole IStream into a new array,
 * optionally followed by two zero bytes. CreateStreamOnBuffer copies bytes into a fresh memory
 * stream, and LockHGlobalStream exposes a memory stream's own bytes. LoadFileToIStream reads a
 * file into a stream with one zero byte after it. Memory streams from CreateStreamOnHGlobal give
 * real behaviour, while FakeStream injects seek and read failures and reported sizes.
 * Out-parameters are preset to sentinels so each test can see that failures clear them.
 */
#include "core/stream_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/fake_stream.h"
#include "support/fifo_wait.h"
#include "support/temp_files.h"
#include "support/wide_text.h"
#include "core/holders.h"

namespace {

// The write leaves the stream positioned at the end of its content, and tests move it with SeekTo
// where they need another start.
ComPtr<IStream> MemoryStream(const std::string& content) {
  ComPtr<IStream> stream;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
  ULONG written = 0;
  EXPECT_EQ(stream->Write(content.data(), static_cast<ULONG>(content.size()), &written), S_OK);
  return stream;
}

// A zero move from the current position reports where the stream stands without changing it.
uint64_t Position(IStream* stream) {
  LARGE_INTEGER zero = {};
  ULARGE_INTEGER position = {};
  EXPECT_EQ(stream->Seek(zero, STREAM_SEEK_CUR, &position), S_OK);
  return position.QuadPart;
}

void SeekTo(IStream* stream, int64_t offset) {
  LARGE_INTEGER move = {};
  move.QuadPart = offset;
  ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
}

// A non-null pointer preset into out-parameters; finding null afterwards shows that the call
// cleared them.
BYTE* const kSentinel = reinterpret_cast<BYTE*>(0x10);

using test_support::ReturnsWithoutWaitingOn;

}  // namespace

TEST(ReadStreamToBuffer, ReadsFromTheStartWhateverThePosition) {
  struct Case {
    std::string content;
    bool terminator;
    int64_t start;  // where the stream stands before the call
  } cases[] = {
      {"0123456789", true, 0},  {"0123456789", true, 4}, {"0123456789", true, 10},
      {"0123456789", false, 7}, {"", true, 0},           {"", false, 0},
  };
  for (const Case& c : cases) {
    ComPtr<IStream> stream = MemoryStream(c.content);
    SeekTo(stream.Get(), c.start);
    ScopedArray<BYTE> buffer;
    // Preset so that the check below shows the size being overwritten.
    uint32_t size = 99;
    ASSERT_EQ(ReadStreamToBuffer(stream.Get(), c.terminator, buffer.Receive(), &size), S_OK);
    // Even empty content without a terminator yields an allocated buffer, not null.
    ASSERT_NE(buffer.Get(), nullptr);
    std::string expected = c.content;
    // The terminator is two zero bytes, so "0123456789" with it gives 12.
    if (c.terminator) expected.append(2, '\0');
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Get()), size), expected);
    // The read leaves the stream at its end, not back where it stood.
    EXPECT_EQ(Position(stream.Get()), c.content.size());
  }
}

TEST(ReadStreamToBuffer, SizePlaceIsOptional) {
  ComPtr<IStream> stream = MemoryStream("abc");
  ScopedArray<BYTE> buffer;
  ASSERT_EQ(ReadStreamToBuffer(stream.Get(), true, buffer.Receive()), S_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer.Get()), "abc");
}

TEST(ReadStreamToBuffer, FailuresClearBothPlaces) {
  struct Case {
    HRESULT seek;
    HRESULT read;
    uint64_t reported_size;
    bool terminator;
    HRESULT expected;
  } cases[] = {
      {STG_E_INVALIDFUNCTION, S_OK, 3, true, STG_E_INVALIDFUNCTION},
      {S_OK, STG_E_MEDIUMFULL, 3, true, STG_E_MEDIUMFULL},
      {S_OK, S_OK, 0x100000000ull, false, E_FAIL},  // 4 GiB
      {S_OK, S_OK, 0xFFFFFFFFull, true, E_FAIL},    // the terminator would not fit 32 bits
  };
  // In the last case, 0xFFFFFFFF plus the two terminator bytes is 0x100000001, one bit past 32.
  for (const Case& c : cases) {
    auto* fake = new FakeStream("abc");
    ComPtr<IStream> stream(fake);
    fake->seek_result = c.seek;
    fake->read_result = c.read;
    fake->SetReportedSize(c.reported_size);
    BYTE* buffer = kSentinel;
    uint32_t size = 99;
    EXPECT_EQ(ReadStreamToBuffer(stream.Get(), c.terminator, &buffer, &size), c.expected);
    // Every failure, whether from the seek, the read or the size check, leaves null and zero
    // behind.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
  }
  BYTE* buffer = kSentinel;
  uint32_t size = 99;
  EXPECT_EQ(ReadStreamToBuffer(nullptr, true, &buffer, &size), E_INVALIDARG);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u);
  ComPtr<IStream> stream = MemoryStream("abc");
  size = 99;
  // With no place for the buffer the call is refused, and the size place is still zeroed.
  EXPECT_EQ(ReadStreamToBuffer(stream.Get(), true, nullptr, &size), E_INVALIDARG);
  EXPECT_EQ(size, 0u);
}

TEST(CreateStreamOnBuffer, CopiesTheBytesAndRewinds) {
  const char bytes[] = "key\0file";  // an embedded zero is content like any other byte
  ComPtr<IStream> stream;
  // Eight bytes: the literal's own final zero is not part of the stream.
  ASSERT_EQ(CreateStreamOnBuffer(bytes, 8, stream.Receive()), S_OK);
  // The new stream is rewound, so it can be read at once.
  EXPECT_EQ(Position(stream.Get()), 0u);
  char read_back[16] = {};
  ULONG read = 0;
  ASSERT_EQ(stream->Read(read_back, sizeof(read_back), &read), S_OK);
  EXPECT_EQ(std::string(read_back, read), std::string(bytes, 8));

  ComPtr<IStream> empty;
  ASSERT_EQ(CreateStreamOnBuffer(bytes, 0, empty.Receive()), S_OK);
  STATSTG stat = {};
  ASSERT_EQ(empty->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 0u);
}

TEST(CreateStreamOnBuffer, RefusedArguments) {
  const char bytes[] = "x";
  IStream* stream = reinterpret_cast<IStream*>(0x10);
  EXPECT_EQ(CreateStreamOnBuffer(nullptr, 1, &stream), E_INVALIDARG);
  EXPECT_EQ(stream, nullptr);
  stream = reinterpret_cast<IStream*>(0x10);
  // bytes holds only two characters, so this length must be refused before any copy is made; the
  // refusal still clears the out-parameter.
  EXPECT_EQ(CreateStreamOnBuffer(bytes, 0x7FFFFFFF, &stream), E_INVALIDARG);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(CreateStreamOnBuffer(bytes, 1, nullptr), E_INVALIDARG);
}

TEST(LockHGlobalStream, GivesTheStreamsOwnBytes) {
  ComPtr<IStream> stream = MemoryStream("hello");
  BYTE* data = nullptr;
  uint64_t size = 0;
  ASSERT_EQ(LockHGlobalStream(stream.Get(), &data, &size), S_OK);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "hello");
  data[0] = 'j';  // writes land in the stream itself
  HGLOBAL memory = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(stream.Get(), &memory), S_OK);
  // LockHGlobalStream leaves the memory locked; the test unlocks it through the stream's own
  // HGLOBAL before reading again.
  GlobalUnlock(memory);
  ScopedArray<BYTE> buffer;
  ASSERT_EQ(ReadStreamToBuffer(stream.Get(), true, buffer.Receive()), S_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer.Get()), "jello");
}

TEST(LockHGlobalStream, RefusedArgumentsClearThePlaces) {
  ComPtr<IStream> stream = MemoryStream("x");
  // A FakeStream is expected to be refused in the same way as a missing argument.
  ComPtr<IStream> not_memory(new FakeStream("x"));
  struct Case {
    IStream* stream;
    bool data;
    bool size;
  } cases[] = {
      {nullptr, true, true},
      {stream.Get(), false, true},
      {stream.Get(), true, false},
      {not_memory.Get(), true, true},
  };
  for (const Case& c : cases) {
    BYTE* data = kSentinel;
    uint64_t size = 99;
    EXPECT_EQ(LockHGlobalStream(c.stream, c.data ? &data : nullptr, c.size ? &size : nullptr),
              E_INVALIDARG);
    // Only the places that were passed are checked, and each of them must come back cleared.
    if (c.data) {
      EXPECT_EQ(data, nullptr);
    }
    if (c.size) {
      EXPECT_EQ(size, 0u);
    }
  }
}

namespace {

// A file in the test's own temporary folder, removed with the fixture.
class LoadFileToIStreamTest : public ::testing::Test {
 protected:
  // Stops before the test body if the temporary folder could not be made.
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }

  // Returns the path widened for the loader; the file lives in folder_ and goes away with it.
  std::u16string Write(const std::string& name, const std::string& content) {
    const std::string path = folder_.File(name);
    EXPECT_TRUE(test_support::WriteFile(path, content));
    return test_support::Wide(path);
  }

  test_support::TempDir folder_;
};

std::string StreamBytes(IStream* stream) {
  ScopedArray<BYTE> buffer;
  uint32_t size = 0;
  // Read without a terminator, so the zero byte that LoadFileToIStream appends is seen as content.
  EXPECT_EQ(ReadStreamToBuffer(stream, false, buffer.Receive(), &size), S_OK);
  return std::string(reinterpret_cast<char*>(buffer.Get()), size);
}

}  // namespace

TEST_F(LoadFileToIStreamTest, ContentFollowedByOneZeroByte) {
  struct Case {
    std::string content;
  } cases[] = {{""},
               {"{\"type\": \"service_account\"}\n"},
               {std::string("a\0b", 3)},
               {std::string(100000, 'k')}};
  int index = 0;
  for (const Case& c : cases) {
    std::u16string path = Write("file" + std::to_string(index++), c.content);
    ComPtr<IStream> stream;
    ASSERT_EQ(LoadFileToIStream(path.c_str(), stream.Receive()), S_OK);
    EXPECT_EQ(Position(stream.Get()), 0u);
    // An empty file gives a stream of one zero byte, and "a\0b" gives a, 0, b, 0.
    EXPECT_EQ(StreamBytes(stream.Get()), c.content + std::string(1, '\0'));
  }
}

TEST_F(LoadFileToIStreamTest, FailuresLeaveNoStream) {
  IStream* stream = reinterpret_cast<IStream*>(0x10);
  // A name next to an existing file, so only the file itself is missing.
  std::u16string missing = Write("present", "x") + u"-missing";
  EXPECT_EQ(LoadFileToIStream(missing.c_str(), &stream), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(stream, nullptr);

  // Under a folder that does not exist, the error changes to path not found.
  std::u16string no_folder = missing + u"/inside";
  stream = reinterpret_cast<IStream*>(0x10);
  EXPECT_EQ(LoadFileToIStream(no_folder.c_str(), &stream),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(stream, nullptr);

  stream = reinterpret_cast<IStream*>(0x10);
  EXPECT_EQ(LoadFileToIStream(nullptr, &stream), E_INVALIDARG);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(LoadFileToIStream(Write("y", "y").c_str(), nullptr), E_INVALIDARG);
}

// A key path may name a FIFO, a socket or a device by mistake or by malice: the load must not
// wait on it (a FIFO's open waits for a writer that may never come) and refuses it as it
// refuses a folder.
TEST_F(LoadFileToIStreamTest, NamesOfThingsThatAreNotFilesAreRefusedWithoutWaiting) {
  std::string fifo = folder_.File("key.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::u16string wide_fifo(fifo.begin(), fifo.end());
  HRESULT hr = S_OK;
  IStream* stream = reinterpret_cast<IStream*>(0x10);
  EXPECT_TRUE(
      ReturnsWithoutWaitingOn(fifo, [&] { hr = LoadFileToIStream(wide_fifo.c_str(), &stream); }));
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(stream, nullptr);
  // Releases a stream that was returned against expectations, so the failing test does not leak
  // it.
  if (stream != nullptr && stream != reinterpret_cast<IStream*>(0x10)) stream->Release();

  // A device that reads empty, one that reads endlessly, and a folder are all refused with the
  // FIFO's error.
  for (const char16_t* path : {u"/dev/null", u"/dev/zero", u"/tmp"}) {
    SCOPED_TRACE(std::string(path, path + std::char_traits<char16_t>::length(path)));
    stream = reinterpret_cast<IStream*>(0x10);
    EXPECT_EQ(LoadFileToIStream(path, &stream), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(stream, nullptr);
  }
}

// A file too large for a memory stream is refused from its size, as the stream would refuse
// it after the read, and one of 4 GiB or more as before. The files are sparse, and the check
// runs in a child process whose address space cannot take a buffer of such a size: a load that
// still read first would fail to allocate (E_OUTOFMEMORY) or be killed, not refuse.
TEST_F(LoadFileToIStreamTest, FilesTooLargeForAStreamAreRefusedBeforeTheyAreRead) {
  struct Case {
    int64_t size;
    HRESULT expected;
  } const cases[] = {
      {2147483646ll, E_INVALIDARG},  // with its terminator, the stream's limit
      {3ll << 30, E_INVALIDARG},     // 3 GiB
      {4294967294ll, E_INVALIDARG},  // the largest size the reader measures
      {4294967295ll, E_FAIL},        // 4 GiB - 1 and more: refused as too large
      {5ll << 30, E_FAIL},
  };
  std::vector<std::u16string> paths;
  for (const Case& c : cases) {
    std::u16string path = Write("large" + std::to_string(c.size), "");
    std::string native(path.begin(), path.end());
    // truncate extends the empty file without writing data, so even 5 GiB takes no disk space.
    ASSERT_EQ(truncate(native.c_str(), c.size), 0);
    paths.push_back(path);
  }
  // The threadsafe style runs the child as a fresh run of the test binary rather than as a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto load_all = [&] {
    // Room for what the process has mapped already and 512 MiB more, never gigabytes.
    unsigned long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    // Exit codes tell the outcomes apart: 3 for statm, 4 for setrlimit, 1 for a failing case, and
    // 0 when every case matched.
    if (statm == nullptr || fscanf(statm, "%lu", &pages) != 1) _exit(3);
    fclose(statm);
    // statm's first field is the mapped size in pages; at 50000 pages of 4096 bytes that is about
    // 195 MiB, plus 512 MiB.
    rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (512ull << 20);
    struct rlimit limit = {room, room};
    // RLIMIT_AS caps the whole address space, so the child cannot allocate a buffer of 2 GiB or
    // more.
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
    for (size_t i = 0; i < paths.size(); ++i) {
      IStream* stream = reinterpret_cast<IStream*>(0x10);
      HRESULT hr = LoadFileToIStream(paths[i].c_str(), &stream);
      // A case passes only with the expected code and a cleared out-parameter; the message on
      // stderr names the case that failed.
      if (hr != cases[i].expected || stream != nullptr) {
        fprintf(stderr, "case %zu: 0x%08x\n", i, static_cast<unsigned>(hr));
        _exit(1);
      }
    }
    _exit(0);
  };
  // Only the exit code is checked, and any stderr text is accepted.
  EXPECT_EXIT(load_all(), ::testing::ExitedWithCode(0), "");
}
