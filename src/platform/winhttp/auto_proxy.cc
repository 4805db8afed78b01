// Automatic proxy configuration: scripts, WPAD search, caches.
#include "winhttp/auto_proxy.h"

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32.h"
#include "winhttp/pac_evaluator.h"
#include "winhttp/proxy_answer.h"
#include "winhttp/wpad.h"

namespace winhttp_internal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kScriptLifetime = std::chrono::minutes(30);
constexpr auto kFoundLifetime = std::chrono::minutes(30);
constexpr auto kNotFoundLifetime = std::chrono::minutes(5);
constexpr auto kAnswerLifetime = std::chrono::minutes(1);
// Answers kept per script; past that the script's answers are dropped and collected anew.
constexpr size_t kMaxAnswers = 256;

struct CachedAnswer {
  std::string answer;
  Clock::time_point at;
};

struct CachedScript {
  std::shared_ptr<const std::string> script;
  Clock::time_point at;
  std::map<std::string, CachedAnswer> answers;  // by the URL given to the script
};

struct CachedSearch {
  std::string domain;  // whose "wpad" host served the script; empty: nothing found
  Clock::time_point at;
};

struct State {
  std::mutex lock;  // guards everything below; never held over a download or a script
  std::map<std::string, CachedScript> scripts;
  std::map<std::string, CachedSearch> searches;  // by the domains searched, joined by ' '
  ScriptDownloadLimits limits;
  // Held over a download or a WPAD search (and not with `lock`), so that threads that miss
  // the cache together fetch once: the later ones find the first one's result.
  std::mutex fetch_lock;
};

State& Shared() {
  static State* const state = new State();  // outlives every thread that may still ask
  return *state;
}

// Every line quotes what a script or a setting said, which may name a proxy with its
// credentials: they are masked here, whatever the line.
void Report(const std::string& text) {
  std::string line = "WinHttpGetProxyForUrl: " + HideProxyCredentials(text) + "\n";
  OutputDebugStringA(line.c_str());
}

std::string Utf8(std::u16string_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::shared_ptr<const std::string> CachedScriptFor(const std::string& script_url) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.lock);
  auto found = state.scripts.find(script_url);
  if (found == state.scripts.end()) return nullptr;
  if (Clock::now() - found->second.at >= kScriptLifetime) {
    state.scripts.erase(found);
    return nullptr;
  }
  return found->second.script;
}

void StoreScript(const std::string& script_url, std::shared_ptr<const std::string> script) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.lock);
  state.scripts[script_url] = CachedScript{std::move(script), Clock::now(), {}};
}

ScriptDownloadLimits CurrentLimits() {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.limits;
}

// The script at `script_url`, from the cache or downloaded. ERROR_SUCCESS, or
// ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT with `reason`.
DWORD ScriptAt(const std::string& script_url, const ScriptDownloadOptions& options,
               std::shared_ptr<const std::string>* script, std::string* reason) {
  *script = CachedScriptFor(script_url);
  if (*script != nullptr) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> fetching(Shared().fetch_lock);
  *script = CachedScriptFor(script_url);  // another thread may have fetched it meanwhile
  if (*script != nullptr) return ERROR_SUCCESS;
  std::string text;
  DWORD error = DownloadProxyScript(script_url, options, &text, reason);
  if (error != ERROR_SUCCESS) return error;
  *script = std::make_shared<const std::string>(std::move(text));
  StoreScript(script_url, *script);
  return ERROR_SUCCESS;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text.push_back(' ');
    text.append(name);
  }
  return text;
}

// The result of a WPAD search of `key` that is still good: true with the `domain` whose
// "wpad" host served the script (empty for "nothing found"), false when there is none.
bool CachedSearchResult(const std::string& key, std::string* domain) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.lock);
  auto found = state.searches.find(key);
  if (found == state.searches.end()) return false;
  auto lifetime = found->second.domain.empty() ? kNotFoundLifetime : kFoundLifetime;
  if (Clock::now() - found->second.at >= lifetime) {
    state.searches.erase(found);
    return false;
  }
  *domain = found->second.domain;
  return true;
}

