// A server of proxy auto-config scripts on 127.0.0.1 for one test (pac_test_server.py, a
// child process stopped by its id), with a private folder for the scripts it serves and the
// log of the requests it received.
//
//   PacTestServer pac;
//   ASSERT_TRUE(pac.Start());
//   pac.WriteScript("proxy.pac", "function FindProxyForURL(url, host) { return \"DIRECT\"; }");
//   ... fetch pac.Url("/proxy.pac") ...
//   EXPECT_EQ(pac.Requests(), ...);           // "<Host> <path>", in order
//
// For WPAD, WriteWpadScript("example.net", text) makes the server answer
// "http://wpad.example.net/wpad.dat" (a test sends that name here; see the WPAD tests).
//
// Header-only, without gtest, so every test binary can use it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "port_server.h"
#include "temp_files.h"

extern char** environ;

namespace tovrel::test {

class PacTestServer {
 public:
  PacTestServer() = default;
  PacTestServer(const PacTestServer&) = delete;
  PacTestServer& operator=(const PacTestServer&) = delete;
  ~PacTestServer() { Stop(); }

  // Starts the server and waits for its port. False when it does not come up.
  bool Start() {
    if (!made_.ok()) return false;
    folder_ = made_.path();
    std::filesystem::create_directories(folder_ + "/scripts");
    std::filesystem::create_directories(folder_ + "/wpad");
    pid_ = test_support::SpawnPortServer(
        {test_support::Python(),
         std::string(TOVREL_SOURCE_DIR) + "/tests/support/pac_test_server.py", folder_},
        &port_);
    return port_ > 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  // "127.0.0.1:port".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return "http://" + address() + path; }

  void WriteScript(const std::string& name, const std::string& text) const {
    std::ofstream(folder_ + "/scripts/" + name, std::ios::trunc) << text;
  }
  void WriteWpadScript(const std::string& domain, const std::string& text) const {
    std::ofstream(folder_ + "/wpad/wpad." + domain + ".dat", std::ios::trunc) << text;
  }
  const std::string& folder() const { return folder_; }

  // The requests received so far, "<Host header> <path>", in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> requests;
    std::ifstream log(folder_ + "/requests.log");
    std::string line;
    while (std::getline(log, line)) requests.push_back(line);
    return requests;
  }

 private:
  test_support::TempDir made_{"tovrel-pac-"};
  std::string folder_;  // set by Start
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tovrel::test
