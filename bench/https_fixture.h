// The loopback servers the network benchmarks talk to: the tests' scripted server once over
// HTTPS and once over plain HTTP. The HTTPS server's certificate comes from a CA made for the
// run; the CA is appended to the system bundle, SSL_CERT_FILE names that bundle, and both the
// layer and libcurl load it. Needs TOVREL_SOURCE_DIR for the scripts.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/port_server.h"
#include "support/shell_run.h"
#include "support/temp_files.h"

extern char** environ;

namespace bench {

struct Fixture {
  std::string folder;
  std::string bundle;
  pid_t https_pid = -1;
  pid_t http_pid = -1;
  int https_port = 0;
  int http_port = 0;
};
inline Fixture g_fixture;

inline bool MakeFixture() {
  // Removed by DropFixture.
  g_fixture.folder = test_support::TempDir("tovrel-bench-").release();
  if (g_fixture.folder.empty()) return false;
  const std::string& pattern = g_fixture.folder;
  std::string source = TOVREL_SOURCE_DIR;
  std::string make = test_support::Python() + " " + source + "/tests/support/make_test_pki.py " +
                     test_support::Quote(pattern);
  if (test_support::RunShellJoined(make).status != 0) return false;
  // The system bundle and the run's CA: what a verified request loads on both sides.
  g_fixture.bundle = pattern + "/bundle.pem";
  std::ofstream bundle(g_fixture.bundle, std::ios::binary);
  bundle << std::ifstream("/etc/ssl/certs/ca-certificates.crt", std::ios::binary).rdbuf();
  bundle << std::ifstream(pattern + "/ca.pem", std::ios::binary).rdbuf();
  bundle.close();
  setenv("SSL_CERT_FILE", g_fixture.bundle.c_str(), 1);
  std::string server = source + "/tests/support/http_test_server.py";
  g_fixture.https_pid =
      test_support::SpawnPortServer({test_support::Python(), server, "--cert",
                                     pattern + "/good.pem", "--key", pattern + "/good.key"},
                                    &g_fixture.https_port);
  g_fixture.http_pid =
      test_support::SpawnPortServer({test_support::Python(), server}, &g_fixture.http_port);
  return g_fixture.https_port > 0 && g_fixture.http_port > 0;
}

// Neither side of a comparison may go through a proxy from the environment.
inline void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

// The run's trust store (the system bundle and the run's CA), parsed once, for a libcurl
// baseline that shares it with every TLS context through ShareStore; null when it cannot be
// read. The caller frees it.
inline X509_STORE* LoadFixtureStore() {
  X509_STORE* store = X509_STORE_new();
  if (store != nullptr && X509_STORE_load_file(store, g_fixture.bundle.c_str()) != 1) {
    X509_STORE_free(store);
    store = nullptr;
  }
  return store;
}

// CURLOPT_SSL_CTX_FUNCTION: the context uses the store given as CURLOPT_SSL_CTX_DATA.
inline CURLcode ShareStore(CURL*, void* ssl_context, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

inline void DropFixture() {
  for (pid_t pid : {g_fixture.https_pid, g_fixture.http_pid}) {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::filesystem::remove_all(g_fixture.folder);
}

}  // namespace bench
