#include "token_command.h"

#include <errno.h>
#include <json/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "cli_support.h"
#include "core/holders.h"
#include "jwt_command.h"
#include "native.h"
#include "network_report.h"
#include "settings_command.h"

namespace tovrel_cli {

namespace {

// Longer than any password a person types or a vault hands out; bounds what a wrong
// --password-file (a disk image, a device) can make us read.
constexpr size_t kMaxPasswordBytes = 64 * 1024;

// The password's bytes. Every block that ever held them is wiped before it is freed, so no
// copy is left in freed memory for a core dump or a later allocation to show.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText() { Wipe(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  bool Append(const char* data, size_t count) {
    if (size_ + count > kMaxPasswordBytes) return false;
    if (size_ + count + 1 > capacity_) {
      size_t capacity = capacity_ == 0 ? 256 : capacity_;
      while (capacity < size_ + count + 1) capacity *= 2;
      std::unique_ptr<char[]> bigger(new char[capacity]);
      if (size_ > 0) memcpy(bigger.get(), bytes_.get(), size_);
      Wipe();
      bytes_ = std::move(bigger);
      capacity_ = capacity;
    }
    memcpy(bytes_.get() + size_, data, count);
    size_ += count;
    bytes_[size_] = 0;
    return true;
  }

  // A password file or a pipe ends its line; the line end is not part of the password.
  void DropLineEnd() {
    if (size_ > 0 && bytes_[size_ - 1] == '\n') bytes_[--size_] = 0;
    if (size_ > 0 && bytes_[size_ - 1] == '\r') bytes_[--size_] = 0;
  }

  const char* c_str() const { return bytes_ ? bytes_.get() : ""; }

 private:
  void Wipe() {
    if (bytes_) SecureZeroMemory(bytes_.get(), capacity_);
  }

  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A BSTR that holds a secret: wiped before it is freed.
class SecretBstr {
 public:
  explicit SecretBstr(BSTR text) : text_(text) {}
  ~SecretBstr() { FreeSecretBstr(text_); }
  SecretBstr(const SecretBstr&) = delete;
  SecretBstr& operator=(const SecretBstr&) = delete;
  BSTR Get() const { return text_; }

 private:
  BSTR text_;
};

// The errno of a failed open or read, as the HRESULT the module would give for it.
HRESULT FromErrno(int error) {
  switch (error) {
    case ENOENT:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EISDIR:
      return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENAMETOOLONG:
      return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    case EMFILE:
    case ENFILE:
      return HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
    default:
      return E_FAIL;
  }
}

// Reads all of `fd` into `password` straight from the descriptor (a stdio buffer would keep
// a copy that nobody wipes). S_OK, the errno's HRESULT, or E_OUTOFMEMORY when it is too long.
HRESULT ReadPassword(int fd, SecretText* password) {
  char chunk[512];
  HRESULT hr = S_OK;
  for (;;) {
    ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      hr = FromErrno(errno);
      break;
    }
    if (count == 0) break;
    if (!password->Append(chunk, static_cast<size_t>(count))) {
      hr = E_OUTOFMEMORY;
      break;
    }
  }
  SecureZeroMemory(chunk, sizeof(chunk));
  if (hr == S_OK) password->DropLineEnd();
  return hr;
}

// Asks a person at the terminal for the password of `file`: the prompt on stderr, the typing
// not echoed, the password ending at Enter.
HRESULT PromptForPassword(const char* file, SecretText* password) {
  HRESULT hr = S_OK;
  {
    native::HiddenTyping hidden;
    // The prompt once the echo is off: what is typed after it is never shown.
    fprintf(stderr, "Password for %s: ", file != nullptr ? file : "the PKCS#12 file");
    fflush(stderr);
    for (;;) {
      char c = 0;
      ssize_t count = read(STDIN_FILENO, &c, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) hr = FromErrno(errno);
      if (count <= 0 || c == '\n' || c == '\r') break;
      if (!password->Append(&c, 1)) hr = E_OUTOFMEMORY;
      c = 0;
      if (hr != S_OK) break;
    }
  }
  fputc('\n', stderr);
  return hr;
}

