// The process-wide list of candidate network configurations that the HTTP client tries in
// order: the user's Internet settings, WinHTTP's default proxy, a direct connection and pure
// auto-detection, with duplicates removed, and the index of the one that worked last.
//
// Everything here is guarded by one lock, NetworkConfig::lock(), which callers hold while they
// detect, read the list or walk it; the operations below expect it held. Detection runs the
// WinHTTP proxy queries under it, so two threads never detect at once.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/growable_array.h"
#include "platform/platform.h"

class ProxyDetector;

// One candidate configuration. Strings are task memory owned by the record; null and empty
// both mean "not set".
struct Config {
  Config() = default;
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // True in `*equal` when both use auto-detection alike and each of the script URL, proxy and
  // bypass list is unset in both or set in both to texts that differ at most in ASCII letter
  // case. The name is not compared. Returns S_OK either way; E_INVALIDARG for a null argument.
  [[nodiscard]] HRESULT IsEqual(const Config* other, bool* equal) const;
  // `*copy` (nulled first) receives a new record with copies of the set strings, which the
  // caller deletes. Returns S_OK, E_INVALIDARG, E_OUTOFMEMORY.
  [[nodiscard]] HRESULT CopyTo(Config** copy) const;

  WCHAR* name = nullptr;  // "IE" or "winhttp"; null for the built-in entries; informational
  bool auto_detect = false;
  WCHAR* auto_config_url = nullptr;
  WCHAR* proxy = nullptr;         // WinHTTP's proxy-list syntax
  WCHAR* proxy_bypass = nullptr;  // WinHTTP's bypass-list syntax
};

class NetworkConfig {
 public:
  static std::mutex& lock();

  // Takes ownership of `*detector` on success and clears the caller's pointer; detectors run
  // in the order they were added. Returns S_OK, E_INVALIDARG for a null detector,
  // E_OUTOFMEMORY (the caller keeps the detector).
  [[nodiscard]] static HRESULT Add(ProxyDetector** detector);

  // Rebuilds the list: each detector's configuration (a failing detector is skipped), then a
  // direct connection, then auto-detection, then duplicates removed. Forgets the last working
  // configuration. Returns S_OK; E_INVALIDARG when a detector succeeds without a
  // configuration (the detection stops there); E_OUTOFMEMORY.
  [[nodiscard]] static HRESULT Detect();

  // `*config` (nulled first) receives a copy of the last working configuration, which the
  // caller deletes. Returns S_OK with a copy, S_FALSE when none is remembered, E_INVALIDARG
  // for a null output or a remembered index outside the list, the copy's failure.
  [[nodiscard]] static HRESULT TryGetLastWorkingConfig(Config** config);

  // Remembers the configuration at `index`. Returns S_OK, or E_INVALIDARG outside the list.
  [[nodiscard]] static HRESULT SetLastWorkingConfig(int32_t index);

  // Removes every entry equal (Config::IsEqual) to an earlier one: the last entry moves into
  // the gap, so the order of the rest can change, and the scan starts again from the
  // beginning. Returns S_OK or the failure of IsEqual.
  [[nodiscard]] static HRESULT RemoveDuplicateConfigs();

  // The list as it stands; the configuration stays owned by the list.
  static uint32_t config_count();
  static Config* config_at(uint32_t index);
  static int32_t last_working_index();

  static bool initialized();
  static void set_initialized();
  // Deletes every detector and every configuration and frees both arrays: the state of a new
  // process.
  static void Clear();
};
