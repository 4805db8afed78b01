// The registrar's runs: a script is read whole (registrar_script), then its trees are written
// to or removed from the registry (registrar_trees) while the registration hive's write lock is
// held.
#include "platform/registrar.h"

#include <string>
#include <vector>

#include "registrar_trees.h"
#include "registry/hive_store.h"
#include "win32/no_throw.h"
#include "win32/wide_path.h"

namespace {

using tovrel::platform::registrar::FromStatus;
using tovrel::platform::registrar::ReadScript;
using tovrel::platform::registrar::ResourceText;
using tovrel::platform::registrar::ScriptTree;
using tovrel::platform::registrar::WriteTrees;
using tovrel::platform::registry::HiveId;
using tovrel::platform::registry::HiveWriteLock;

// The hive that a registration writes to.
HiveId RegistrationHive(BOOL per_user) {
  return per_user != FALSE ? HiveId::kUser : HiveId::kMachine;
}

HRESULT Run(std::u16string_view script, BOOL do_register, BOOL per_user,
            const RegistrarReplacement* replacements, UINT count) {
  std::vector<ScriptTree> trees;
  HRESULT hr = ReadScript(script, replacements, count, &trees);
  if (FAILED(hr)) return hr;
  // The run's writes are one unit: another registration waits for it to end.
  HiveWriteLock lock(RegistrationHive(per_user));
  if (lock.status() != ERROR_SUCCESS) return FromStatus(lock.status());
  return WriteTrees(trees, do_register, per_user);
}

}  // namespace

extern "C" {

HRESULT RegistrarRunScript(const WCHAR* script, BOOL do_register, BOOL per_user,
                           const RegistrarReplacement* replacements, UINT count) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (script == nullptr || (replacements == nullptr && count != 0)) return E_INVALIDARG;
    return Run(std::u16string_view(script, tovrel::platform::WideLength(script)), do_register,
               per_user, replacements, count);
  });
}

HRESULT RegistrarRunResource(HMODULE module, UINT id, BOOL do_register, BOOL per_user,
                             const RegistrarReplacement* replacements, UINT count) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (replacements == nullptr && count != 0) return E_INVALIDARG;
    std::u16string text;
    HRESULT hr = ResourceText(module, id, &text);
    if (FAILED(hr)) return hr;
    return Run(text, do_register, per_user, replacements, count);
  });
}

HRESULT RegistrarRunUnit(BOOL per_user, HRESULT (*unit)(void* context), void* context) {
  return tovrel::platform::NoThrow<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
    if (unit == nullptr) return E_INVALIDARG;
    HiveWriteLock lock(RegistrationHive(per_user));
    if (lock.status() != ERROR_SUCCESS) return FromStatus(lock.status());
    return unit(context);
  });
}

}  // extern "C"
