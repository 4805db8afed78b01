// The tinyproxy fixture on its own, with raw sockets: a plain request in absolute form, a
// CONNECT tunnel to an allowed port and a refused one, Basic credentials, the log of what it
// carried, and a stop that leaves nothing behind. An origin server on 127.0.0.1 answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/tinyproxy_fixture.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovrel::test::TinyproxyFixture;

int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads until `until` has arrived (when given) or the peer closes.
std::string Receive(int fd, const std::string& until = "") {
  std::string text;
  char buffer[4096];
  while (until.empty() || text.find(until) == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// One request and its whole answer (HTTP/1.0: the proxy closes after it).
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = ConnectTo(port);
  if (fd < 0) return "(no connection)";
  SendAll(fd, request);
  std::string answer = Receive(fd);
  close(fd);
  return answer;
}

// An origin server on 127.0.0.1 that answers every request with "hello" and remembers the
// request lines it saw.
class OriginServer {
 public:
  OriginServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(listener_, 16) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~OriginServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> request_lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_lines_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      timeval timeout{5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      std::string request = Receive(client, "\r\n\r\n");
      {
        std::lock_guard<std::mutex> lock(mutex_);
        request_lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      SendAll(client, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
      close(client);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> request_lines_;
};

std::string Target(const OriginServer& origin, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
}

TEST(TinyproxyFixture, CarriesAPlainRequestInAbsoluteForm) {
  OriginServer origin;
  ASSERT_NE(origin.port(), 0);
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  std::string answer = Exchange(
      proxy.port(), "GET " + Target(origin, "/plain?x=1") + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 OK"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nhello"));
  // The origin is asked in origin form; the proxy's log names the absolute target.
  EXPECT_THAT(origin.request_lines(), ElementsAre(StartsWith("GET /plain?x=1 HTTP/1.")));
  EXPECT_THAT(proxy.Requests(), ElementsAre("GET " + Target(origin, "/plain?x=1")));
}

TEST(TinyproxyFixture, TunnelsOnlyToAllowedPorts) {
  OriginServer origin;
  ASSERT_NE(origin.port(), 0);
  OriginServer other;  // a port the proxy is not told about
  ASSERT_NE(other.port(), 0);
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start({.connect_ports = {origin.port()}})) << proxy.error();

  int fd = ConnectTo(proxy.port());
  ASSERT_GE(fd, 0);
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  SendAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_THAT(Receive(fd, "\r\n\r\n"), StartsWith("HTTP/1.0 200 Connection established"));
  SendAll(fd, "GET /through-the-tunnel HTTP/1.0\r\n\r\n");
  EXPECT_THAT(Receive(fd), HasSubstr("\r\n\r\nhello"));
  close(fd);
  EXPECT_THAT(origin.request_lines(), ElementsAre("GET /through-the-tunnel HTTP/1.0"));

  std::string refused = "127.0.0.1:" + std::to_string(other.port());
  EXPECT_THAT(Exchange(proxy.port(), "CONNECT " + refused + " HTTP/1.1\r\n\r\n"),
              ContainsRegex("^HTTP/1\\.[01] 403 "));
  EXPECT_TRUE(other.request_lines().empty());
  EXPECT_THAT(proxy.Requests(), ElementsAre("CONNECT " + authority, "CONNECT " + refused));
}

TEST(TinyproxyFixture, AsksForBasicCredentials) {
  OriginServer origin;
  ASSERT_NE(origin.port(), 0);
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start({.user = "alice", .password = "s3cret"})) << proxy.error();
  const std::string request = "GET " + Target(origin, "/") + " HTTP/1.0\r\n";
  std::string without = Exchange(proxy.port(), request + "\r\n");
  EXPECT_THAT(without, StartsWith("HTTP/1.0 407"));
  EXPECT_THAT(without, HasSubstr("Proxy-Authenticate: Basic"));
  // alice:wrong, then alice:s3cret, in base64. Wrong credentials get tinyproxy's 401.
  EXPECT_THAT(
      Exchange(proxy.port(), request + "Proxy-Authorization: Basic YWxpY2U6d3Jvbmc=\r\n\r\n"),
      StartsWith("HTTP/1.0 401"));
  EXPECT_THAT(
      Exchange(proxy.port(), request + "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n"),
      StartsWith("HTTP/1.0 200"));
  EXPECT_EQ(origin.request_lines().size(), 1u);
}

TEST(TinyproxyFixture, StopLeavesNoProcessAndNoListener) {
  TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  const pid_t pid = proxy.pid();
  const uint16_t port = proxy.port();
  ASSERT_GT(pid, 0);
  proxy.Stop();
  EXPECT_FALSE(proxy.running());
  // Reaped: the id no longer names a process of ours (not even a zombie).
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(ConnectTo(port), -1);
  // And it starts again, on a port of its own.
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  EXPECT_NE(proxy.pid(), pid);
}

}  // namespace
