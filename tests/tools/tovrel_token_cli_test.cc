// `tovrel token` as a person or a script runs it: against a loopback HTTPS token endpoint
// that checks every grant, with the key as a JSON file or a PKCS#12 file whose password comes
// from each of its sources.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/pac_test_server.h"
#include "support/port_server.h"
#include "support/registered_component.h"
#include "support/rsa_test_keys.h"
#include "support/temp_files.h"
#include "support/tinyproxy_fixture.h"
#include "support/trace_log_folder.h"

namespace {

// A loopback socket that takes connections and never answers, closed with the object; its
// port is 0 when it could not be opened.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using test_support::CliCall;
using test_support::CliRun;
using test_support::RunTovrel;

constexpr char kAccount[] = "svc@project.example.com";
constexpr char kP12Account[] = "p12svc@project.example.com";
// A space and punctuation: the password reaches the module byte for byte.
constexpr char kPassword[] = "correct horse 7!";
constexpr WCHAR kAuthKey[] = u"Software\\Corvane\\Tessel\\Auth";

std::string Describe(const CliCall& call) {
  std::string text = "tovrel";
  for (const std::string& a : call.arguments) text += " '" + a + "'";
  return text;
}

class TovrelTokenCli : public tovrel::testing::TraceLogFolder {
 protected:
  static void SetUpTestSuite() {
    // Key and password files private to their owner, as the command asks (it warns
    // otherwise); the test of the warning makes its own.
    old_umask_ = umask(077);
    files_ = new test_support::TempDir();
    ASSERT_TRUE(files_->ok());
    const std::string source = TOVREL_SOURCE_DIR;
    ASSERT_EQ(
        test_keys::RunQuiet(test_support::Python() + " " + source +
                            "/tests/support/make_test_pki.py " + test_keys::Quote(files_->path())),
        0);
    bundle_ = files_->File("bundle.pem");
    ASSERT_TRUE(test_support::WriteFile(
        bundle_, test_support::ReadFile("/etc/ssl/certs/ca-certificates.crt") +
                     test_support::ReadFile(files_->File("ca.pem"))));

    const test_keys::RsaKey& key = test_keys::SharedRsaKey(0);
    json_key_ = files_->File("key.json");
    ASSERT_TRUE(test_support::WriteFile(json_key_,
                                        test_keys::ServiceAccountKeyJson(key.pkcs8_pem, kAccount)));
    // The PKCS#12 file holds the other key, with a certificate as issued files do.
    const test_keys::RsaKey& p12_key = test_keys::SharedRsaKey(1);
    const std::string p12_pem = files_->File("p12key.pem");
    const std::string password_file = files_->File("p12pass");
    ASSERT_TRUE(test_support::WriteFile(p12_pem, p12_key.pkcs8_pem));
    ASSERT_TRUE(test_support::WriteFile(password_file, kPassword));
    p12_ = files_->File("key.p12");
    const std::string cert = files_->File("p12cert.pem");
    ASSERT_EQ(test_keys::RunQuiet("openssl req -x509 -new -key " + test_keys::Quote(p12_pem) +
                                  " -subj /CN=p12svc -days 2 -out " + test_keys::Quote(cert)),
              0);
    ASSERT_EQ(test_keys::RunQuiet("openssl pkcs12 -export -in " + test_keys::Quote(cert) +
                                  " -inkey " + test_keys::Quote(p12_pem) +
                                  " -passout file:" + test_keys::Quote(password_file) + " -out " +
                                  test_keys::Quote(p12_)),
              0);
    const std::string p12_public = files_->File("p12public.pem");
    ASSERT_TRUE(test_support::WriteFile(p12_public, p12_key.public_pem));

    record_ = files_->File("record.jsonl");
    server_pid_ = test_support::SpawnPortServer(
        {test_support::Python(), source + "/tests/support/token_endpoint_server.py", "--cert",
         files_->File("good.pem"), "--key", files_->File("good.key"), "--json-key", json_key_,
         "--account", std::string(kP12Account) + "=" + p12_public, "--record", record_},
        &port_);
    ASSERT_GT(port_, 0);
  }

  static void TearDownTestSuite() {
    umask(old_umask_);
    if (server_pid_ > 0) {
      kill(server_pid_, SIGKILL);
      waitpid(server_pid_, nullptr, 0);
      server_pid_ = -1;
    }
    delete files_;
    files_ = nullptr;
  }

  void SetUp() override {
    TraceLogFolder::SetUp();
    UseEndpoint("");
  }

  // Points the machine's token endpoint at the test endpoint; `mode` is one of the endpoint's
  // path prefixes ("/invalid-grant"...).
  void UseEndpoint(const std::string& mode, int port = 0) {
    std::string url =
        "https://127.0.0.1:" + std::to_string(port == 0 ? port_ : port) + mode + "/oauth2/v4/token";
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, kAuthKey, u"TokenEndpoint", REG_SZ,
                  tovrel::testing::WideBytes(std::u16string(url.begin(), url.end()))),
              ERROR_SUCCESS);
  }

  // The trust store with the run's CA, as a person sets it for a private CA.
  static CliCall Call(std::vector<std::string> arguments) {
    CliCall call;
    call.arguments = std::move(arguments);
    call.environment["SSL_CERT_FILE"] = bundle_;
    return call;
  }

  static std::vector<std::string> JsonArguments(const std::string& user = "user@example.com") {
    return {"token",
            "--key",
            json_key_,
            "--user",
            user,
            "--scopes",
            "https://mail.example.com/ openid"};
  }
  static std::vector<std::string> P12Arguments() {
    return {"token",
            "--p12",
            p12_,
            "--account",
            kP12Account,
            "--user",
            "user@example.com",
            "--scopes",
            "https://mail.example.com/"};
  }

  // The endpoint's last recorded request.
  static Json::Value LastRecord() {
    std::string text = test_support::ReadFile(record_);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    size_t line = text.rfind('\n');
    text = line == std::string::npos ? text : text.substr(line + 1);
    Json::Value record;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &record, &errors)) return {};
    return record;
  }

  static inline mode_t old_umask_ = 022;
  static test_support::TempDir* files_;
  static std::string bundle_;
  static std::string json_key_;
  static std::string p12_;
  static std::string record_;
  static pid_t server_pid_;
  static int port_;
};

