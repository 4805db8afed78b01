// What the tovrel commands share: text between the command line (UTF-8) and the interface
// (BSTR), output, and error reports a person can act on.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tovrel/tovrel_interface.h"

namespace tovrel_cli {

// One option a command takes: `--name VALUE` or `--name=VALUE` stored in *value, or the flag
// `--name` setting *flag.
struct Option {
  const char* name;
  const char** value = nullptr;
  bool* flag = nullptr;
};

// Reads argv[index] up to argc as the options of `command`. A value that starts with '-'
// (other than "-" alone, which names standard input) is taken for a forgotten value followed
// by the next option, as in `--user --scopes x`, and refused; `--name=-value` gives such a
// value on purpose. On a usage error returns false with `problem` set to one sentence that
// names the option but never echoes a value, which could be a secret. `help` is set when
// --help or -h was asked for (then the rest is not read).
bool ParseOptions(const char* command, int argc, char** argv, int index,
                  std::initializer_list<Option> options, bool* help, std::string* problem);

// The option as the person wrote it, without any "=value" part.
std::string OptionName(const char* argument);

// Writes "tovrel: PROBLEM" and the pointer to --help to stderr; returns the exit status 2.
int UsageError(const std::string& problem);

// A BSTR made from a UTF-8 argument; null only when it cannot be allocated. The caller frees
// it with SysFreeString.
BSTR ToBstr(const char* text);

// The UTF-8 form of `text`; empty for a null or empty BSTR.
std::string ToUtf8(BSTR text);

// Writes all of `bytes` and flushes; false when the stream refused them.
bool WriteAll(FILE* stream, const std::string& bytes);

// Writes the command's result to stdout. Returns the exit status: 0, or 1 after a line on
// stderr when it could not be written whole (a full disk, a closed pipe, /dev/full).
int WriteResult(const std::string& bytes);

// Closes stdout once the command is done, so that a failure of the last write is seen too.
// Returns `status`, or 1 after a line on stderr when the close failed and `status` was 0.
int CloseStandardOutput(int status);

// `text` from outside (an endpoint's error, an environment value) made safe to show on a
// terminal: CR and LF written as \r and \n, as the trace log writes them inside a line, and
// every other control character (C0, DEL and C1) as \x and two hexadecimal digits, so that
// nothing in it can move the cursor, ring the bell or start an escape sequence. Everything
// else, UTF-8 included, is kept.
std::string TerminalText(std::string_view text);

// The system's text for `hr` without its line end, or a short explanation of the HTTP
// layer's codes (the system keeps those texts with the HTTP library, not with its own).
// "Unknown error" when neither knows the code.
std::string ErrorMessage(HRESULT hr);

// True for the HRESULTs that say a file could not be found, opened or read: for those the
// report names the file.
bool IsFileError(HRESULT hr);

// "error 0x%08x: message".
std::string FailureLine(HRESULT hr);

// The proxy the module takes from the environment: the variable that sets it and its URL,
// "scheme://host:port" without user name and password, as it was written (not made safe for a
// terminal); both empty when none is set. The variables are looked at as the platform reads
// them: https_proxy, HTTPS_PROXY, http_proxy, all_proxy, ALL_PROXY (lower case before upper
// case; HTTP_PROXY never, which a CGI server makes from a request's header).
struct EnvironmentProxySetting {
  std::string variable;
  std::string url;
};
EnvironmentProxySetting EnvironmentProxy();

// `url` (a proxy's, a PAC script's) without the user name and password it may carry, nor
// anything after its host and port but for a PAC script's path: "scheme://host:port/path".
std::string WithoutCredentials(std::string_view url);

// Decodes base64url text (no padding, as in a JWT); false when it is not base64url.
bool Base64UrlDecode(std::string_view text, std::string* bytes);

// Writes the FailureLine to stderr and returns the exit status 1.
int ReportFailure(HRESULT hr);

// Writes "tovrel: PATH: message (0x%08x)" to stderr when `hr` is a file error ("tovrel: PATH:
// is a folder, not a file" for a folder), and the ReportFailure line otherwise; returns the
// exit status 1.
int ReportFailureFor(const char* path, HRESULT hr);

// ReportFailureFor for a failure of the module with the JSON key file at `path`. The module's
// answers do not tell one fault of a key file from another (E_FAIL for a file that is not
// JSON or lacks a member, E_OUTOFMEMORY for a key that is not RSA), so the file is looked at
// (at most kMaxKeyFileBytes of it) and the line says what is wrong with it: a folder, not
// JSON, a missing member, no PEM private key, a key of another type than RSA. Returns 1.
int ReportKeyFailure(const char* path, HRESULT hr);

// What is wrong with the JSON key file at `path`, as the end of a sentence that starts with
// the path; empty when nothing can be found wrong with it or it cannot be read (then the
// system's message says why). At most kMaxKeyFileBytes of it are read.
std::string KeyFileProblem(const char* path);

// What is wrong with the PKCS#12 file at `path` opened with `password`, as the end of a
// sentence that starts with the path: a folder, not PKCS#12 or damaged, a wrong password, a
// key that is not RSA. Empty when nothing can be found wrong (at most kMaxKeyFileBytes of the
// file are read).
std::string P12FileProblem(const char* path, const char* password);

// More than a JSON key file ever holds (a few kilobytes); bounds what a wrong --key (a disk
// image, a device) makes the command read.
constexpr size_t kMaxKeyFileBytes = 256 * 1024;

}  // namespace tovrel_cli