// The password from the source the options name; returns 0, or the exit status after
// reporting the problem.
int GetPassword(const TokenOptions& options, SecretText* password) {
  if (options.password_stdin) {
    // A person at a terminal is asked; a pipe is read to its end.
    HRESULT hr = native::StandardInputIsTerminal() ? PromptForPassword(options.p12, password)
                                                   : ReadPassword(STDIN_FILENO, password);
    if (hr == E_OUTOFMEMORY) {
      fprintf(stderr, "tovrel: the password on standard input is longer than %zu bytes\n",
              kMaxPasswordBytes);
      return 1;
    }
    return FAILED(hr) ? ReportFailure(hr) : 0;
  }
  if (options.password_file != nullptr) {
    int fd = native::OpenForReading(options.password_file);
    if (fd < 0) return ReportFailureFor(options.password_file, FromErrno(errno));
    HRESULT hr = ReadPassword(fd, password);
    close(fd);
    if (hr == E_OUTOFMEMORY) {
      fprintf(stderr, "tovrel: %s: longer than %zu bytes, not a password file\n",
              options.password_file, kMaxPasswordBytes);
      return 1;
    }
    return FAILED(hr) ? ReportFailureFor(options.password_file, hr) : 0;
  }
  const char* value = getenv(kPasswordVariable);
  if (value == nullptr || !password->Append(value, strlen(value))) {
    fprintf(stderr, "tovrel: %s holds no usable password\n", kPasswordVariable);
    return 1;
  }
  return 0;
}

// The text a person reads for a member of the answer: a string as it stands, anything else
// as compact JSON.
std::string MemberText(const Json::Value& value) {
  if (value.isString()) return value.asString();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The deepest nesting read in an answer. A token answer is one flat object; a reader that
// followed an endpoint without a bound would run out of stack.
constexpr int kMaxAnswerDepth = 100;

// The answer as a JSON object; null when it is not one, with `problem` set to a sentence for
// stderr (an HTML page from a proxy, say, or a hostile nesting).
Json::Value ParseAnswer(const std::string& text, std::string* problem) {
  Json::Value root;
  try {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kMaxAnswerDepth;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      *problem = "the token endpoint's answer is not JSON";
      return Json::Value();
    }
  } catch (const Json::Exception&) {
    // The reader's only way to stop at the depth bound.
    *problem = "the token endpoint's answer nests deeper than " + std::to_string(kMaxAnswerDepth) +
               " levels";
    return Json::Value();
  }
  if (!root.isObject()) {
    *problem = "the token endpoint's answer is not a JSON object";
    return Json::Value();
  }
  return root;
}

// A token answer holds a token and no error: an answer that names an error is a refusal,
// whatever else it carries. (The module hands over 200 answers and refusals with status 400 or
// more; anything else fails in the module.)
bool HoldsAccessToken(const Json::Value& answer) {
  return answer.isObject() && answer.isMember("access_token") &&
         answer["access_token"].isString() && !answer["access_token"].asString().empty() &&
         !answer.isMember("error");
}

// What the endpoint said instead of a token, for stderr. Its words may hold anything, escape
// sequences among them: they reach the terminal only as TerminalText.
void ReportEndpointError(const Json::Value& answer, const std::string& problem) {
  std::string line;
  if (!problem.empty()) {
    line = problem;
  } else if (answer.isMember("error")) {
    line = "the token endpoint answered: " + MemberText(answer["error"]);
    if (answer.isMember("error_description")) {
      line += ": " + MemberText(answer["error_description"]);
    }
  } else {
    line = "the token endpoint's answer holds no access token";
  }
  fprintf(stderr, "tovrel: %s\n", TerminalText(line).c_str());
}

// A failed call, with the key file named and what is wrong with it when that can be found;
// `password` is the PKCS#12 file's.
int ReportCallFailure(const TokenOptions& options, HRESULT hr, const char* password) {
  const char* path = options.key != nullptr ? options.key : options.p12;
  if (hr != E_FAIL) {
    return options.key != nullptr ? ReportKeyFailure(path, hr) : ReportFailureFor(path, hr);
  }
  // E_FAIL is the module's one answer for many faults of a file: look at it.
  const std::string problem =
      options.key != nullptr ? KeyFileProblem(path) : P12FileProblem(path, password);
  if (!problem.empty()) {
    fprintf(stderr, "tovrel: %s: %s\n", path, problem.c_str());
    return 1;
  }
  fprintf(stderr, "tovrel: %s: %s: %s (0x%08x)\n", path, ErrorMessage(hr).c_str(),
          options.key != nullptr ? "not a service account key file?"
                                 : "wrong password or damaged PKCS#12 file?",
          static_cast<unsigned>(hr));
  return 1;
}

}  // namespace