test_support::TempDir* TovrelTokenCli::files_ = nullptr;
std::string TovrelTokenCli::bundle_;
std::string TovrelTokenCli::json_key_;
std::string TovrelTokenCli::p12_;
std::string TovrelTokenCli::record_;
pid_t TovrelTokenCli::server_pid_ = -1;
int TovrelTokenCli::port_ = 0;

// Refused before anything is loaded or sent: status 2, the problem and the pointer to --help
// on stderr, and a value that may be a password is never echoed.
TEST_F(TovrelTokenCli, UsageErrorsExitWithTwo) {
  const std::string key = "k.json";
  const std::string p12 = "k.p12";
  struct Case {
    std::vector<std::string> arguments;
    const char* password_variable;  // null: unset
    const char* problem;
  } cases[] = {
      {{"token"}, nullptr, "token needs --key FILE (a JSON key) or --p12 FILE"},
      {{"token", "--key", key, "--p12", p12, "--user", "", "--scopes", "s"},
       nullptr,
       "give --key FILE or --p12 FILE, not both"},
      {{"token", "--key", key, "--scopes", "s"}, nullptr, "token needs --user EMAIL"},
      {{"token", "--key", key, "--user", "u@example.com"}, nullptr, "token needs --scopes SCOPES"},
      {{"token", "--key", key, "--user", "--scopes", "s"},
       nullptr,
       "--user needs a value, not the option --scopes"},
      {{"token", "--key", key, "--user"}, nullptr, "--user needs a value"},
      {{"token", "--key", key, "--user", "", "--scopes", "s", "--account", kAccount},
       nullptr,
       "go with --p12"},
      {{"token", "--key", key, "--user", "", "--scopes", "s", "--password-stdin"},
       nullptr,
       "go with --p12"},
      {{"token", "--p12", p12, "--user", "", "--scopes", "s", "--password-stdin"},
       nullptr,
       "--p12 needs --account"},
      // No password source at all: an empty variable is a source (the empty password).
      {{"token", "--p12", p12, "--account", kP12Account, "--user", "", "--scopes", "s"},
       nullptr,
       "--p12 needs its password: set TOVREL_P12_PASSWORD"},
      {{"token", "--p12", p12, "--account", kP12Account, "--user", "", "--scopes", "s",
        "--password-file", "f", "--password-stdin"},
       kPassword,
       "give --password-file FILE or --password-stdin, not both"},
      {{"token", "--p12", p12, "--account", kP12Account, "--user", "", "--scopes", "s",
        "--dry-run"},
       kPassword,
       "--dry-run goes with --key only"},
      {{"token", "--key", key, "--user", "", "--scopes", "s", "--timeout", "0"},
       nullptr,
       "--timeout needs a whole number of seconds"},
      {{"token", "--key", key, "--user", "", "--scopes", "s", "--field", ""},
       nullptr,
       "--field needs a member name"},
      {{"token", "--p12", p12, "--account", kP12Account, "--user", "", "--scopes", "s",
        "--password", kPassword},
       nullptr,
       "never taken from the command line"},
      {{"token", "--p12", p12, "--account", kP12Account, "--user", "", "--scopes", "s",
        std::string("--password=") + kPassword},
       nullptr,
       "never taken from the command line"},
      {{"token", "--key", key, "--user", "", "--scopes", "s", std::string("--pass=") + kPassword},
       nullptr,
       "unknown option for token: --pass\n"},
  };
  for (const Case& c : cases) {
    CliCall call = Call(c.arguments);
    if (c.password_variable != nullptr)
      call.environment["TOVREL_P12_PASSWORD"] = c.password_variable;
    CliRun run = RunTovrel(call);
    EXPECT_EQ(run.status, 2) << Describe(call) << "\n" << run.err;
    EXPECT_NE(run.err.find(c.problem), std::string::npos) << Describe(call) << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("tovrel: ", 0), 0u) << Describe(call) << "\n" << run.err;
    EXPECT_EQ(run.err.substr(run.err.find('\n')), "\ntry `tovrel --help`\n") << Describe(call);
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << Describe(call) << "\n" << run.err;
    EXPECT_EQ(run.out, "") << Describe(call);
  }
}

// Files the command reads itself, named with the system's message, before anything is sent.
TEST_F(TovrelTokenCli, UnreadableFilesAreNamedWithTheSystemsMessage) {
  const std::string missing = files_->File("missing");
  struct Case {
    std::vector<std::string> arguments;
    std::string expected_err;
  } cases[] = {
      {{"token", "--p12", missing, "--account", kP12Account, "--user", "", "--scopes", "s",
        "--password-stdin"},
       "tovrel: " + missing + ": The system cannot find the file specified. (0x80070002)\n"},
      {{"token", "--p12", p12_, "--account", kP12Account, "--user", "", "--scopes", "s",
        "--password-file", missing},
       "tovrel: " + missing + ": The system cannot find the file specified. (0x80070002)\n"},
      {{"token", "--p12", p12_, "--account", kP12Account, "--user", "", "--scopes", "s",
        "--password-file", files_->path()},
       "tovrel: " + files_->path() + ": is a folder, not a file\n"},
      {{"token", "--key", missing, "--user", "", "--scopes", "s"},
       "tovrel: " + missing + ": The system cannot find the file specified. (0x80070002)\n"},
      {{"jwt", "--key", missing, "--user", "", "--scopes", "s", "--audience",
        "https://oauth2.example.net/"},
       "ERROR generating JWT with hr=0x80070002\ntovrel: " + missing +
           ": The system cannot find the file specified. (0x80070002)\n"},
  };
  for (const Case& c : cases) {
    CliRun run = RunTovrel(Call(c.arguments));
    EXPECT_EQ(run.status, 1) << Describe(Call(c.arguments));
    EXPECT_EQ(run.err, c.expected_err) << Describe(Call(c.arguments));
    EXPECT_EQ(run.out, "") << Describe(Call(c.arguments));
  }
  // Nothing was sent for any of them.
  EXPECT_EQ(test_support::ReadFile(record_), "");
}

