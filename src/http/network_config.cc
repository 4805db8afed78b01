/*
 * Keeps the process-wide candidate list in one static state object. Detect rebuilds it by running
 * each added detector in order, appending a direct entry and an auto-detect entry, then pruning
 * equal entries. TryGetLastWorkingConfig and SetLastWorkingConfig read and set a remembered index
 * into that list, and every rebuild resets that index to -1. Add hands detector ownership to the
 * state, and Clear deletes all detectors and configurations. None of these functions takes the
 * lock itself; lock() only exposes it, so callers must hold it around every call.
 */
#include "http/network_config.h"

#include <memory>
#include <new>

#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/string_utils.h"
#include "http/proxy_detector.h"

TRACE_SOURCE_FILE("http\\network_config.cc")

namespace {

// The process-wide list. Deleted with everything in it when the module unloads. Constant-
// initialized, lock included, so it is ready before any static initializer could use it.
struct NetworkConfigState {
  // At module unload this deletes every detector and configuration still held; the arrays it walks
  // are members of this same object and are still alive inside the destructor body.
  ~NetworkConfigState() { NetworkConfig::Clear(); }

  GrowableArray<ProxyDetector*> detectors;
  GrowableArray<Config*> configs;
  // -1 means nothing is remembered; any other value must index configs, which
  // TryGetLastWorkingConfig checks before copying.
  int32_t last_working_index = -1;
  bool initialized = false;
  std::mutex lock;
};

TOVREL_CONSTINIT NetworkConfigState g_network_config;

bool IsSet(const WCHAR* text) { return text != nullptr && text[0] != 0; }

// Unset in both, or set in both and equal but for ASCII letter case.
bool SameSetting(const WCHAR* a, const WCHAR* b) {
  // When either side is unset, the two match only if both are; a null proxy matches an empty one
  // but not any proxy text.
  if (!IsSet(a) || !IsSet(b)) return !IsSet(a) && !IsSet(b);
  return lstrcmpiW(a, b) == 0;
}

HRESULT CopyString(const WCHAR* text, WCHAR** copy) {
  return ConcatStringsW(copy, false, 1, &text);
}

}  // namespace

// ---- Config -----------------------------------------------------------------------------------

Config::~Config() {
  CoTaskMemFree(name);
  CoTaskMemFree(auto_config_url);
  CoTaskMemFree(proxy);
  CoTaskMemFree(proxy_bypass);
}

HRESULT Config::IsEqual(const Config* other, bool* equal) const {
  FUNCTION_TRACER("Config::IsEqual", Network);

  // The output is cleared before the argument checks, so a failing call never leaves a stale true
  // behind.
  if (equal != nullptr) *equal = false;
  CHECK_ARG(other != nullptr);
  CHECK_ARG(equal != nullptr);

  *equal = auto_detect == other->auto_detect &&
           SameSetting(auto_config_url, other->auto_config_url) &&
           SameSetting(proxy, other->proxy) && SameSetting(proxy_bypass, other->proxy_bypass);
exit:
  return function_tracer.result;
}

HRESULT Config::CopyTo(Config** copy) const {
  FUNCTION_TRACER("Config::CopyTo", Network);
  std::unique_ptr<Config> made;

  if (copy != nullptr) *copy = nullptr;
  CHECK_ARG(copy != nullptr);

  // The unique_ptr means a failed string copy deletes the partial record, and through ~Config any
  // strings already copied, on the way to exit.
  made.reset(new (std::nothrow) Config());
  CHECK_ALLOC(made.get());
  // Only set strings are copied, so an empty source text becomes null in the copy; both mean
  // unset, so IsEqual still finds the two equal.
  if (IsSet(auto_config_url)) CHECK_HR(CopyString(auto_config_url, &made->auto_config_url));
  if (IsSet(name)) CHECK_HR(CopyString(name, &made->name));
  if (IsSet(proxy)) CHECK_HR(CopyString(proxy, &made->proxy));
  if (IsSet(proxy_bypass)) CHECK_HR(CopyString(proxy_bypass, &made->proxy_bypass));
  made->auto_detect = auto_detect;

  *copy = made.release();
exit:
  return function_tracer.result;
}

// ---- NetworkConfig ----------------------------------------------------------------------------

std::mutex& NetworkConfig::lock() { return g_network_config.lock; }

HRESULT NetworkConfig::Add(ProxyDetector** detector) {
  FUNCTION_TRACER("NetworkConfig::Add", Network);

  CHECK_ARG(detector != nullptr && *detector != nullptr);
  // If Append fails, the pointer is not cleared and the caller still owns the detector.
  CHECK_HR(g_network_config.detectors.Append(*detector));
  *detector = nullptr;
exit:
  return function_tracer.result;
}

