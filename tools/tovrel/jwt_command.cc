#include "jwt_command.h"

#include <cstdlib>
#include <cstring>

#include "cli_support.h"
#include "core/holders.h"

namespace tovrel_cli {

namespace {

constexpr char kJwtErrorPrefix[] = "ERROR generating JWT with hr=";

}  // namespace

bool ParseJwtOptions(int argc, char** argv, int index, JwtOptions* options, bool* help,
                     std::string* problem) {
  *help = false;
  for (; index < argc; ++index) {
    const char** target = nullptr;
    if (strcmp(argv[index], "--key") == 0) {
      target = &options->key;
    } else if (strcmp(argv[index], "--user") == 0) {
      target = &options->user;
    } else if (strcmp(argv[index], "--scopes") == 0) {
      target = &options->scopes;
    } else if (strcmp(argv[index], "--audience") == 0) {
      target = &options->audience;
    } else if (strcmp(argv[index], "--help") == 0) {
      *help = true;
      return true;
    } else {
      *problem = std::string("unknown option for jwt: ") + argv[index];
      return false;
    }
    if (index + 1 >= argc) {
      *problem = std::string(argv[index]) + " needs a value";
      return false;
    }
    *target = argv[++index];
  }
  if (options->key == nullptr || options->user == nullptr || options->scopes == nullptr ||
      options->audience == nullptr) {
    *problem = "jwt needs --key, --user, --scopes and --audience";
    return false;
  }
  return true;
}

int RunJwt(IServiceAccount* account, const JwtOptions& options) {
  ScopedBstr key_path(ToBstr(options.key));
  ScopedBstr user_email(ToBstr(options.user));
  ScopedBstr scope_list(ToBstr(options.scopes));
  ScopedBstr target_url(ToBstr(options.audience));
  if (!key_path || !user_email || !scope_list || !target_url) return ReportFailure(E_OUTOFMEMORY);
  ScopedBstr answer;
  HRESULT hr = account->GetJwt(user_email.Get(), scope_list.Get(), key_path.Get(), target_url.Get(),
                               answer.Receive());
  if (FAILED(hr)) return ReportFailure(hr);
  std::string text = ToUtf8(answer.Get()) + "\n";
  // The operation reports its failures as text in place of the assertion.
  if (!answer || text.compare(0, strlen(kJwtErrorPrefix), kJwtErrorPrefix) == 0) {
    WriteAll(stderr, !answer ? std::string("ERROR generating JWT\n") : text);
    // The module's text gives only the number: add what it means and which file it is about.
    if (answer) {
      ReportKeyFailure(options.key, static_cast<HRESULT>(strtoul(
                                        text.c_str() + strlen(kJwtErrorPrefix), nullptr, 16)));
    }
    return 1;
  }
  return WriteResult(text);
}

}  // namespace tovrel_cli