// Each fault of a key file named for what it is, before anything is sent: the module's own
// answers (E_FAIL, E_OUTOFMEMORY) say none of them.
TEST_F(TovrelTokenCli, KeyFileFaultsAreNamed) {
  test_support::TempDir folder;
  ASSERT_TRUE(folder.ok());
  const test_keys::RsaKey& key = test_keys::SharedRsaKey(0);
  const std::string whole = test_keys::ServiceAccountKeyJson(key.pkcs8_pem, kAccount);
  Json::Value without_id;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  ASSERT_TRUE(reader->parse(whole.data(), whole.data() + whole.size(), &without_id, &errors));
  without_id.removeMember("client_id");
  Json::Value not_pem = without_id;
  not_pem["client_id"] = "1";
  not_pem["private_key"] = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";
  struct Case {
    const char* name;
    std::string content;  // empty: a folder
    std::string problem;
  } cases[] = {
      {"folder", "", "is a folder, not a key file"},
      {"not json", "-----BEGIN PRIVATE KEY-----\n",
       "is not JSON, so not a service account key file"},
      {"array", "[1, 2]", "is not a JSON object, so not a service account key file"},
      {"no client_id", Json::writeString(Json::StreamWriterBuilder(), without_id),
       "has no text member \"client_id\" (a service account key file has type, private_key_id, "
       "private_key, client_email and client_id)"},
      {"not pem", Json::writeString(Json::StreamWriterBuilder(), not_pem),
       "its \"private_key\" is not a PEM private key without a pass phrase (\"-----BEGIN "
       "PRIVATE KEY-----\" or \"-----BEGIN RSA PRIVATE KEY-----\")"},
  };
  const std::string before = test_support::ReadFile(record_);
  for (const Case& c : cases) {
    const std::string path = folder.File(c.name);
    if (c.content.empty()) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      ASSERT_TRUE(test_support::WriteFile(path, c.content));
    }
    for (const char* command : {"token", "jwt"}) {
      std::vector<std::string> arguments = {command, "--key", path, "--user", "", "--scopes", "s"};
      if (std::string(command) == "jwt") {
        arguments.insert(arguments.end(), {"--audience", "https://oauth2.example.net/"});
      }
      CliRun run = RunTovrel(Call(arguments));
      EXPECT_EQ(run.status, 1) << c.name;
      const std::string line = "tovrel: " + path + ": " + c.problem + "\n";
      EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), line.size())), line)
          << command << " " << c.name << "\n"
          << run.err;
      EXPECT_EQ(run.out, "") << c.name;
    }
  }
  // A PKCS#12 file cut short is damaged; the wrong password has its test with the sources.
  const std::string cut = folder.File("cut.p12");
  ASSERT_TRUE(test_support::WriteFile(cut, test_support::ReadFile(p12_).substr(0, 200)));
  CliCall call = Call({"token", "--p12", cut, "--account", kP12Account, "--user", "", "--scopes",
                       "s", "--password-stdin"});
  call.input = kPassword;
  CliRun run = RunTovrel(call);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tovrel: " + cut + ": is not a PKCS#12 file, or is damaged\n");
  EXPECT_EQ(test_support::ReadFile(record_), before);
}

// A key or password file that others can read gets a warning, as ssh gives; the run goes on.
TEST_F(TovrelTokenCli, FilesOthersCanReadAreWarnedAbout) {
  test_support::TempDir folder;
  ASSERT_TRUE(folder.ok());
  struct Case {
    mode_t mode;
    const char* readers;  // null: no warning
  } cases[] = {{0600, nullptr}, {0640, "its group"}, {0604, "every user"}, {0644, "every user"}};
  for (const Case& c : cases) {
    const std::string key = folder.File("key.json");
    const std::string password = folder.File("password");
    ASSERT_TRUE(test_support::WriteFile(key, test_support::ReadFile(json_key_)));
    ASSERT_TRUE(test_support::WriteFile(password, kPassword));
    ASSERT_EQ(chmod(key.c_str(), c.mode), 0);
    ASSERT_EQ(chmod(password.c_str(), c.mode), 0);
    std::vector<std::string> arguments = JsonArguments();
    arguments[2] = key;
    CliRun json = RunTovrel(Call(arguments));
    arguments = P12Arguments();
    arguments.insert(arguments.end(), {"--password-file", password});
    CliRun p12 = RunTovrel(Call(arguments));
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(p12.status, 0) << p12.err;
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c.mode));
    for (const auto& [run, file] : {std::pair{&json, key}, std::pair{&p12, password}}) {
      const std::string warning = c.readers == nullptr
                                      ? std::string()
                                      : "tovrel: warning: " + file + " is readable by " +
                                            c.readers + " (mode " + mode +
                                            "); it holds a secret: chmod 600 " + file + "\n";
      EXPECT_EQ(run->err, warning) << mode;
    }
  }
}

