// The platform's exported calls when memory runs out: each returns its failure value (with
// ERROR_NOT_ENOUGH_MEMORY as the last error, or as the code it returns) instead of letting
// std::bad_alloc out into its C caller, and works again once memory is back.
//
// This binary replaces operator new (plain and no-throw) and operator delete: they allocate
// with malloc, and fail every allocation of a thread inside a NoMemory scope.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/registry_test_support.h"
#include "support/case_names.h"

namespace {
thread_local bool t_no_memory = false;
}  // namespace

void* operator new(std::size_t size) {
  if (t_no_memory) throw std::bad_alloc();
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
// The no-throw form too: the component allocates with it and frees with plain delete, so the
// two must come from the same allocator (AddressSanitizer reports a mismatch otherwise).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (t_no_memory) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
// Not inlined into the tests' own delete expressions, where the compiler would pair its
// idea of operator new with free() and warn.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace {

// Every allocation of this thread fails while it lives.
class NoMemory {
 public:
  NoMemory() { t_no_memory = true; }
  ~NoMemory() { t_no_memory = false; }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

// What a call answered without memory: whether it returned its failure value (or the code it
// returns for a lack of memory), and the last error right after it.
struct Answer {
  bool failed = false;
  DWORD last_error = 0;
};

template <typename Call>
Answer WithoutMemory(Call call) {
  Answer answer;
  SetLastError(ERROR_SUCCESS);
  {
    NoMemory scope;
    answer.failed = call();
  }
  answer.last_error = GetLastError();
  return answer;
}

class AllocationFailure : public tovrel::testing::PrivateHives {};

TEST_F(AllocationFailure, ExportedCallsAnswerWithTheirFailureValue) {
  // What the calls work on, made while memory lasts.
  HINTERNET session = WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  ASSERT_NE(session, nullptr);
  HINTERNET connect = WinHttpConnect(session, u"example.com", 443, 0);
  ASSERT_NE(connect, nullptr);
  HINTERNET request = WinHttpOpenRequest(connect, u"POST", u"/token", nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  ASSERT_NE(request, nullptr);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Example", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string library_path(TOVREL_TYPELIB_FILE,
                                    TOVREL_TYPELIB_FILE + sizeof(TOVREL_TYPELIB_FILE) - 1);
  setenv("TZ", "Europe/Amsterdam", 1);

  // Calls that answer with a value and the last error: the last error must say why.
  struct Row {
    const char* name;
    std::function<bool()> call;  // true when the call returned its failure value
    bool sets_last_error;
  };
  const DWORD value = 1;
  const Row rows[] = {
      {"WinHttpOpen",
       [] {
         return WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC) == nullptr;
       },
       true},
      {"WinHttpConnect", [&] { return WinHttpConnect(session, u"example.com", 443, 0) == nullptr; },
       true},
      {"WinHttpOpenRequest",
       [&] {
         return WinHttpOpenRequest(connect, u"GET", u"/", nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, 0) == nullptr;
       },
       true},
      {"WinHttpAddRequestHeaders",
       [&] {
         return !WinHttpAddRequestHeaders(request, u"X-Example: 1", static_cast<DWORD>(-1),
                                          WINHTTP_ADDREQ_FLAG_ADD);
       },
       true},
      {"GetTimeZoneInformation",
       [] {
         TIME_ZONE_INFORMATION info;
         return GetTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID;
       },
       true},
      {"RegOpenKeyExW",
       [] {
         HKEY opened = nullptr;
         return RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Example", 0, KEY_READ, &opened) ==
                ERROR_NOT_ENOUGH_MEMORY;
       },
       false},
      {"RegCreateKeyExW",
       [] {
         HKEY created = nullptr;
         return RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Example\\Child", 0, nullptr, 0,
                                KEY_ALL_ACCESS, nullptr, &created,
                                nullptr) == ERROR_NOT_ENOUGH_MEMORY;
       },
       false},
      {"RegSetValueExW",
       [&] {
         return RegSetValueExW(key, u"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                               sizeof(value)) == ERROR_NOT_ENOUGH_MEMORY;
       },
       false},
      {"RegistrarRunScript",
       [] {
         return RegistrarRunScript(u"HKCU { Software { Example } }", TRUE, TRUE, nullptr, 0) ==
                E_OUTOFMEMORY;
       },
       false},
      {"LoadTypeLib",
       [&] {
         ITypeLib* library = nullptr;
         HRESULT hr = LoadTypeLib(library_path.c_str(), &library);
         bool made = library != nullptr;
         if (made) library->Release();  // the run with memory back
         return hr == E_OUTOFMEMORY && !made;
       },
       false},
      {"SHGetFolderPathW",
       [] {
         WCHAR path[MAX_PATH];
         return SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path) == E_OUTOFMEMORY;
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answer answer = WithoutMemory(row.call);
    EXPECT_TRUE(answer.failed);
    EXPECT_TRUE(!row.sets_last_error || answer.last_error == ERROR_NOT_ENOUGH_MEMORY)
        << "last error " << answer.last_error;
    // Nothing was left locked or half made: with memory back, the same call works.
    EXPECT_FALSE(row.call());
  }
  RegCloseKey(key);
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
}

}  // namespace
