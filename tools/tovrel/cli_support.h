// What the tovrel commands share: text between the command line (UTF-8) and the interface
// (BSTR), output, and error reports a person can act on.
#pragma once

#include <cstdio>
#include <string>

#include "tovrel/tovrel_interface.h"

namespace tovrel_cli {

// A BSTR made from a UTF-8 argument; null only when it cannot be allocated. The caller frees
// it with SysFreeString.
BSTR ToBstr(const char* text);

// The UTF-8 form of `text`; empty for a null or empty BSTR.
std::string ToUtf8(BSTR text);

// Writes all of `bytes` and flushes; false when the stream refused them.
bool WriteAll(FILE* stream, const std::string& bytes);

// The system's text for `hr` without its line end, or a short explanation of the HTTP
// layer's codes (the system keeps those texts with the HTTP library, not with its own).
// "Unknown error" when neither knows the code.
std::string ErrorMessage(HRESULT hr);

// True for the HRESULTs that say a file could not be found, opened or read: for those the
// report names the file.
bool IsFileError(HRESULT hr);

// Writes "error 0x%08x: message" to stderr and returns the exit status 1.
int ReportFailure(HRESULT hr);

// Writes "tovrel: PATH: message (0x%08x)" to stderr when `hr` is a file error, and the
// ReportFailure line otherwise; returns the exit status 1.
int ReportFailureFor(const char* path, HRESULT hr);

}  // namespace tovrel_cli
