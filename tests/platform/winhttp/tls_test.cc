// https through the WinHTTP layer: servers on loopback with certificates made for the run by
// a throw-away CA that the process trusts through SSL_CERT_FILE. Each certificate fault
// fails the send with 12175 and the matching flags, announced before the request error;
// a stapled "revoked" status fails only when revocation checking was asked for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/winhttp/winhttp_test_support.h"

namespace {

using namespace std::chrono_literals;
using winhttp_test::ChildServer;
using winhttp_test::Exchange;
using winhttp_test::Outcome;
using winhttp_test::Pattern;
using winhttp_test::Recorder;
using winhttp_test::RequestPlan;

class WinHttpTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(pki_.Make()); }
  static void TearDownTestSuite() { pki_.Drop(); }

  static std::unique_ptr<ChildServer> HttpsServer(const std::string& stem) {
    return std::make_unique<ChildServer>(pki_.HttpsServerCommand(stem));
  }

  // openssl s_server stapling `status_file` (DER OCSP response), on a port found free.
  static std::unique_ptr<ChildServer> StaplingServer(const std::string& status_file) {
    std::string script =
        "import socket,os,sys;s=socket.socket();s.bind(('127.0.0.1',0));"
        "p=s.getsockname()[1];s.close();print('PORT',p,flush=True);"
        "os.execvp('openssl',['openssl','s_server','-quiet','-www','-accept','127.0.0.1:%d'%p,"
        "'-cert',sys.argv[1],'-key',sys.argv[2],'-status_file',sys.argv[3]])";
    auto server = std::make_unique<ChildServer>(
        std::vector<std::string>{test_support::Python(), "-c", script, pki_.folder() + "/good.pem",
                                 pki_.folder() + "/good.key", pki_.folder() + "/" + status_file});
    // Ready once it accepts.
    for (int i = 0; i < 100; ++i) {
      int probe = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(server->port()));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      close(probe);
      if (up) break;
      std::this_thread::sleep_for(50ms);
    }
    return server;
  }

  Recorder recorder_;
  static inline winhttp_test::TestPki pki_;
};

TEST_F(WinHttpTlsTest, ATrustedCertificateForTheHostPasses) {
  auto server = HttpsServer("good");
  for (const char16_t* host : {u"127.0.0.1", u"localhost"}) {
    RequestPlan plan;
    plan.secure = true;
    plan.host = host;
    plan.path = u"/fixed?size=20000";
    Outcome out = Exchange(recorder_, server->port(), plan);
    EXPECT_EQ(out.error, 0u);
    EXPECT_EQ(out.status, 200u);
    EXPECT_EQ(out.body, Pattern(20000));
    // HTTP/1.1 even where ALPN could have offered more.
    EXPECT_EQ(out.headers.rfind(u"HTTP/1.1 200", 0), 0u);
  }
}

TEST_F(WinHttpTlsTest, CertificateFaultsFailTheSendWithTheirFlags) {
  struct Case {
    const char* stem;
    DWORD flags;
  } cases[] = {
      {"unknown", WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
      {"wronghost", WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID},
      {"expired", WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    auto server = HttpsServer(c.stem);
    RequestPlan plan;
    plan.secure = true;
    size_t from = recorder_.Count();
    Outcome out = Exchange(recorder_, server->port(), plan);
    EXPECT_EQ(out.error, ERROR_WINHTTP_SECURE_FAILURE);
    EXPECT_EQ(out.failed_api, API_SEND_REQUEST);
    EXPECT_EQ(out.secure_flags, c.flags);
    std::vector<DWORD> order;
    for (size_t i = from; i < recorder_.Count(); ++i) {
      if (recorder_.At(i).handle == out.request) order.push_back(recorder_.At(i).status);
    }
    EXPECT_EQ(order,
              (std::vector<DWORD>{
                  WINHTTP_CALLBACK_STATUS_HANDLE_CREATED, WINHTTP_CALLBACK_STATUS_SECURE_FAILURE,
                  WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING}));
  }
}

// The stapled status is asked for and judged only with revocation checking on; a server
// that staples nothing passes.
TEST_F(WinHttpTlsTest, AStapledRevokedStatusFailsWhenRevocationIsChecked) {
  struct Case {
    const char* status_file;  // null: a server that staples nothing
    bool check;
    DWORD error;
    DWORD flags;
  } cases[] = {
      {"ocsp-revoked.der", true, ERROR_WINHTTP_SECURE_FAILURE,
       WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED},
      {"ocsp-revoked.der", false, 0, 0},
      {"ocsp-good.der", true, 0, 0},
      {nullptr, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status_file ? c.status_file : "nothing stapled") +
                 (c.check ? ", checked" : ", not checked"));
    auto server = c.status_file ? StaplingServer(c.status_file) : HttpsServer("good");
    RequestPlan plan;
    plan.secure = true;
    plan.revocation = c.check;
    plan.path = c.status_file ? u"/" : u"/fixed?size=5";
    Outcome out = Exchange(recorder_, server->port(), plan);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.secure_flags, c.flags);
    if (c.error == 0) {
      EXPECT_EQ(out.status, 200u);
    }
  }
}

}  // namespace
