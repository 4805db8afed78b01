// The registrar on Windows: the script reader and the registry work are the Linux platform's
// (registry/registrar_script, registry/registrar_trees); what keeps two registrations apart is
// a named mutex of the session instead of the hive files' lock.
#include "platform/registrar.h"

#include <new>
#include <vector>

#include "registry/registrar_trees.h"

namespace {

using tovrel::platform::registrar::ReadScript;
using tovrel::platform::registrar::ResourceText;
using tovrel::platform::registrar::ScriptTree;
using tovrel::platform::registrar::WriteTrees;

// Held while a registration writes: one mutex for per-user registration and one for the
// machine's, shared by every process of the session through its name. A thread that holds it
// may take it again (units nest, and each run inside a unit takes it too).
class RegistrationLock {
 public:
  explicit RegistrationLock(BOOL per_user)
      : mutex_(CreateMutexW(nullptr, FALSE,
                            per_user != FALSE ? L"Local\\Tovrel.Registration.User"
                                              : L"Local\\Tovrel.Registration.Machine")) {
    if (mutex_ == nullptr) {
      status_ = HRESULT_FROM_WIN32(GetLastError());
      return;
    }
    DWORD wait = WaitForSingleObject(mutex_, INFINITE);
    // An abandoned mutex is still ours: the registration that died half way is undone or
    // redone by the one that now runs.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
      status_ = HRESULT_FROM_WIN32(wait == WAIT_FAILED ? GetLastError() : ERROR_TIMEOUT);
      return;
    }
    held_ = true;
  }
  ~RegistrationLock() {
    if (held_) ReleaseMutex(mutex_);
    if (mutex_ != nullptr) CloseHandle(mutex_);
  }
  RegistrationLock(const RegistrationLock&) = delete;
  RegistrationLock& operator=(const RegistrationLock&) = delete;

  HRESULT status() const { return status_; }

 private:
  HANDLE mutex_;
  HRESULT status_ = S_OK;
  bool held_ = false;
};

HRESULT Run(WStringView script, BOOL do_register, BOOL per_user,
            const RegistrarReplacement* replacements, UINT count) {
  std::vector<ScriptTree> trees;
  HRESULT hr = ReadScript(script, replacements, count, &trees);
  if (FAILED(hr)) return hr;
  RegistrationLock lock(per_user);
  if (FAILED(lock.status())) return lock.status();
  return WriteTrees(trees, do_register, per_user);
}

// No exception leaves the module: an allocation that fails is E_OUTOFMEMORY.
template <typename Work>
HRESULT NoThrow(Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

extern "C" {

HRESULT RegistrarRunScript(const WCHAR* script, BOOL do_register, BOOL per_user,
                           const RegistrarReplacement* replacements, UINT count) {
  return NoThrow([&]() -> HRESULT {
    if (script == nullptr || (replacements == nullptr && count != 0)) return E_INVALIDARG;
    return Run(script, do_register, per_user, replacements, count);
  });
}

HRESULT RegistrarRunResource(HMODULE module, UINT id, BOOL do_register, BOOL per_user,
                             const RegistrarReplacement* replacements, UINT count) {
  return NoThrow([&]() -> HRESULT {
    if (replacements == nullptr && count != 0) return E_INVALIDARG;
    WString text;
    HRESULT hr = ResourceText(module, id, &text);
    if (FAILED(hr)) return hr;
    return Run(text, do_register, per_user, replacements, count);
  });
}

HRESULT RegistrarRunUnit(BOOL per_user, HRESULT (*unit)(void* context), void* context) {
  return NoThrow([&]() -> HRESULT {
    if (unit == nullptr) return E_INVALIDARG;
    RegistrationLock lock(per_user);
    if (FAILED(lock.status())) return lock.status();
    return unit(context);
  });
}

}  // extern "C"
