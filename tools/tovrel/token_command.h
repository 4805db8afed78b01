// tovrel token: the token endpoint's answer for a service account, from a JSON key file
// (GetAccessTokenWithJson) or a PKCS#12 file and its password (GetAccessToken).
#pragma once

#include <string>

#include "tovrel/tovrel_interface.h"

namespace tovrel_cli {

// Exit statuses of `token` beyond 0 (an access token), 1 (no answer) and 2 (usage).
constexpr int kExitEndpointError = 3;

// The environment variable that may hold the PKCS#12 password.
constexpr char kPasswordVariable[] = "TOVREL_P12_PASSWORD";

struct TokenOptions {
  const char* key = nullptr;      // --key: a JSON key file
  const char* p12 = nullptr;      // --p12: a PKCS#12 file
  const char* account = nullptr;  // --account: the service account of the PKCS#12 file
  const char* user = nullptr;
  const char* scopes = nullptr;
  const char* password_file = nullptr;
  bool password_stdin = false;
  const char* field = nullptr;
  const char* endpoint = nullptr;  // --endpoint: the token endpoint for this run
  const char* timeout = nullptr;   // --timeout: the HTTP time-outs for this run, in seconds
  bool dry_run = false;            // --dry-run: show the assertion's header and claims only
  bool verbose = false;            // --verbose: each attempt's route, TLS, status and time
};

// Reads the options that follow `token` (argv[index] up to argc). On a usage error returns
// false with `problem` set to a text that names the option but never echoes a value that
// could be a secret. `help` is set when --help was asked for.
bool ParseTokenOptions(int argc, char** argv, int index, TokenOptions* options, bool* help,
                       std::string* problem);

// The PKCS#12 password from the source the options name (standard input, a file or the
// environment variable), as a BSTR that the caller hands to FreeSecretBstr. Null after the
// problem was reported, with the exit status in `status`.
BSTR PasswordBstr(const TokenOptions& options, int* status);

// Wipes `text` and frees it.
void FreeSecretBstr(BSTR text);

// What the token endpoint's answer `body` means for the exit status: 0 when it holds an
// access token; kExitEndpointError after saying on stderr what the endpoint said instead.
int EndpointAnswerStatus(const std::string& body);

// Reads the password when the key is a PKCS#12 file, asks the module for the answer and
// prints it as the options say. Returns the exit status.
int RunToken(IServiceAccount* account, const TokenOptions& options);

}  // namespace tovrel_cli