HRESULT NetworkConfig::Detect() {
  FUNCTION_TRACER("NetworkConfig::Detect", Network);
  GrowableArray<Config*>& configs = g_network_config.configs;
  std::unique_ptr<Config> config;
  Config* detected = nullptr;
  HRESULT detector_result = S_OK;

  // The old list is deleted and the index reset before any detector runs, so a failure further
  // down leaves only the entries appended so far and no remembered index into them.
  for (uint32_t i = 0; i < configs.count(); ++i) delete configs[i];
  configs.Free();
  g_network_config.last_working_index = -1;

  for (uint32_t i = 0; i < g_network_config.detectors.count(); ++i) {
    detected = nullptr;
    detector_result = g_network_config.detectors[i]->Detect(&detected);
    // Whatever the detector handed back is owned here at once, so it is deleted on the next reset
    // or at exit unless it was appended and released.
    config.reset(detected);
    // A detector that fails is left out; the detection goes on with the others.
    if (FAILED(detector_result)) continue;
    // A detector that succeeds but hands back null ends the whole detection with E_INVALIDARG.
    CHECK_ARG(config != nullptr);
    CHECK_HR(configs.Append(config.get()));
    (void)config.release();
  }

  // The direct connection: nothing set.
  config.reset(new (std::nothrow) Config());
  CHECK_ALLOC(config.get());
  CHECK_HR(configs.Append(config.get()));
  (void)config.release();

  // Pure auto-detection.
  config.reset(new (std::nothrow) Config());
  CHECK_ALLOC(config.get());
  config->auto_detect = true;
  CHECK_HR(configs.Append(config.get()));
  (void)config.release();

  // Pruning last keeps the detectors' entries ahead of the built-ins; a default-proxy result with
  // no named proxy equals the direct entry, so the "winhttp" record stays and the later direct one
  // goes.
  CHECK_HR(RemoveDuplicateConfigs());
exit:
  return function_tracer.result;
}

HRESULT NetworkConfig::TryGetLastWorkingConfig(Config** config) {
  FUNCTION_TRACER("NetworkConfig::TryGetLastWorkingConfig", Network);
  int32_t index = g_network_config.last_working_index;

  if (config != nullptr) *config = nullptr;
  CHECK_ARG(config != nullptr);

  // No remembered configuration is not an error: S_FALSE with *config still null.
  if (index == -1) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  // A copy is handed out rather than the entry, so the caller's record outlives a later Detect
  // that deletes the list.
  CHECK_ARG(index >= 0 && static_cast<uint32_t>(index) < g_network_config.configs.count());
  CHECK_HR(g_network_config.configs[static_cast<uint32_t>(index)]->CopyTo(config));
exit:
  return function_tracer.result;
}

HRESULT NetworkConfig::SetLastWorkingConfig(int32_t index) {
  FUNCTION_TRACER("NetworkConfig::SetLastWorkingConfig", Network);

  CHECK_ARG(index >= 0 && static_cast<uint32_t>(index) < g_network_config.configs.count());
  g_network_config.last_working_index = index;
exit:
  return function_tracer.result;
}

HRESULT NetworkConfig::RemoveDuplicateConfigs() {
  FUNCTION_TRACER("NetworkConfig::RemoveDuplicateConfigs", Network);
  GrowableArray<Config*>& configs = g_network_config.configs;
  bool removed = true;
  bool equal = false;

  // The earlier of two equal entries stays. A removal fills the gap with the last entry and
  // the scan starts again from the first pair, until a full pass finds no equal pair.
  while (removed) {
    removed = false;
    // Example: [direct, X, direct2, Y] gives i=0, j=2 equal; direct2 goes, Y fills its slot as
    // [direct, X, Y], the outer loop stops, and the next pass finds nothing.
    for (uint32_t i = 0; i < configs.count() && !removed; ++i) {
      for (uint32_t j = i + 1; j < configs.count(); ++j) {
        CHECK_HR(configs[i]->IsEqual(configs[j], &equal));
        if (equal) {
          // The array stores bare Config pointers, so the record is freed here before its slot is
          // dropped.
          delete configs[j];
          configs.RemoveAt(j);
          removed = true;
          break;
        }
      }
    }
  }
exit:
  return function_tracer.result;
}

uint32_t NetworkConfig::config_count() { return g_network_config.configs.count(); }

// There is no range check; index must be below config_count() read under the same hold of the
// lock.
Config* NetworkConfig::config_at(uint32_t index) { return g_network_config.configs[index]; }

int32_t NetworkConfig::last_working_index() { return g_network_config.last_working_index; }

bool NetworkConfig::initialized() { return g_network_config.initialized; }

void NetworkConfig::set_initialized() { g_network_config.initialized = true; }

// Resetting initialized and the index as well returns the state to its constant-initialized start.
void NetworkConfig::Clear() {
  for (uint32_t i = 0; i < g_network_config.configs.count(); ++i) {
    delete g_network_config.configs[i];
  }
  g_network_config.configs.Free();
  for (uint32_t i = 0; i < g_network_config.detectors.count(); ++i) {
    delete g_network_config.detectors[i];
  }
  g_network_config.detectors.Free();
  g_network_config.last_working_index = -1;
  g_network_config.initialized = false;
}