bool ParseTokenOptions(int argc, char** argv, int index, TokenOptions* options, bool* help,
                       std::string* problem) {
  for (int i = index; i < argc; ++i) {
    if (OptionName(argv[i]) == "--password") {
      *problem = std::string("the password is never taken from the command line: set ") +
                 kPasswordVariable + ", or use --password-file FILE or --password-stdin";
      return false;
    }
  }
  if (!ParseOptions("token", argc, argv, index,
                    {{"--key", &options->key},
                     {"--p12", &options->p12},
                     {"--account", &options->account},
                     {"--user", &options->user},
                     {"--scopes", &options->scopes},
                     {"--password-file", &options->password_file},
                     {"--password-stdin", nullptr, &options->password_stdin},
                     {"--field", &options->field},
                     {"--endpoint", &options->endpoint},
                     {"--timeout", &options->timeout},
                     {"--dry-run", nullptr, &options->dry_run},
                     {"--verbose", nullptr, &options->verbose}},
                    help, problem)) {
    return false;
  }
  if (*help) return true;
  if (options->key != nullptr && options->p12 != nullptr) {
    *problem = "give --key FILE or --p12 FILE, not both";
  } else if (options->key == nullptr && options->p12 == nullptr) {
    *problem = "token needs --key FILE (a JSON key) or --p12 FILE (a PKCS#12 key)";
  } else if (options->user == nullptr) {
    *problem = "token needs --user EMAIL (an empty one asks for the service account itself)";
  } else if (options->scopes == nullptr) {
    *problem = "token needs --scopes SCOPES";
  } else if (options->key != nullptr &&
             (options->account != nullptr || options->password_file != nullptr ||
              options->password_stdin)) {
    *problem = "--account and the password options go with --p12; a JSON key names its account";
  } else if (options->p12 != nullptr && options->account == nullptr) {
    *problem = "--p12 needs --account SERVICE_EMAIL";
  } else if (options->password_file != nullptr && options->password_stdin) {
    *problem = "give --password-file FILE or --password-stdin, not both";
  } else if (options->p12 != nullptr && options->password_file == nullptr &&
             !options->password_stdin && getenv(kPasswordVariable) == nullptr) {
    *problem = std::string("--p12 needs its password: set ") + kPasswordVariable +
               ", or use --password-file FILE or --password-stdin";
  } else if (options->dry_run && (options->p12 != nullptr || options->field != nullptr)) {
    *problem =
        "--dry-run goes with --key only (the module makes assertions for JSON keys), and "
        "without --field";
  } else if (options->field != nullptr && options->field[0] == 0) {
    *problem = "--field needs a member name";
  }
  return problem->empty();
}

namespace {

// What a token request would send, sending nothing: the endpoint, and the assertion's header
// and claims decoded. Never its signature, with which the assertion would be a credential.
int PrintDryRun(IServiceAccount* account, const TokenOptions& options) {
  std::string problem;
  const std::string endpoint = ConfiguredTokenEndpoint(&problem);
  if (endpoint.empty()) {
    fprintf(stderr, "tovrel: %s\n", problem.c_str());
    return 1;
  }
  JwtOptions jwt_options;
  jwt_options.key = options.key;
  jwt_options.user = options.user;
  jwt_options.scopes = options.scopes;
  jwt_options.audience = endpoint.c_str();
  std::string jwt;
  if (int status = MakeJwt(account, jwt_options, &jwt); status != 0) return status;
  Json::Value shown;
  shown["endpoint"] = endpoint;
  const char* names[] = {"header", "claims"};
  size_t start = 0;
  for (const char* name : names) {
    size_t dot = jwt.find('.', start);
    std::string segment;
    std::string parse_problem;
    if (dot == std::string::npos ||
        !Base64UrlDecode(std::string_view(jwt).substr(start, dot - start), &segment) ||
        (shown[name] = ParseAnswer(segment, &parse_problem)).isNull()) {
      SecureZeroMemory(jwt.data(), jwt.size());
      fputs("tovrel: the module's assertion cannot be read\n", stderr);
      return 1;
    }
    start = dot + 1;
  }
  SecureZeroMemory(jwt.data(), jwt.size());
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return WriteResult(Json::writeString(builder, shown) + "\n");
}

}  // namespace