// --password-stdin at a terminal asks, without echo, and the password ends at Enter.
TEST_F(TovrelTokenCli, PasswordPromptAtATerminal) {
  std::vector<std::string> arguments = P12Arguments();
  arguments.push_back("--password-stdin");
  std::vector<std::string> argv_text = {std::string(TOVREL_BINARY_DIR) + "/tovrel"};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
    for (const char* name : {"TOVREL_P12_PASSWORD", "http_proxy", "https_proxy", "all_proxy",
                             "HTTPS_PROXY", "ALL_PROXY", "SSL_CERT_DIR"}) {
      unsetenv(name);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Everything the terminal shows, until `piece` appears or the command ends.
  std::string shown;
  auto read_until = [&](const std::string& piece) {
    char buffer[4096];
    for (int waited = 0; shown.find(piece) == std::string::npos && waited < 30000;) {
      pollfd ready{terminal, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      ssize_t count = read(terminal, buffer, sizeof(buffer));
      if (count <= 0) break;
      shown.append(buffer, static_cast<size_t>(count));
    }
  };
  read_until("Password for " + p12_ + ": ");
  EXPECT_NE(shown.find("Password for " + p12_ + ": "), std::string::npos) << shown;
  termios settings{};
  EXPECT_EQ(tcgetattr(terminal, &settings), 0);
  EXPECT_EQ(settings.c_lflag & ECHO, 0u);
  const std::string typed = std::string(kPassword) + "\r";
  ASSERT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  read_until("access_token");
  // The command ends by itself; one that still waits for its password is stopped.
  int status = 0;
  pid_t ended = 0;
  for (int waited_ms = 0; ended == 0 && waited_ms < 60000; waited_ms += 10) {
    ended = waitpid(pid, &status, WNOHANG);
    if (ended == 0) usleep(10 * 1000);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  read_until("\n}");
  close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("\"access_token\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kPassword), std::string::npos) << shown;
  EXPECT_EQ(LastRecord()["claims"]["iss"].asString(), kP12Account);
}

// `invoke` of the access-token methods ends as `token` does, and takes the PKCS#12 password
// from standard input when it is given as "-", so that it never shows among the arguments.
TEST_F(TovrelTokenCli, InvokeEndsAsTokenDoes) {
  ASSERT_TRUE(test_support::RegisterBuiltComponentForUser());
  CliCall call = Call({"invoke", "GetAccessToken", "user@example.com", "https://mail.example.com/",
                       kP12Account, p12_, "-"});
  call.input = std::string(kPassword) + "\n";
  call.hold_stdin = true;
  CliRun run = RunTovrel(call);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"access_token\""), std::string::npos) << run.out;
  EXPECT_EQ(LastRecord()["verdict"].asString(), "ok");
  EXPECT_EQ(run.cmdline.find(kPassword), std::string::npos);

  UseEndpoint("/invalid-grant");
  run =
      RunTovrel(Call({"invoke", "GetAccessTokenWithJson", "user@example.com", "scope", json_key_}));
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("tovrel: the token endpoint answered: invalid_grant"), std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("invalid_grant"), std::string::npos) << run.out;
}

// --dry-run shows what would be sent and sends nothing: the endpoint counts no request.
TEST_F(TovrelTokenCli, DryRunSendsNothing) {
  const std::string before = test_support::ReadFile(record_);
  std::vector<std::string> arguments = JsonArguments();
  arguments.push_back("--dry-run");
  CliRun run = RunTovrel(Call(arguments));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(test_support::ReadFile(record_), before);
  Json::Value shown;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  ASSERT_TRUE(reader->parse(run.out.data(), run.out.data() + run.out.size(), &shown, &errors))
      << run.out;
  // The header and the claims, never the signature.
  EXPECT_EQ(shown.getMemberNames(), (std::vector<std::string>{"claims", "endpoint", "header"}));
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(port_) + "/oauth2/v4/token";
  EXPECT_EQ(shown["endpoint"].asString(), endpoint);
  EXPECT_EQ(shown["header"]["alg"].asString(), "RS256");
  EXPECT_EQ(shown["claims"]["aud"].asString(), endpoint);
  EXPECT_EQ(shown["claims"]["iss"].asString(), kAccount);
  EXPECT_EQ(shown["claims"]["sub"].asString(), "user@example.com");
  EXPECT_EQ(shown["claims"]["exp"].asInt64() - shown["claims"]["iat"].asInt64(), 3600);
}

// --endpoint and --timeout hold for one run only and win over the hives, which keep what
// the administrator wrote.
TEST_F(TovrelTokenCli, PerRunEndpointAndTimeout) {
  UseEndpoint("/invalid-grant");
  const std::string hive = test_support::ReadFile(machine_);
  const std::string good = "https://127.0.0.1:" + std::to_string(port_) + "/oauth2/v4/token";
  std::vector<std::string> arguments = JsonArguments();
  arguments.insert(arguments.end(), {"--endpoint", good, "--field", "token_type"});
  CliRun run = RunTovrel(Call(arguments));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LastRecord()["path"].asString(), "/oauth2/v4/token");
  EXPECT_EQ(RunTovrel(Call(JsonArguments())).status, 3);
  EXPECT_EQ(test_support::ReadFile(machine_), hive);

  // A server that takes the connection and never answers: the run ends at its time-out.
  SilentListener stalled;
  ASSERT_GT(stalled.port(), 0);
  arguments = JsonArguments();
  arguments.insert(
      arguments.end(),
      {"--endpoint", "https://127.0.0.1:" + std::to_string(stalled.port()) + "/oauth2/v4/token",
       "--timeout", "1"});
  const auto start = std::chrono::steady_clock::now();
  run = RunTovrel(Call(arguments));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("0x80072ee2"), std::string::npos) << run.err;
  EXPECT_LT(seconds, 30);
}

