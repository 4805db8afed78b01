// The inside of the proxy script sandbox: one duktape heap holding the PAC helper functions
// and one script, with a cap on the memory the heap may take. It runs in the sandbox process;
// the limits on time live there too (sandbox_main.cc), as a heap cannot stop itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct duk_hthread;

namespace pac_sandbox {

// What the helpers see of the world; each part unset means the real one.
struct World {
  std::optional<int64_t> now_ms;
  std::optional<std::map<std::string, std::vector<std::string>>> hosts;
  std::optional<std::vector<std::string>> my_addresses;
};

// How long one name lookup may take before the name counts as unresolvable.
constexpr int kResolveTimeoutMs = 2000;

// What the helpers keep between calls: the world they answer from and the names looked up
// lately, so that a script asking about the same name in every call waits for it once.
struct HelperState {
  World world;
  struct Lookup {
    std::vector<std::string> addresses;
    int64_t expires_ms = 0;  // on the monotonic clock
  };
  std::map<std::string, Lookup> lookups;
};

class ScriptRuntime {
 public:
  // A heap that refuses allocations beyond `memory_limit` bytes in all.
  ScriptRuntime(size_t memory_limit, World world);
  ~ScriptRuntime();
  ScriptRuntime(const ScriptRuntime&) = delete;
  ScriptRuntime& operator=(const ScriptRuntime&) = delete;

  // False when the heap could not be made or the helpers not installed.
  bool ok() const { return context_ != nullptr; }

  // Compiles and runs the script's top level; false with a reason when it does not compile,
  // throws, or leaves no FindProxyForURL function.
  bool Load(const std::string& script, std::string* reason);

  // FindProxyForURL(url, host): true with the answer, or false with a reason when it throws
  // or answers with something other than a string.
  bool Call(const std::string& url, const std::string& host, std::string* answer,
            std::string* reason);

 private:
  struct Budget {
    size_t limit = 0;
    size_t used = 0;
    bool refused = false;
  };
  static void* Allocate(void* budget, size_t size);
  static void* Reallocate(void* budget, void* block, size_t size);
  static void Release(void* budget, void* block);
  std::string ErrorText(const char* what);

  Budget budget_;
  HelperState helpers_;
  duk_hthread* context_ = nullptr;
};

// Installs the PAC helper functions (and a silent alert) as globals of `context`, answering
// from `state`, which must outlive the heap. Used by the runtime, and by a benchmark's plain
// heap.
bool InstallProxyHelpers(duk_hthread* context, HelperState* state);

}  // namespace pac_sandbox
