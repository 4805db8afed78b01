// tovrel jwt: a signed JWT-bearer assertion (RS256) for the service account of a JSON key file
// (GetJwt).
#pragma once

#include <string>

#include "tovrel/tovrel_interface.h"

namespace tovrel_cli {

struct JwtOptions {
  const char* key = nullptr;       // --key: a JSON key file
  const char* user = nullptr;      // --user: the "sub" claim; empty leaves it out
  const char* scopes = nullptr;    // --scopes: the "scope" claim; empty leaves it out
  const char* audience = nullptr;  // --audience: the "aud" claim; empty leaves it out
};

// Reads the options that follow `jwt` (argv[index] up to argc). All four are required. On a
// usage error returns false with `problem` set; `help` is set when --help was asked for.
bool ParseJwtOptions(int argc, char** argv, int index, JwtOptions* options, bool* help,
                     std::string* problem);

// Asks the module for the assertion. Returns 0 with the assertion in `jwt`, or the exit status
// 1 after reporting the failure as RunJwt does.
int MakeJwt(IServiceAccount* account, const JwtOptions& options, std::string* jwt);

// Asks the module for the assertion and prints it with a line feed. The module reports its
// own failures as text in place of the assertion ("ERROR generating JWT with hr=0x..."): that
// text goes to stderr with what the number means. Returns the exit status (0 or 1).
int RunJwt(IServiceAccount* account, const JwtOptions& options);

}  // namespace tovrel_cli
