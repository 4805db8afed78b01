/*
 * Reads the jwt command's four required options, asks the module's GetJwt for a signed assertion
 * and prints it. ParseJwtOptions runs first and fills JwtOptions with pointers into argv. MakeJwt
 * turns them into BSTRs, calls the module, and tells a real assertion from the module's error text
 * by that text's prefix. RunJwt adds the line feed and writes the result to stdout, so each path
 * ends with an exit status from the shared reporting in cli_support.
 */
#include "jwt_command.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "cli_support.h"
#include "core/holders.h"

namespace tovrel_cli {

namespace {

// The module's answer starts with exactly these characters when it failed; the hexadecimal HRESULT
// follows right after the '='.
constexpr char kJwtErrorPrefix[] = "ERROR generating JWT with hr=";

}  // namespace

bool ParseJwtOptions(int argc, char** argv, int index, JwtOptions* options, bool* help,
                     std::string* problem) {
  if (!ParseOptions("jwt", argc, argv, index,
                    {{"--key", &options->key},
                     {"--user", &options->user},
                     {"--scopes", &options->scopes},
                     {"--audience", &options->audience}},
                    help, problem)) {
    return false;
  }
  // Help is answered before the required check, so `tovrel jwt --help` alone is not a usage error.
  if (*help) return true;
  std::string missing;
  // The names carry their usage form, so a run without --user and --audience reports "jwt needs
  // --user EMAIL, --audience URL", listing every missing option at once in this order.
  const std::pair<const char*, const char*> required[] = {{"--key FILE", options->key},
                                                          {"--user EMAIL", options->user},
                                                          {"--scopes SCOPES", options->scopes},
                                                          {"--audience URL", options->audience}};
  for (const auto& [name, value] : required) {
    if (value == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty()) *problem = "jwt needs " + missing;
  return missing.empty();
}

int MakeJwt(IServiceAccount* account, const JwtOptions& options, std::string* jwt) {
  ScopedBstr key_path(ToBstr(options.key));
  ScopedBstr user_email(ToBstr(options.user));
  ScopedBstr scope_list(ToBstr(options.scopes));
  ScopedBstr target_url(ToBstr(options.audience));
  // ToBstr gives null only when it cannot allocate; an empty option value becomes an empty BSTR
  // and still reaches GetJwt.
  if (!key_path || !user_email || !scope_list || !target_url) return ReportFailure(E_OUTOFMEMORY);
  ScopedBstr answer;
  // GetJwt takes the user first and the key file third, not in the order the options are written.
  HRESULT hr = account->GetJwt(user_email.Get(), scope_list.Get(), key_path.Get(), target_url.Get(),
                               answer.Receive());
  if (FAILED(hr)) return ReportFailure(hr);
  // ToUtf8 gives an empty string for a null answer, so the prefix comparison below is always on
  // valid text.
  std::string text = ToUtf8(answer.Get());
  // The operation reports its failures as text in place of the assertion.
  if (!answer || text.compare(0, strlen(kJwtErrorPrefix), kJwtErrorPrefix) == 0) {
    // A null answer gets a fixed line; otherwise the module's own text goes out unchanged.
    WriteAll(stderr, !answer ? std::string("ERROR generating JWT\n") : text + "\n");
    // The module's text gives only the number: add what it means and which file it is about.
    if (answer) {
      // strtoul in base 16 accepts the "0x" prefix, so "ERROR generating JWT with hr=0x80004005"
      // yields E_FAIL, which ReportKeyFailure turns into a line about the key file. Its return
      // value is always 1, so it is not used.
      ReportKeyFailure(options.key, static_cast<HRESULT>(strtoul(
                                        text.c_str() + strlen(kJwtErrorPrefix), nullptr, 16)));
    }
    return 1;
  }
  *jwt = std::move(text);
  return 0;
}

int RunJwt(IServiceAccount* account, const JwtOptions& options) {
  std::string jwt;
  int status = MakeJwt(account, options, &jwt);
  // The line feed is added only to a real assertion; MakeJwt has already reported any failure.
  return status != 0 ? status : WriteResult(jwt + "\n");
}

}  // namespace tovrel_cli