// Each answer and each fault with its exit status, stdout and stderr.
TEST_F(TovrelTokenCli, ExitStatusFollowsTheAnswer) {
  struct Case {
    const char* mode;
    bool no_listener;
    int status;
    const char* err_piece;  // in stderr; stderr is empty when null
  } cases[] = {
      {"", false, 0, nullptr},
      {"/gzip", false, 0, nullptr},
      {"/invalid-grant", false, 3, "tovrel: the token endpoint answered: invalid_grant: "},
      {"/overloaded", false, 3, "tovrel: the token endpoint answered: unavailable"},
      {"", true, 1,
       "the connection was refused; check that the server runs and that the URL's "
       "host and port are right (error 0x80072efd)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.no_listener ? " without a listener" : ""));
    UseEndpoint(c.mode, c.no_listener ? test_support::UnusedPort() : 0);
    const std::string before = test_support::ReadFile(record_);
    CliRun run = RunTovrel(Call(JsonArguments()));
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.err_piece == nullptr) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err_piece), std::string::npos) << run.err;
    }
    if (c.no_listener) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(test_support::ReadFile(record_), before);
      continue;
    }
    // Exactly the endpoint's answer (inflated when it came gzip-encoded) and a line feed.
    ASSERT_NE(test_support::ReadFile(record_), before);
    const Json::Value record = LastRecord();
    EXPECT_EQ(record["verdict"].asString(), "ok");
    EXPECT_EQ(run.out, record["answer"].asString() + "\n");
  }
}

// --field: the member's text for a script, a number as JSON, a missing member as a failure.
TEST_F(TovrelTokenCli, FieldPrintsOneMember) {
  struct Case {
    const char* mode;
    const char* field;
    int status;
    const char* out;  // null: the endpoint's token and a line feed
  } cases[] = {
      {"", "access_token", 0, nullptr},
      {"/gzip", "access_token", 0, nullptr},
      {"", "expires_in", 0, "3599\n"},
      {"", "token_type", 0, "Bearer\n"},
      {"", "id_token", 1, ""},
      {"/invalid-grant", "error", 3, "invalid_grant\n"},
      {"/invalid-grant", "access_token", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " --field " + c.field);
    UseEndpoint(c.mode);
    std::vector<std::string> arguments = JsonArguments();
    arguments.insert(arguments.end(), {"--field", c.field});
    CliRun run = RunTovrel(Call(arguments));
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out != nullptr) {
      EXPECT_EQ(run.out, c.out);
    } else {
      Json::Value answer;
      const std::string text = LastRecord()["answer"].asString();
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &answer, nullptr));
      EXPECT_EQ(run.out, answer["access_token"].asString() + "\n");
    }
  }
}

// An empty --user asks for the service account itself: the assertion carries no "sub".
TEST_F(TovrelTokenCli, EmptyUserAsksForTheServiceAccount) {
  for (const std::string user : {"", "user@example.com"}) {
    CliRun run = RunTovrel(Call(JsonArguments(user)));
    EXPECT_EQ(run.status, 0) << run.err;
    const Json::Value record = LastRecord();
    EXPECT_EQ(record["verdict"].asString(), "ok");
    EXPECT_EQ(record["claims"].isMember("sub"), !user.empty()) << record;
    EXPECT_EQ(record["claims"]["iss"].asString(), kAccount);
  }
}

// Every password source, right and wrong, with tracing at its most talkative: the right one
// gets a token, a wrong one the module's failure with a hint, and the password shows up in
// no output and no log line.
TEST_F(TovrelTokenCli, EveryPasswordSourceAndTheLogNeverShowsIt) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kTracingKey, u"Level", 0xFFFFFFFF), ERROR_SUCCESS);
  const std::string wrong = "wrong horse 8?";
  const std::string file_right = files_->File("right.txt");
  const std::string file_wrong = files_->File("wrong.txt");
  const std::string file_crlf = files_->File("crlf.txt");
  ASSERT_TRUE(test_support::WriteFile(file_right, std::string(kPassword) + "\n"));
  ASSERT_TRUE(test_support::WriteFile(file_wrong, wrong + "\n"));
  ASSERT_TRUE(test_support::WriteFile(file_crlf, std::string(kPassword) + "\r\n"));
  struct Case {
    const char* source;
    std::vector<std::string> options;
    const char* variable;  // TOVREL_P12_PASSWORD, null: unset
    std::string input;
    bool right;
  } cases[] = {
      {"variable", {}, kPassword, "", true},
      {"variable", {}, wrong.c_str(), "", false},
      {"file", {"--password-file", file_right}, nullptr, "", true},
      {"file with CR LF", {"--password-file", file_crlf}, nullptr, "", true},
      {"file", {"--password-file", file_wrong}, nullptr, "", false},
      {"stdin", {"--password-stdin"}, nullptr, std::string(kPassword) + "\n", true},
      {"stdin without line end", {"--password-stdin"}, nullptr, kPassword, true},
      {"stdin", {"--password-stdin"}, nullptr, wrong + "\n", false},
      // An option wins over the variable.
      {"file over variable", {"--password-file", file_right}, wrong.c_str(), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.right ? " right" : " wrong"));
    std::vector<std::string> arguments = P12Arguments();
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    CliCall call = Call(arguments);
    if (c.variable != nullptr) call.environment["TOVREL_P12_PASSWORD"] = c.variable;
    call.input = c.input;
    CliRun run = RunTovrel(call);
    if (c.right) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("\"access_token\""), std::string::npos) << run.out;
      EXPECT_EQ(LastRecord()["claims"]["iss"].asString(), kP12Account);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "tovrel: " + p12_ +
                             ": the password is wrong (the file's integrity check fails with "
                             "it)\n");
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err.find(kPassword), std::string::npos);
    EXPECT_EQ(run.err.find(wrong), std::string::npos);
    EXPECT_EQ(run.out.find(kPassword), std::string::npos);
  }
  const std::string log = LogText();
  ASSERT_NE(log.find("CServiceAccount::GetAccessToken"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(wrong), std::string::npos);
  EXPECT_EQ(log.find("correct horse"), std::string::npos);
}

