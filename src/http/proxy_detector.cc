/*
 * Builds one Config from each of two WinHTTP proxy queries, each reached through the function
 * pointer the detector was given. Each Detect allocates the record first, runs the query into a
 * zeroed struct, and copies the strings it needs into the record. The record is handed out only
 * when every step succeeded, and the strings WinHTTP allocated are freed by a scope guard
 * whichever way the function leaves.
 */
#include "http/proxy_detector.h"

#include <memory>
#include <new>

#include "core/function_tracer.h"
#include "core/string_utils.h"
#include "http/network_config.h"

TRACE_SOURCE_FILE("http\\proxy_detector.cc")

namespace {

HRESULT CopyString(const WCHAR* text, WCHAR** copy) {
  return ConcatStringsW(copy, false, 1, &text);
}

// Frees the strings WinHTTP handed out, on every way out.
template <size_t N>
class GlobalStrings {
 public:
  // Holds the addresses of the string fields, not their values, so the destructor frees whatever
  // the query wrote into them after construction.
  explicit GlobalStrings(WCHAR** (&&strings)[N]) {
    for (size_t i = 0; i < N; ++i) strings_[i] = strings[i];
  }
  ~GlobalStrings() {
    for (WCHAR** string : strings_) {
      // Fields still null, because the query failed or left them unset, are skipped.
      if (*string != nullptr) (void)GlobalFree(*string);
    }
  }
  GlobalStrings(const GlobalStrings&) = delete;
  GlobalStrings& operator=(const GlobalStrings&) = delete;

 private:
  WCHAR** strings_[N];
};

}  // namespace

HRESULT IEProxyDetector::Detect(Config** config) {
  FUNCTION_TRACER("IEProxyDetector::Detect", NoAssert);
  std::unique_ptr<Config> made;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings = {};
  GlobalStrings<3> free_settings(
      {&settings.lpszAutoConfigUrl, &settings.lpszProxy, &settings.lpszProxyBypass});

  if (config != nullptr) *config = nullptr;
  CHECK_ARG(config != nullptr);
  made.reset(new (std::nothrow) Config());
  CHECK_ALLOC(made.get());

  CHECK_HR(query_(&settings));
  CHECK_HR(CopyString(WIDE("IE"), &made->name));
  // Only a value of exactly 1 counts as auto-detection.
  made->auto_detect = settings.fAutoDetect == 1;
  // The strings are copied because the WinHTTP originals are freed with GlobalFree when this
  // function returns.
  if (settings.lpszAutoConfigUrl != nullptr) {
    CHECK_HR(CopyString(settings.lpszAutoConfigUrl, &made->auto_config_url));
  }
  if (settings.lpszProxy != nullptr) CHECK_HR(CopyString(settings.lpszProxy, &made->proxy));
  if (settings.lpszProxyBypass != nullptr) {
    CHECK_HR(CopyString(settings.lpszProxyBypass, &made->proxy_bypass));
  }
  *config = made.release();
exit:
  return function_tracer.result;
}

HRESULT DefaultProxyDetector::Detect(Config** config) {
  FUNCTION_TRACER("DefaultProxyDetector::Detect", NoAssert);
  std::unique_ptr<Config> made;
  WINHTTP_PROXY_INFO info = {};
  GlobalStrings<2> free_info({&info.lpszProxy, &info.lpszProxyBypass});

  if (config != nullptr) *config = nullptr;
  CHECK_ARG(config != nullptr);
  made.reset(new (std::nothrow) Config());
  CHECK_ALLOC(made.get());

  CHECK_HR(query_(&info));
  CHECK_HR(CopyString(WIDE("winhttp"), &made->name));
  // Anything but a named proxy leaves the configuration empty: a direct connection.
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    // A named proxy with a null list leaves proxy unset, so IsEqual then treats this record like a
    // direct configuration.
    if (info.lpszProxy != nullptr) CHECK_HR(CopyString(info.lpszProxy, &made->proxy));
    if (info.lpszProxyBypass != nullptr) {
      CHECK_HR(CopyString(info.lpszProxyBypass, &made->proxy_bypass));
    }
  }
  *config = made.release();
exit:
  return function_tracer.result;
}
