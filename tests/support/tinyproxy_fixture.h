// A real HTTP proxy on loopback for one test: tinyproxy (Debian's package, installed by
// scripts/bootstrap) started as a child process with a configuration of its own in a private
// folder, on a free port of 127.0.0.1, and stopped by its process id.
//
//   TinyproxyFixture proxy;
//   ASSERT_TRUE(proxy.Start({.connect_ports = {server_port}})) << proxy.error();
//   ... send requests to 127.0.0.1:proxy.port() ...
//   EXPECT_THAT(proxy.Requests(), Contains("CONNECT 127.0.0.1:" + ...));
//
// tinyproxy accepts clients from 127.0.0.1 only, tunnels CONNECT only to port 443 and the
// ports given (it refuses any other port with 403), asks for Basic credentials when a user is
// given, and adds no Via header, so a server behind it sees only what the client sent. Its log
// tells which requests it carried.
//
// tinyproxy 1.11 answers a request without credentials with 407, but one with wrong
// credentials with 401 and a WWW-Authenticate header, as if it were the server: a test of "the
// proxy still wants credentials" should send none.
//
// Header-only, without gtest, so every test binary can use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_start.h"
#include "temp_files.h"

extern char** environ;

namespace tovrel::test {

// What the proxy of a TinyproxyFixture allows and asks for.
struct TinyproxyOptions {
  // Ports that CONNECT may reach besides 443.
  std::vector<uint16_t> connect_ports = {};
  // Basic credentials the proxy asks for; none when `user` is empty.
  std::string user = {};
  std::string password = {};
};

class TinyproxyFixture {
 public:
  using Options = TinyproxyOptions;

  TinyproxyFixture() = default;
  TinyproxyFixture(const TinyproxyFixture&) = delete;
  TinyproxyFixture& operator=(const TinyproxyFixture&) = delete;
  ~TinyproxyFixture() { Stop(); }

  // Starts the proxy and waits until it accepts connections (at most 5 s). False, with the
  // reason in error(), when tinyproxy is not installed or does not come up. A port another
  // process takes between choosing and binding it costs a retry with a new port.
  bool Start(const Options& options = {}) {
    Stop();
    if (folder_.empty() && !MakeFolder()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!ChooseFreePort()) return false;
      if (!WriteConfig(options)) return false;
      if (!Spawn()) return false;
      if (WaitUntilAccepting()) return true;
      Stop();
    }
    return false;
  }

  // Stops the proxy (SIGTERM, then SIGKILL if it is still there after 3 s) and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:port", as a proxy list entry or a libcurl proxy.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& error() const { return error_; }
  const std::string& log_path() const { return log_path_; }

  std::string ReadLog() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The requests the proxy received, in order, as "METHOD target" ("GET http://127.0.0.1:8/x",
  // "CONNECT 127.0.0.1:443"), read from its log.
  std::vector<std::string> Requests() const {
    std::vector<std::string> requests;
    std::istringstream log(ReadLog());
    std::string line;
    const std::string marker = "): ";
    while (std::getline(log, line)) {
      size_t at = line.find("Request (file descriptor ");
      if (at == std::string::npos) continue;
      size_t start = line.find(marker, at);
      if (start == std::string::npos) continue;
      std::string request = line.substr(start + marker.size());
      size_t version = request.rfind(" HTTP/");
      if (version != std::string::npos) request.resize(version);
      requests.push_back(request);
    }
    return requests;
  }

 private:
  bool Fail(const std::string& reason) {
    error_ = reason;
    return false;
  }

  bool MakeFolder() {
    if (!made_.ok()) return Fail("no temporary folder");
    folder_ = made_.path();
    config_path_ = folder_ + "/tinyproxy.conf";
    log_path_ = folder_ + "/tinyproxy.log";
    output_path_ = folder_ + "/tinyproxy.out";
    return true;
  }

  bool ChooseFreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return Fail("socket: " + std::string(strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    if (!ok) return Fail("no free port on 127.0.0.1: " + std::string(strerror(errno)));
    port_ = ntohs(address.sin_port);
    return true;
  }

  bool WriteConfig(const Options& options) {
    std::ofstream config(config_path_, std::ios::trunc);
    config << "Port " << port_ << "\n"
           << "Listen 127.0.0.1\n"
           << "Allow 127.0.0.1\n"
           << "Timeout 60\n"
           << "MaxClients 64\n"
           << "DisableViaHeader Yes\n"
           << "LogFile \"" << log_path_ << "\"\n"
           << "LogLevel Info\n"
           << "ConnectPort 443\n";
    for (uint16_t port : options.connect_ports) config << "ConnectPort " << port << "\n";
    if (!options.user.empty()) {
      config << "BasicAuth " << options.user << " " << options.password << "\n";
    }
    config.close();
    if (!config) return Fail("cannot write " + config_path_);
    unlink(log_path_.c_str());
    return true;
  }

  bool Spawn() {
    pid_t pid = test_support::StartProgram({.arguments = {"tinyproxy", "-d", "-c", config_path_},
                                            .stdin_from = "/dev/null",
                                            .stdout_to = output_path_,
                                            .stderr_to_stdout = true});
    if (pid < 0) {
      return Fail("cannot start tinyproxy (is it installed? scripts/bootstrap installs it): " +
                  std::string(strerror(errno)));
    }
    pid_ = pid;
    return true;
  }

  bool WaitUntilAccepting() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream in(output_path_);
        std::stringstream output;
        output << in.rdbuf();
        return Fail("tinyproxy exited at start: " + output.str());
      }
      // The log says when this tinyproxy has bound its port, so a process that took the port
      // meanwhile is never mistaken for it; the connection shows it accepts.
      if (ReadLog().find("Accepting connections") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port_);
      bool accepted =
          fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      if (fd >= 0) close(fd);
      if (accepted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Fail("tinyproxy did not accept connections within 5 s");
  }

  test_support::TempDir made_{"tovrel-proxy-"};
  std::string folder_;  // set by Start
  std::string config_path_;
  std::string log_path_;
  std::string output_path_;
  std::string error_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tovrel::test