// While the command waits for its password on stdin, its arguments, which every user of the
// machine can read, hold no trace of it; the password then arrives and works.
TEST_F(TovrelTokenCli, ArgumentsVisibleToOthersNeverHoldThePassword) {
  std::vector<std::string> arguments = P12Arguments();
  arguments.push_back("--password-stdin");
  CliCall call = Call(arguments);
  call.input = std::string(kPassword) + "\n";
  call.hold_stdin = true;
  CliRun run = RunTovrel(call);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(run.cmdline.empty());
  EXPECT_NE(run.cmdline.find("--password-stdin"), std::string::npos);
  EXPECT_EQ(run.cmdline.find(kPassword), std::string::npos);
  EXPECT_EQ(run.cmdline.find("horse"), std::string::npos);
}

// Answers made to hurt the reader: each is an endpoint error or a token, never a crash; what
// goes to stdout is the answer as sent, and what goes to stderr holds no control character.
TEST_F(TovrelTokenCli, HostileAnswersAreReadSafely) {
  struct Case {
    const char* mode;
    int status;
    std::string err;  // exactly
    std::string out;  // exactly, before the line feed; empty: the recorded answer
  } cases[] = {
      {"/deep", 3, "tovrel: the token endpoint's answer nests deeper than 100 levels\n", ""},
      {"/control", 3,
       "tovrel: the token endpoint answered: invalid_grant\\x1b]0;owned\\x07: line one\\r\\nline "
       "two\\x1b[2J\\x9b31m\\x07\n",
       ""},
      // The zero byte and what follows it are part of the answer.
      {"/nul", 0, "", ""},
      // The lone byte 0xFF comes through the interface's UTF-16 text as U+FFFD.
      {"/invalid-utf8", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    UseEndpoint(c.mode);
    CliRun run = RunTovrel(Call(JsonArguments()));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
    const Json::Value record = LastRecord();
    EXPECT_EQ(record["verdict"].asString(), "ok");
    EXPECT_EQ(run.out, (c.out.empty() ? record["answer"].asString() : c.out) + "\n");
  }
  // The two that carry something special, byte for byte.
  UseEndpoint("/nul");
  CliRun nul = RunTovrel(Call(JsonArguments()));
  EXPECT_NE(nul.out.find(std::string("}\n\0after the zero byte\n\n", 24)), std::string::npos);
  UseEndpoint("/invalid-utf8");
  CliRun replaced = RunTovrel(Call(JsonArguments()));
  EXPECT_NE(replaced.out.find("\"note\": \"\xef\xbf\xbd\"\n}\n\n"), std::string::npos);
  // --field on the deep answer: the token is still there to read for nobody.
  UseEndpoint("/deep");
  std::vector<std::string> arguments = JsonArguments();
  arguments.insert(arguments.end(), {"--field", "access_token"});
  CliRun field = RunTovrel(Call(arguments));
  EXPECT_EQ(field.status, 3);
  EXPECT_EQ(field.out, "");
}

// The result goes to stdout or nowhere: a command started without stdout never lets the
// module's log file take its place, and one whose stdout refuses the bytes fails.
TEST_F(TovrelTokenCli, ClosedOrFullStandardOutput) {
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, kTracingKey, u"Level", 0xFFFFFFFF), ERROR_SUCCESS);
  const std::vector<std::string> jwt = {"jwt",
                                        "--key",
                                        json_key_,
                                        "--user",
                                        "user@example.com",
                                        "--scopes",
                                        "s",
                                        "--audience",
                                        "https://oauth2.example.net/token"};
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* stdout_to;
    int status;
    const char* err;
  } cases[] = {
      {"token, stdout closed", JsonArguments(), "-", 0, ""},
      {"jwt, stdout closed", jwt, "-", 0, ""},
      {"token, stdout full", JsonArguments(), "/dev/full", 1,
       "tovrel: cannot write the result to standard output: No space left on device\n"},
      {"jwt, stdout full", jwt, "/dev/full", 1,
       "tovrel: cannot write the result to standard output: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliCall call = Call(c.arguments);
    call.stdout_to = c.stdout_to;
    CliRun run = RunTovrel(call);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, c.err);
  }
  // Every run traced (so the log was open while the result was written), and no result is in
  // the log: neither the token (the log's own copy of the answer is redacted) nor an assertion.
  const std::string log = LogText();
  ASSERT_NE(log.find("CServiceAccount::GetAccessTokenWithJson"), std::string::npos) << log;
  ASSERT_NE(log.find("CServiceAccount::GetJwt"), std::string::npos) << log;
  EXPECT_EQ(log.find("test-access-token"), std::string::npos);
  EXPECT_EQ(log.find(test_keys::kHeaderSegment + std::string(".")), std::string::npos);
}

