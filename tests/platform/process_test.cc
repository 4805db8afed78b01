// Module file names and handles, thread-local storage slots, the process heap.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/wide_text.h"

namespace tovrel::testing {
namespace {

using test_support::Wide;

// readlink does not add a terminator, so the returned length builds the string. On failure the
// result is empty.
std::string Executable() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// The string is built from the returned length, so a name of 1024 or more units comes back cut
// short.
std::u16string FileNameOf(HMODULE module) {
  WCHAR buffer[1024];
  DWORD length = GetModuleFileNameW(module, buffer, 1024);
  return std::u16string(buffer, length);
}

// Gives an address that lies inside the executable rather than inside the platform library.
int FunctionInThisProgram() { return 42; }

TEST(ModuleTest, FileNamesOfTheExecutableAndOfALibrary) {
  // A null module names the executable, and success leaves ERROR_SUCCESS.
  EXPECT_EQ(FileNameOf(nullptr), Wide(Executable()));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // The module holding a function of the platform library is that library.
  HMODULE platform = nullptr;
  // With FROM_ADDRESS the name argument is really an address, hence the cast. UNCHANGED_REFCOUNT
  // means no matching release is needed.
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const WCHAR*>(&GetModuleFileNameW), &platform));
  ASSERT_NE(platform, nullptr);
  std::u16string path = FileNameOf(platform);
  // "/libtovrel_platform.so" is 22 characters long, so the path must be longer than that to hold a
  // folder before it.
  ASSERT_GT(path.size(), 22u);
  EXPECT_EQ(path[0], u'/');
  EXPECT_EQ(path.substr(path.size() - 22), u"/libtovrel_platform.so");
  // Any address inside gives the same handle; so does the library's name.
  HMODULE again = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const WCHAR*>(&TlsAlloc), &again));
  EXPECT_EQ(again, platform);
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 u"libtovrel_platform.so", &again));
  EXPECT_EQ(again, platform);

  // The executable, by an address in it or by no name.
  HMODULE program = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<const WCHAR*>(&FunctionInThisProgram), &program));
  EXPECT_NE(program, platform);
  EXPECT_EQ(FileNameOf(program), Wide(Executable()));
  // Flags 0 with a null name give the executable, the same as the address inside it.
  ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &again));
  EXPECT_EQ(again, program);
}

TEST(ModuleTest, TruncationAndFailures) {
  std::u16string full = Wide(Executable());
  ASSERT_GT(full.size(), 5u);
  WCHAR buffer[8];
  // Fills the buffer with 0x55 bytes, so any untouched WCHAR reads 0x5555.
  std::memset(buffer, 0x55, sizeof(buffer));
  // With room for 5, the call copies 4 characters and a terminator, returns the buffer size 5 and
  // sets ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 5), 5u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), full.substr(0, 4));
  EXPECT_EQ(buffer[5], 0x5555);  // nothing past the stated size
  // One slot more than the name's length fits the name and its terminator. The return value is
  // then the length without the terminator.
  std::vector<WCHAR> exact(full.size() + 1);
  EXPECT_EQ(GetModuleFileNameW(nullptr, exact.data(), static_cast<DWORD>(exact.size())),
            full.size());
  EXPECT_EQ(std::u16string(exact.data()), full);

  int local = 0;
  // The address of a stack variable is not a module, so the call returns 0 with
  // ERROR_MOD_NOT_FOUND.
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&local), buffer, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // Starts at 1, so the check below shows that a failed lookup writes null.
  HMODULE module = reinterpret_cast<HMODULE>(1);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  u"libnot-loaded-here.so", &module));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(module, nullptr);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nullptr, &module));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // A null output pointer gives ERROR_INVALID_PARAMETER, unlike the lookups that merely find no
  // module.
  EXPECT_FALSE(GetModuleHandleExW(0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(TlsTest, SlotsArePerThreadAndStartEmpty) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  // Sets a stale code first, which shows that reading a slot holding null resets it to
  // ERROR_SUCCESS.
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a stored null, not a failure
  int mine = 1;
  ASSERT_TRUE(TlsSetValue(slot, &mine));
  int theirs = 2;
  void* seen_first = &theirs;
  void* seen_after = nullptr;
  // The new thread first sees null even though this thread stored a value, and its own store
  // leaves this thread's value in place.
  std::thread other([&] {
    seen_first = TlsGetValue(slot);
    TlsSetValue(slot, &theirs);
    seen_after = TlsGetValue(slot);
  });
  other.join();
  EXPECT_EQ(seen_first, nullptr);
  EXPECT_EQ(seen_after, &theirs);
  EXPECT_EQ(TlsGetValue(slot), &mine);

  // A freed slot handed out again starts empty, here and in threads that used it before.
  ASSERT_TRUE(TlsFree(slot));
  // Freeing twice, or reading or setting a freed slot, fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(TlsFree(slot));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(TlsSetValue(slot, &mine));
  std::vector<DWORD> taken;
  DWORD again = TLS_OUT_OF_INDEXES;
  while ((again = TlsAlloc()) != TLS_OUT_OF_INDEXES && again != slot) taken.push_back(again);
  ASSERT_EQ(again, slot);
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  // All the others run out eventually.
  taken.push_back(slot);
  while ((again = TlsAlloc()) != TLS_OUT_OF_INDEXES) taken.push_back(again);
  // Running out gives TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS, after at least 64 slots.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_GE(taken.size(), 64u);
  // Frees every slot, so tests that run later can allocate again.
  for (DWORD index : taken) EXPECT_TRUE(TlsFree(index));
  EXPECT_EQ(TlsGetValue(TLS_OUT_OF_INDEXES), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(HeapTest, ProcessHeapBlocks) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  // Every call returns the same heap handle.
  EXPECT_EQ(GetProcessHeap(), heap);
  auto* zeroed = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(zeroed[i], 0);
  // A zero-byte request still gives a non-null block distinct from the others, and it must be
  // freed like them.
  void* empty = HeapAlloc(heap, 0, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_NE(empty, zeroed);
  EXPECT_TRUE(HeapFree(heap, 0, zeroed));
  EXPECT_TRUE(HeapFree(heap, 0, empty));
  // Freeing null succeeds.
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  int other = 0;
  // A pointer that is not a heap handle gives no block and ERROR_INVALID_HANDLE.
  EXPECT_EQ(HeapAlloc(&other, 0, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace tovrel::testing