void ForgetSearch(const std::string& key) {
  State& state = Shared();
  std::lock_guard<std::mutex> hold(state.lock);
  state.searches.erase(key);
}

// WPAD by DNS: the first candidate domain whose "wpad" host serves a script. ERROR_SUCCESS
// with the script and its URL, or ERROR_WINHTTP_AUTODETECTION_FAILED.
DWORD Detect(std::shared_ptr<const std::string>* script, std::string* script_url) {
  std::vector<std::string> candidates = WpadCandidateDomains(WpadSearchDomains());
  const std::string key = Joined(candidates);
  ScriptDownloadOptions options;
  options.limits = CurrentLimits();
  options.allow_file = false;
  std::string reason;
  std::string domain;
  for (int round = 0; round < 2; ++round) {
    if (CachedSearchResult(key, &domain)) {
      if (domain.empty()) return ERROR_WINHTTP_AUTODETECTION_FAILED;
      *script_url = WpadScriptUrl(domain);
      if (WpadConnectTo(domain, &options.connect_to) &&
          ScriptAt(*script_url, options, script, &reason) == ERROR_SUCCESS) {
        return ERROR_SUCCESS;
      }
      // The script found earlier is gone: search again.
      Report("the WPAD script " + *script_url + " is gone (" + reason + "); searching again");
      ForgetSearch(key);
      continue;
    }
    std::lock_guard<std::mutex> fetching(Shared().fetch_lock);
    if (CachedSearchResult(key, &domain)) continue;  // another thread searched meanwhile
    std::string found;
    std::string text;
    for (const std::string& candidate : candidates) {
      if (!WpadConnectTo(candidate, &options.connect_to)) break;
      if (DownloadProxyScript(WpadScriptUrl(candidate), options, &text, &reason) == ERROR_SUCCESS) {
        found = candidate;
        break;
      }
    }
    {
      State& state = Shared();
      std::lock_guard<std::mutex> hold(state.lock);
      state.searches[key] = CachedSearch{found, Clock::now()};
    }
    if (found.empty()) {
      Report(candidates.empty()
                 ? "WPAD found no script: no DNS domain to search"
                 : "WPAD found no script at wpad.<domain> for " + Joined(candidates));
      return ERROR_WINHTTP_AUTODETECTION_FAILED;
    }
    *script_url = WpadScriptUrl(found);
    Report("WPAD found the proxy script " + *script_url);
    *script = std::make_shared<const std::string>(std::move(text));
    StoreScript(*script_url, *script);
    return ERROR_SUCCESS;
  }
  return ERROR_WINHTTP_AUTODETECTION_FAILED;
}

// The script's answer for (url, host), from the cache of the script at `script_url` or by
// running it. ERROR_SUCCESS or ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT with `reason`.
DWORD Answer(const std::string& script_url, const std::shared_ptr<const std::string>& script,
             const std::string& url, const std::string& host, std::string* answer,
             std::string* reason) {
  State& state = Shared();
  {
    std::lock_guard<std::mutex> hold(state.lock);
    auto entry = state.scripts.find(script_url);
    if (entry != state.scripts.end() && entry->second.script == script) {
      auto cached = entry->second.answers.find(url);
      if (cached != entry->second.answers.end() &&
          Clock::now() - cached->second.at < kAnswerLifetime) {
        *answer = cached->second.answer;
        return ERROR_SUCCESS;
      }
    }
  }
  DWORD error = EvaluateProxyScript(*script, url, host, answer, reason);
  if (error != ERROR_SUCCESS) return error;
  std::lock_guard<std::mutex> hold(state.lock);
  auto entry = state.scripts.find(script_url);
  if (entry != state.scripts.end() && entry->second.script == script) {
    if (entry->second.answers.size() >= kMaxAnswers) entry->second.answers.clear();
    entry->second.answers[url] = CachedAnswer{*answer, Clock::now()};
  }
  return ERROR_SUCCESS;
}

