// A proxy auto-config script is small and fetched rarely (it is cached, see auto_proxy.cc), so
// it gets a plain blocking libcurl easy handle on the caller's thread rather than a request
// on the layer's worker: the caller of WinHttpGetProxyForUrl waits for the answer anyway.
#include "winhttp/script_download.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>

#include "platform/winhttp.h"
#include "winhttp/curl_socket.h"
#include "winhttp/trust_store.h"

namespace winhttp_internal {
namespace {

// Deleter that lets a unique_ptr own a libcurl easy handle, so every early return in
// DownloadProxyScript releases it.
struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// State shared between DownloadProxyScript and OnData through CURLOPT_WRITEDATA: where bytes go,
// the byte ceiling, and whether the ceiling stopped the transfer.
struct Sink {
  std::string* script;
  size_t max_bytes;
  bool too_large = false;
};

// Write callback: appends each piece only while the running total stays within max_bytes. With
// max_bytes 1048576, 1048000 bytes held and a 1000-byte piece, 1049000 exceeds it, so nothing of
// that piece is kept.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  size_t bytes = size * count;
  if (sink.script->size() + bytes > sink.max_bytes) {
    sink.too_large = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink.script->append(data, bytes);
  return bytes;
}

// The same trust store as every other TLS connection of the process.
CURLcode OnSslContext(CURL*, void* ssl_context, void*) {
  X509_STORE* store = ProcessTrustStore();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
  return CURLE_OK;
}

// Every failure leaves `script` empty, so a caller never sees a partly downloaded script, and
// always returns the one download error code.
DWORD Fail(std::string text, std::string* script, std::string* reason) {
  script->clear();
  *reason = std::move(text);
  return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
}

}  // namespace

// Clears the user and password parts of the parsed URL, then reads the whole URL back out of
// libcurl.
std::string UrlForDisplay(const std::string& url) {
  // curl_url() returns null when it cannot allocate; the check below then falls through to the
  // fallback.
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  char* text = nullptr;
  if (parsed != nullptr &&
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
      curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
    std::string shown(text);
    curl_free(text);
    return shown;
  }
  // Not a URL libcurl reads: show only what comes before any user information.
  size_t at = url.find('@');
  // With no '@' the text is shown as given; with one, only a placeholder is shown, since the URL
  // could not be stripped.
  return at == std::string::npos ? url : "(unreadable URL)";
}

DWORD DownloadProxyScript(const std::string& url, const ScriptDownloadOptions& options,
                          std::string* script, std::string* reason) {
  // Outputs are cleared first so that they hold only this call's result on every path.
  script->clear();
  reason->clear();
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (easy == nullptr) return Fail("cannot make a transfer", script, reason);
  Sink sink{script, options.limits.max_bytes};
  curl_slist* connect_to = nullptr;
  if (!options.connect_to.empty()) {
    connect_to = curl_slist_append(nullptr, options.connect_to.c_str());
    if (connect_to == nullptr) return Fail("out of memory", script, reason);
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to_holder(
      connect_to, &curl_slist_free_all);
  // Zeroed so that an empty first byte after the transfer means libcurl wrote no detail.
  char error[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_OK;
  // Keeps the first failing option's code and skips every later setopt, so a single check after
  // the list suffices.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy.get(), option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_OPENSOCKETFUNCTION, &OpenCurlSocket);
  set(CURLOPT_PROTOCOLS_STR, options.allow_file ? "http,https,file" : "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 3L);
  // Never through a proxy, and never one from the environment.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, options.limits.connect_timeout_ms);
  set(CURLOPT_TIMEOUT_MS, options.limits.timeout_ms);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.limits.max_bytes));
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_WRITEFUNCTION, &OnData);
  set(CURLOPT_WRITEDATA, &sink);
  set(CURLOPT_ERRORBUFFER, error);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  // CURLOPT_CONNECT_TO is set only when the caller gave an entry.
  if (connect_to != nullptr) set(CURLOPT_CONNECT_TO, connect_to);
  if (code != CURLE_OK) {
    return Fail(std::string("cannot set the transfer up: ") + curl_easy_strerror(code), script,
                reason);
  }
  code = curl_easy_perform(easy.get());
  // Two routes to the same refusal: libcurl rejects a server-announced size above
  // CURLOPT_MAXFILESIZE_LARGE itself, while OnData catches bodies that grow past the ceiling
  // without announcing a size.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return Fail("larger than " + std::to_string(options.limits.max_bytes) + " bytes", script,
                reason);
  }
  if (code != CURLE_OK) {
    std::string text = curl_easy_strerror(code);
    // libcurl's detail text follows its generic message, e.g. "Couldn't connect to server
    // (details)".
    if (error[0] != 0) text.append(" (").append(error).append(")");
    return Fail(std::move(text), script, reason);
  }
  // Stays 0 if no response code is available, which fails the 2xx check below for http and https.
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  char* scheme = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_SCHEME, &scheme);
  // File transfers carry no HTTP status, so the status check applies only to http and https.
  bool is_file = scheme != nullptr && (scheme[0] == 'F' || scheme[0] == 'f');
  if (!is_file && (status < 200 || status > 299)) {
    return Fail("HTTP status " + std::to_string(status), script, reason);
  }
  return ERROR_SUCCESS;
}

}  // namespace winhttp_internal