BSTR PasswordBstr(const TokenOptions& options, int* status) {
  SecretText password;
  if ((*status = GetPassword(options, &password)) != 0) return nullptr;
  BSTR text = ToBstr(password.c_str());
  if (text == nullptr) *status = ReportFailure(E_OUTOFMEMORY);
  return text;
}

void FreeSecretBstr(BSTR text) {
  if (text == nullptr) return;
  SecureZeroMemory(text, SysStringByteLen(text));
  SysFreeString(text);
}

int EndpointAnswerStatus(const std::string& body) {
  std::string problem;
  const Json::Value parsed = ParseAnswer(body, &problem);
  if (HoldsAccessToken(parsed)) return 0;
  ReportEndpointError(parsed, problem);
  return kExitEndpointError;
}

int RunToken(IServiceAccount* account, const TokenOptions& options) {
  for (const char* secret : {options.key, options.p12, options.password_file}) {
    native::WarnIfReadableByOthers(secret);
  }
  if (options.dry_run) return PrintDryRun(account, options);
  ScopedBstr user_email(ToBstr(options.user));
  ScopedBstr scope_list(ToBstr(options.scopes));
  ScopedBstr key_path(ToBstr(options.key != nullptr ? options.key : options.p12));
  if (!user_email || !scope_list || !key_path) return ReportFailure(E_OUTOFMEMORY);

  ScopedBstr answer;
  HRESULT hr = S_OK;
  NetworkWatch watch;
  if (options.key != nullptr) {
    hr = account->GetAccessTokenWithJson(user_email.Get(), scope_list.Get(), key_path.Get(),
                                         answer.Receive());
  } else {
    // The module reports a missing PKCS#12 file as a bare E_FAIL, which a person cannot tell
    // from a wrong password: look at the file first.
    int fd = native::OpenForReading(options.p12);
    if (fd < 0) return ReportFailureFor(options.p12, FromErrno(errno));
    close(fd);
    ScopedBstr service_account(ToBstr(options.account));
    if (!service_account) return ReportFailure(E_OUTOFMEMORY);
    int status;
    {
      SecretText password;
      if ((status = GetPassword(options, &password)) != 0) return status;
      SecretBstr password_bstr(ToBstr(password.c_str()));
      if (password_bstr.Get() == nullptr) return ReportFailure(E_OUTOFMEMORY);
      hr = account->GetAccessToken(user_email.Get(), scope_list.Get(), service_account.Get(),
                                   key_path.Get(), password_bstr.Get(), answer.Receive());
      if (FAILED(hr) && !IsNetworkFailure(hr)) {
        return ReportCallFailure(options, hr, password.c_str());
      }
    }
  }
  const std::vector<NetworkAttempt> attempts = watch.Attempts();
  if (options.verbose) PrintAttempts(attempts);
  WarnAboutSkippedRoutes(attempts);
  if (IsNetworkFailure(hr)) {
    std::string problem;
    return ReportNetworkFailure(hr, attempts, ConfiguredTokenEndpoint(&problem));
  }
  if (FAILED(hr)) return ReportCallFailure(options, hr, nullptr);

  // The body as it came (a BSTR has a length, so a zero byte in it cuts nothing off).
  const std::string body = ToUtf8(answer.Get());
  std::string problem;
  const Json::Value parsed = ParseAnswer(body, &problem);
  const bool token = HoldsAccessToken(parsed);
  if (!token) ReportEndpointError(parsed, problem);
  if (options.field == nullptr) {
    if (WriteResult(body + "\n") != 0) return 1;
  } else if (parsed.isObject() && parsed.isMember(options.field)) {
    if (WriteResult(MemberText(parsed[options.field]) + "\n") != 0) return 1;
  } else if (token) {
    fprintf(stderr, "tovrel: the answer has no member %s\n", options.field);
    return 1;
  }
  return token ? 0 : kExitEndpointError;
}

}  // namespace tovrel_cli