// Runs the script for the request and reads its answer.
DWORD UseScript(const std::string& script_url, const std::shared_ptr<const std::string>& script,
                const std::string& url, const std::string& host, ProxyAnswer* result) {
  std::string answer;
  std::string reason;
  const std::string shown = UrlForDisplay(script_url);
  DWORD error = Answer(script_url, script, url, host, &answer, &reason);
  if (error == ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT) {
    Report("the proxy script " + shown + " failed: " + reason);
    return error;
  }
  if (error != ERROR_SUCCESS) {
    // Not the script's fault: its sandbox could not be run.
    Report("cannot run the proxy script " + shown + ": " + reason);
    return error;
  }
  *result = ReadProxyAnswer(answer);
  if (!result->usable) {
    Report("the answer of the proxy script " + shown + " for " + host +
           " names nothing this layer can use: " + result->note);
    return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
  }
  if (!result->note.empty()) {
    Report("the answer of the proxy script " + shown + " for " + host + ": " + result->note);
  }
  return ERROR_SUCCESS;
}

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string Part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

bool ScriptArguments(std::u16string_view url, std::string* script_url, std::string* host,
                     DWORD* error) {
  script_url->clear();
  host->clear();
  *error = ERROR_WINHTTP_INVALID_URL;
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  std::string text = Utf8(url);
  if (parsed == nullptr || text.empty() ||
      curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return false;
  }
  std::string scheme = Part(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    *error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    return false;
  }
  std::string name = Part(parsed.get(), CURLUPART_HOST);
  if (name.empty()) return false;
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  if (curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  if (scheme == "https" && (curl_url_set(parsed.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK ||
                            curl_url_set(parsed.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK)) {
    return false;
  }
  *script_url = Part(parsed.get(), CURLUPART_URL);
  if (script_url->empty()) return false;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  *host = std::move(name);
  *error = ERROR_SUCCESS;
  return true;
}

DWORD FindProxyAutomatically(std::u16string_view url, const WINHTTP_AUTOPROXY_OPTIONS& options,
                             ProxyAnswer* answer) {
  *answer = ProxyAnswer{};
  std::string script_argument;
  std::string host;
  DWORD error = ERROR_SUCCESS;
  if (!ScriptArguments(url, &script_argument, &host, &error)) return error;
  error = ERROR_WINHTTP_AUTODETECTION_FAILED;
  std::shared_ptr<const std::string> script;
  std::string script_url;
  // DHCP (WINHTTP_AUTO_DETECT_TYPE_DHCP) is not a source here: see wpad.cc.
  if ((options.dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) != 0 &&
      (options.dwAutoDetectFlags & WINHTTP_AUTO_DETECT_TYPE_DNS_A) != 0) {
    error = Detect(&script, &script_url);
  }
  if (error != ERROR_SUCCESS && (options.dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0) {
    script_url = Utf8(options.lpszAutoConfigUrl);
    ScriptDownloadOptions download;
    download.limits = CurrentLimits();
    std::string reason;
    error = ScriptAt(script_url, download, &script, &reason);
    if (error != ERROR_SUCCESS) {
      Report("cannot download the proxy script " + UrlForDisplay(script_url) + ": " + reason);
      return error;
    }
  }
  if (error != ERROR_SUCCESS) return error;
  return UseScript(script_url, script, script_argument, host, answer);
}

void ResetAutoProxyForTesting(const ScriptDownloadLimits& limits) {
  State& state = Shared();
  std::lock_guard<std::mutex> fetching(state.fetch_lock);
  std::lock_guard<std::mutex> hold(state.lock);
  state.scripts.clear();
  state.searches.clear();
  state.limits = limits;
}

}  // namespace winhttp_internal
