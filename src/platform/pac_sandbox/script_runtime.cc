// One duktape heap for one proxy script, with an allocation cap.
#include "pac_sandbox/script_runtime.h"

#include <duktape.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace pac_sandbox {

namespace {

// Each block carries its size in front, as duktape's reallocate and free do not say it; the
// header keeps the block aligned as malloc's own.
constexpr size_t kHeader = alignof(std::max_align_t);

// Reasons carry the script's own error text, cut to keep a trace line a line.
constexpr size_t kMaxReasonText = 300;

std::string Cut(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (text.size() > kMaxReasonText) text = text.substr(0, kMaxReasonText) + "...";
  return text;
}

const char* TypeName(duk_context* context, duk_idx_t index) {
  switch (duk_get_type(context, index)) {
    case DUK_TYPE_UNDEFINED:
      return "undefined";
    case DUK_TYPE_NULL:
      return "null";
    case DUK_TYPE_BOOLEAN:
      return "a boolean";
    case DUK_TYPE_NUMBER:
      return "a number";
    case DUK_TYPE_STRING:
      return "a symbol";  // strings themselves are taken before this is asked
    case DUK_TYPE_OBJECT:
      return duk_is_function(context, index) ? "a function" : "an object";
    default:
      return "a value of another type";
  }
}

// Duktape's last resort on an error it cannot throw: the sandbox ends, and its engine reports
// the script as failed.
void Fatal(void*, const char*) { _exit(70); }

}  // namespace

void* ScriptRuntime::Allocate(void* data, size_t size) {
  auto* budget = static_cast<Budget*>(data);
  if (size > budget->limit - budget->used) {
    budget->refused = true;
    return nullptr;
  }
  auto* block = static_cast<char*>(malloc(size + kHeader));
  if (block == nullptr) {
    budget->refused = true;
    return nullptr;
  }
  memcpy(block, &size, sizeof(size));
  budget->used += size;
  return block + kHeader;
}

void* ScriptRuntime::Reallocate(void* data, void* pointer, size_t size) {
  auto* budget = static_cast<Budget*>(data);
  if (pointer == nullptr) return Allocate(data, size);
  char* block = static_cast<char*>(pointer) - kHeader;
  size_t old_size = 0;
  memcpy(&old_size, block, sizeof(old_size));
  if (size > old_size && size - old_size > budget->limit - budget->used) {
    budget->refused = true;
    return nullptr;
  }
  auto* grown = static_cast<char*>(realloc(block, size + kHeader));
  if (grown == nullptr) {
    budget->refused = true;
    return nullptr;
  }
  memcpy(grown, &size, sizeof(size));
  budget->used = budget->used - old_size + size;
  return grown + kHeader;
}

void ScriptRuntime::Release(void* data, void* pointer) {
  if (pointer == nullptr) return;
  auto* budget = static_cast<Budget*>(data);
  char* block = static_cast<char*>(pointer) - kHeader;
  size_t size = 0;
  memcpy(&size, block, sizeof(size));
  budget->used -= size;
  free(block);
}

ScriptRuntime::ScriptRuntime(size_t memory_limit, World world) {
  budget_.limit = memory_limit;
  helpers_.world = std::move(world);
  duk_context* context = duk_create_heap(Allocate, Reallocate, Release, &budget_, Fatal);
  if (context == nullptr) return;
  if (!InstallProxyHelpers(context, &helpers_)) {
    duk_destroy_heap(context);
    return;
  }
  context_ = context;
}

ScriptRuntime::~ScriptRuntime() {
  if (context_ != nullptr) duk_destroy_heap(context_);
}

// The error on top of the stack as a reason, and pops it.
std::string ScriptRuntime::ErrorText(const char* what) {
  std::string line;
  if (duk_is_error(context_, -1)) {
    duk_get_prop_string(context_, -1, "lineNumber");
    if (duk_is_number(context_, -1)) {
      line = " (line " + std::to_string(duk_get_int(context_, -1)) + ")";
    }
    duk_pop(context_);
  }
  // Replaces the error with its text.
  std::string text = std::string(what) + ": " + duk_safe_to_string(context_, -1);
  duk_pop(context_);
  // A syntax error names its line itself.
  if (text.find("(line ") == std::string::npos) text += line;
  if (budget_.refused) {
    text += ", needing more than the " + std::to_string(budget_.limit / (1024 * 1024)) +
            " MiB of memory a script may use";
  }
  return Cut(text);
}

bool ScriptRuntime::Load(const std::string& script, std::string* reason) {
  budget_.refused = false;
  duk_push_string(context_, "script");
  if (duk_pcompile_lstring_filename(context_, 0, script.data(), script.size()) != 0) {
    *reason = ErrorText("the script does not compile");
    return false;
  }
  if (duk_pcall(context_, 0) != DUK_EXEC_SUCCESS) {
    *reason = ErrorText("the script failed while loading");
    return false;
  }
  duk_pop(context_);
  duk_get_global_string(context_, "FindProxyForURL");
  const bool callable = duk_is_function(context_, -1);
  duk_pop(context_);
  if (!callable) {
    *reason = "the script defines no function FindProxyForURL";
    return false;
  }
  return true;
}

bool ScriptRuntime::Call(const std::string& url, const std::string& host, std::string* answer,
                         std::string* reason) {
  budget_.refused = false;
  duk_get_global_string(context_, "FindProxyForURL");
  duk_push_lstring(context_, url.data(), url.size());
  duk_push_lstring(context_, host.data(), host.size());
  if (duk_pcall(context_, 2) != DUK_EXEC_SUCCESS) {
    *reason = ErrorText("FindProxyForURL failed");
    return false;
  }
  bool answered = false;
  if (duk_is_string(context_, -1) && !duk_is_symbol(context_, -1)) {
    duk_size_t length = 0;
    const char* text = duk_get_lstring(context_, -1, &length);
    answer->assign(text, length);
    answered = true;
  } else {
    *reason =
        std::string("FindProxyForURL answered with ") + TypeName(context_, -1) + ", not a string";
  }
  duk_pop(context_);
  return answered;
}

}  // namespace pac_sandbox
