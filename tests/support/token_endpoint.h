// A token endpoint on loopback for one test (tests/support/token_endpoint_server.py as a child
// process, stopped by its process id), and the throw-away certificate authority it serves TLS
// with.
//
//   TokenEndpointFixture endpoint;
//   ASSERT_TRUE(endpoint.Start({.json_keys = {key_file}})) << endpoint.error();
//   ... post to endpoint.Url() (or endpoint.Url("/invalid-grant") for a scripted refusal) ...
//   std::vector<Json::Value> requests = endpoint.Records();  // what it received, checked
//
// The endpoint checks each request as a real one does (form body, content type, signature
// against the account's public key, audience, lifetime) and records it with its verdict; see
// the script's own description for its answers.
//
// TLS: the first https endpoint of a process makes a certificate authority (make_test_pki.py)
// in a private folder and points SSL_CERT_FILE at it. The platform's HTTP layer loads its trust
// store once per process, at its first https request, so that request must come after
// Start(); the folder goes away when the process ends.
//
// Header-only, without gtest, so tests of every binary and the benchmarks can use it; the
// including target defines TOVREL_SOURCE_DIR (the checkout), where the scripts are found.
#pragma once

#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "port_server.h"
#include "shell_run.h"
#include "temp_files.h"

extern char** environ;

namespace tovrel::test {

// The system's interpreter: it has the packages scripts/bootstrap installs.
using test_support::Python;

// The process's test certificate authority: made on first use, trusted through SSL_CERT_FILE
// from then on. Empty folder() when it could not be made.
class TestCertificateAuthority {
 public:
  static const TestCertificateAuthority& Get() {
    static TestCertificateAuthority authority;
    return authority;
  }
  const std::string& folder() const { return folder_; }
  std::string Certificate() const { return folder_ + "/good.pem"; }
  std::string Key() const { return folder_ + "/good.key"; }

 private:
  TestCertificateAuthority() {
    if (!made_.ok()) return;
    std::string make = Python() + " " + std::string(TOVREL_SOURCE_DIR) +
                       "/tests/support/make_test_pki.py " + test_support::Quote(made_.path());
    if (test_support::RunShellJoined(make).status != 0) return;
    folder_ = made_.path();
    setenv("SSL_CERT_FILE", (folder_ + "/ca.pem").c_str(), 1);
  }

  test_support::TempDir made_{"tovrel-pki-"};
  std::string folder_;  // set once the authority's files are all there
};

struct TokenEndpointOptions {
  // Serve https with the test certificate authority's certificate for 127.0.0.1; else http.
  bool tls = true;
  // Accounts as "EMAIL=PEM" (a public key, certificate or private key file).
  std::vector<std::string> accounts = {};
  // Service-account JSON key files.
  std::vector<std::string> json_keys = {};
  // When set, the "sub" claim must be this ("" : absent) and the "scope" claim this.
  std::optional<std::string> expect_user = std::nullopt;
  std::optional<std::string> expect_scope = std::nullopt;
};

class TokenEndpointFixture {
 public:
  using Options = TokenEndpointOptions;

  TokenEndpointFixture() = default;
  TokenEndpointFixture(const TokenEndpointFixture&) = delete;
  TokenEndpointFixture& operator=(const TokenEndpointFixture&) = delete;
  ~TokenEndpointFixture() { Stop(); }

  // Starts the endpoint and waits for its port. False, with the reason in error(), when it
  // does not come up.
  bool Start(const Options& options = {}) {
    Stop();
    tls_ = options.tls;
    if (!folder_.ok()) return Fail("no temporary folder");
    std::vector<std::string> command = {
        Python(), std::string(TOVREL_SOURCE_DIR) + "/tests/support/token_endpoint_server.py",
        "--record", RecordPath()};
    if (tls_) {
      const TestCertificateAuthority& authority = TestCertificateAuthority::Get();
      if (authority.folder().empty()) return Fail("the test certificate authority was not made");
      command.insert(command.end(), {"--cert", authority.Certificate(), "--key", authority.Key()});
    }
    for (const std::string& account : options.accounts) {
      command.insert(command.end(), {"--account", account});
    }
    for (const std::string& key : options.json_keys) {
      command.insert(command.end(), {"--json-key", key});
    }
    if (options.expect_user) command.insert(command.end(), {"--expect-user", *options.expect_user});
    if (options.expect_scope) {
      command.insert(command.end(), {"--expect-scope", *options.expect_scope});
    }
    return Spawn(command);
  }

  // Stops the endpoint (SIGKILL) and reaps it; what it recorded stays readable.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // The endpoint's URL: scheme, 127.0.0.1 and the port, `prefix` (a scripted answer such as
  // "/gzip", "/invalid-grant", "/overloaded"), then "/oauth2/v4/token".
  std::string Url(const std::string& prefix = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + prefix +
           "/oauth2/v4/token";
  }

  // One object per request received so far, in order (see the script for the members).
  std::vector<Json::Value> Records() const {
    std::vector<Json::Value> records;
    std::ifstream in(RecordPath());
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(in, line)) {
      Json::Value record;
      std::istringstream text(line);
      std::string errors;
      if (Json::parseFromStream(builder, text, &record, &errors)) records.push_back(record);
    }
    return records;
  }

 private:
  std::string RecordPath() const { return folder_.File("requests.jsonl"); }

  bool Fail(const std::string& reason) {
    error_ = reason;
    return false;
  }

  bool Spawn(const std::vector<std::string>& command) {
    // The line comes once the endpoint listens; end of file means it died first.
    pid_ = test_support::SpawnPortServer(command, &port_);
    if (port_ <= 0) {
      Stop();
      return Fail("the token endpoint did not start (see its output above)");
    }
    return true;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = true;
  test_support::TempDir folder_{"tovrel-endpoint-"};
  std::string error_;
};

}  // namespace tovrel::test