// EC and Ed25519 keys cannot sign RS256: the command says so rather than passing on the
// module's "Not enough memory".
TEST_F(TovrelTokenCli, KeysThatAreNotRsaAreNamed) {
  struct Key {
    const char* type;
    const char* genpkey;
  } keys[] = {
      {"an EC key", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
      {"an Ed25519 key", "-algorithm ed25519"},
  };
  for (const Key& key : keys) {
    SCOPED_TRACE(key.type);
    const std::string pem = files_->File("other.pem");
    const std::string json = files_->File("other.json");
    ASSERT_EQ(test_keys::RunQuiet("openssl genpkey " + std::string(key.genpkey) + " -out " +
                                  test_keys::Quote(pem)),
              0);
    ASSERT_TRUE(test_support::WriteFile(
        json, test_keys::ServiceAccountKeyJson(test_support::ReadFile(pem), kAccount)));
    const std::string line = "tovrel: " + json + ": the key is not an RSA private key (it is " +
                             key.type + "); RS256 signs with RSA\n";
    CliRun token = RunTovrel(Call({"token", "--key", json, "--user", "", "--scopes", "s"}));
    EXPECT_EQ(token.status, 1);
    EXPECT_EQ(token.err, line);
    EXPECT_EQ(token.out, "");
    CliRun jwt = RunTovrel(Call({"jwt", "--key", json, "--user", "", "--scopes", "s", "--audience",
                                 "https://oauth2.example.net/token"}));
    EXPECT_EQ(jwt.status, 1);
    EXPECT_EQ(jwt.err, "ERROR generating JWT with hr=0x8007000e\n" + line);
    EXPECT_EQ(jwt.out, "");
  }
}

// A proxy that asks for credentials whatever the request carries: the failure says so in
// words, and names the proxy of the environment without the user name and password it holds.
TEST_F(TovrelTokenCli, AProxysRefusalIsNamedWithoutItsCredentials) {
  int port = 0;
  const pid_t proxy = test_support::SpawnPortServer(
      {test_support::Python(), std::string(TOVREL_SOURCE_DIR) + "/tests/support/hostile_server.py",
       "--proxy", "407"},
      &port);
  ASSERT_GT(port, 0);
  // Nothing listens where the endpoint should be, so the direct try after the proxy fails
  // too and the proxy's refusal is the only answer obtained.
  const int endpoint_port = test_support::UnusedPort();
  UseEndpoint("", endpoint_port);
  CliCall call = Call(JsonArguments());
  call.environment["https_proxy"] = "http://alice:s3cret@127.0.0.1:" + std::to_string(port);
  CliRun run = RunTovrel(call);
  kill(proxy, SIGKILL);
  waitpid(proxy, nullptr, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tovrel: https://127.0.0.1:" + std::to_string(endpoint_port) +
                         "/oauth2/v4/token: the proxy 127.0.0.1:" + std::to_string(port) +
                         " from https_proxy refused the request: proxy authentication is "
                         "required or the credentials were wrong (407) (error 0x80072eef)\n");
  EXPECT_EQ(run.out, "");
}

// The children of this process whose command name is `name`, alive or not yet collected.
std::vector<pid_t> ChildrenNamed(const std::string& name) {
  std::vector<pid_t> found;
  struct CloseDir {
    void operator()(DIR* folder) const { closedir(folder); }
  };
  std::unique_ptr<DIR, CloseDir> proc(opendir("/proc"));
  if (!proc) return found;
  while (dirent* entry = readdir(proc.get())) {
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    // "pid (comm) state ppid ...": the command name may hold blanks, so read from its end.
    std::string stat = test_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int parent = 0;
    if (sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) continue;
    // The kernel keeps 15 characters of the name.
    if (parent == getpid() && stat.substr(open + 1, close - open - 1) == name.substr(0, 15)) {
      found.push_back(pid);
    }
  }
  return found;
}

// With a proxy script in the user's settings the command runs it in a sandbox process; the
// command collects that process before it ends. This process stands in for init meanwhile
// (a child subreaper), so a sandbox left behind would show up as its child.
TEST_F(TovrelTokenCli, ThePacSandboxEndsWithTheCommand) {
  tovrel::test::PacTestServer pac;
  ASSERT_TRUE(pac.Start());
  pac.WriteScript("proxy.pac", "function FindProxyForURL(url, host) { return \"DIRECT\"; }");
  const std::string url = pac.Url("/proxy.pac");
  ASSERT_EQ(
      Set(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
          u"AutoConfigURL", REG_SZ,
          tovrel::testing::WideBytes(std::u16string(url.begin(), url.end()))),
      ERROR_SUCCESS);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  CliRun run = RunTovrel(Call(JsonArguments()));
  const std::vector<pid_t> left = ChildrenNamed("tovrel_pac_sandbox");
  std::vector<std::string> states;  // "pid (name) state ..." of each, before it is collected
  for (pid_t pid : left) {
    states.push_back(test_support::ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  for (pid_t pid : left) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(run.status, 0) << run.err;
  // The script was fetched, so a sandbox did run.
  bool fetched = false;
  for (const std::string& request : pac.Requests()) {
    fetched = fetched || request.find("/proxy.pac") != std::string::npos;
  }
  EXPECT_TRUE(fetched);
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the command's exit does not reach the platform's stop (its sandbox
  // then ends by itself when its socket closes, and the subreaper finds it ended but not
  // collected); the sandboxes must still all have ended.
  for (const std::string& stat : states) {
    EXPECT_NE(stat.find(") Z "), std::string::npos) << "a sandbox still runs: " << stat;
  }
#else
  EXPECT_TRUE(left.empty()) << left.size() << " sandbox process(es) left behind";
#endif
}

// Each network fault against a real loopback server, certificate or script made for the run:
// a failure is one line with the URL, what failed, what to do and the code scripts look for,
// and the log's report of it names the URL; a proxy or proxy script skipped on the way to an
// answer is warned about, and the run succeeds.
TEST_F(TovrelTokenCli, NetworkFaultsSayWhatWhereAndWhatToDo) {
  const std::string source = TOVREL_SOURCE_DIR;
  std::map<std::string, int> ports;
  std::vector<pid_t> servers;
  for (const std::string stem : {"unknown", "wronghost", "expired"}) {
    servers.push_back(test_support::SpawnPortServer(
        {test_support::Python(), source + "/tests/support/token_endpoint_server.py", "--cert",
         files_->File(stem + ".pem"), "--key", files_->File(stem + ".key"), "--json-key",
         json_key_},
        &ports[stem]));
    ASSERT_GT(ports[stem], 0) << stem;
  }
  // Takes connections and never answers.
  SilentListener stalled;
  ASSERT_GT(stalled.port(), 0);
  ports["stalled"] = stalled.port();
  ports["refused"] = test_support::UnusedPort();
  ports["good"] = port_;
  const std::string dead_proxy = "127.0.0.1:" + std::to_string(test_support::UnusedPort());
  tovrel::test::PacTestServer pac;
  ASSERT_TRUE(pac.Start());
  pac.WriteScript("broken.pac", "function FindProxyForURL(url, host) { throw new Error(); }");

  const std::string refused =
      "the connection was refused; check that the server runs and that "
      "the URL's host and port are right (error 0x80072efd)";
  struct Case {
    const char* name;
    const char* server;  // whose port the endpoint names
    std::vector<std::string> options;
    std::string https_proxy;
    std::string script;  // the user's AutoConfigURL
    int status;
    std::string err;  // after "tovrel: URL: " for a failure; exactly for a success
  } cases[] = {
      {"refused port", "refused", {}, "", "", 1, refused},
      {"unknown CA",
       "unknown",
       {},
       "",
       "",
       1,
       "the server's certificate is not trusted (unknown authority); add its CA to the system "
       "store or set SSL_CERT_FILE (error 0x80072f8f)"},
      {"wrong host name",
       "wronghost",
       {},
       "",
       "",
       1,
       "the server's certificate is for another host name; use a URL with a name the "
       "certificate lists, or have the certificate reissued (error 0x80072f8f)"},
      {"expired",
       "expired",
       {},
       "",
       "",
       1,
       "the server's certificate has expired or is not valid yet; renew it, or check this "
       "machine's clock (error 0x80072f8f)"},
      {"stalled",
       "stalled",
       {"--timeout", "1"},
       "",
       "",
       1,
       "no answer came in time; check that the server answers, or give a longer --timeout "
       "(error 0x80072ee2)"},
      {"dead proxy and no server", "refused", {}, "http://" + dead_proxy, "", 1, refused},
      {"dead proxy",
       "good",
       {},
       "http://" + dead_proxy,
       "",
       0,
       "tovrel: warning: skipped the proxy " + dead_proxy +
           " from https_proxy: it refused the connection; start the proxy, or correct or "
           "remove its setting (error 0x80072efd); the request went direct\n"},
      {"broken proxy script",
       "good",
       {},
       "",
       pac.Url("/broken.pac"),
       0,
       "tovrel: warning: the proxy script " + pac.Url("/broken.pac") +
           " was skipped: it could not be run (error 0x80072f86)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url =
        "https://127.0.0.1:" + std::to_string(ports[c.server]) + "/oauth2/v4/token";
    UseEndpoint("", ports[c.server]);
    if (!c.script.empty()) {
      ASSERT_EQ(
          Set(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
              u"AutoConfigURL", REG_SZ,
              tovrel::testing::WideBytes(std::u16string(c.script.begin(), c.script.end()))),
          ERROR_SUCCESS);
    }
    std::vector<std::string> arguments = JsonArguments();
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    CliCall call = Call(arguments);
    if (!c.https_proxy.empty()) call.environment["https_proxy"] = c.https_proxy;
    CliRun run = RunTovrel(call);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.err, c.err);
      EXPECT_NE(run.out.find("\"access_token\""), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.err, "tovrel: " + url + ": " + c.err + "\n");
      EXPECT_EQ(run.out, "");
      EXPECT_NE(LogText().find("\tAuth URL: " + url), std::string::npos);
    }
  }
  for (pid_t server : servers) {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
  }
}

// The route of every request is in the log at the default level, with where it came from,
// and so is a route given up; --verbose shows each attempt on stderr. The proxy's
// credentials show up in neither.
TEST_F(TovrelTokenCli, RoutesAreTracedAndShownWithVerbose) {
  tovrel::test::TinyproxyFixture proxy;
  ASSERT_TRUE(proxy.Start(
      {.connect_ports = {static_cast<uint16_t>(port_)}, .user = "alice", .password = "s3cret"}))
      << proxy.error();
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/oauth2/v4/token";
  const std::string via = "via proxy 127.0.0.1:" + std::to_string(proxy.port());
  const std::string dead = "127.0.0.1:" + std::to_string(test_support::UnusedPort());
  std::vector<std::string> arguments = JsonArguments();
  arguments.push_back("--verbose");
  struct Case {
    std::string https_proxy;
    std::vector<std::string> verbose;  // the attempts' lines up to their time
    std::vector<std::string> log;      // route lines
  } cases[] = {
      {"http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port()),
       {"tovrel: POST " + url + " " + via + " from https_proxy: TLSv1.3, HTTP 200, "},
       {"Route for " + url + ": via proxy https=127.0.0.1:" + std::to_string(proxy.port()) +
        " from the user's proxy settings"}},
      {"http://" + dead,
       {"tovrel: POST " + url + " via proxy " + dead +
            " from https_proxy: failed: the proxy refused the connection; start the proxy, or "
            "correct or remove its setting (error 0x80072efd), ",
        "tovrel: POST " + url + " direct: TLSv1.3, HTTP 200, "},
       {"Route for " + url + " given up: via proxy https=" + dead +
            " from the user's proxy settings (0x80072efd)",
        "Route for " + url + ": direct: the machine's WinHTTP proxy setting names no proxy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.https_proxy);
    CliCall call = Call(arguments);
    call.environment["https_proxy"] = c.https_proxy;
    CliRun run = RunTovrel(call);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    for (size_t start = 0; start < run.err.size();) {
      size_t end = run.err.find('\n', start);
      const std::string line = run.err.substr(start, end - start);
      if (line.find("warning") == std::string::npos) lines.push_back(line);
      start = end == std::string::npos ? run.err.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), c.verbose.size()) << run.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.verbose[i], 0), 0u) << lines[i];
      EXPECT_EQ(lines[i].substr(lines[i].size() - 3), " ms") << lines[i];
    }
    const std::string log = LogText();
    for (const std::string& route : c.log) {
      EXPECT_NE(log.find(route), std::string::npos) << route << "\n" << log;
    }
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos);
  }
}

}  // namespace
