// `tovrel invoke METHOD ARG...`: creates the ServiceAccount object by its ProgID through the
// registry (so the component must be registered) and calls METHOD by name through IDispatch
// with each ARG as a BSTR, the way a script host does; prints the BSTR result. The PKCS#12
// password of GetAccessToken may be "-": it is then read from standard input, as
// `token --password-stdin` reads it, and never appears among the arguments.
// Errors: plain early returns with an exit status; the command line does not trace.
#include "invoke_command.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli_support.h"
#include "core/holders.h"
#include "network_report.h"
#include "settings_command.h"
#include "token_command.h"
#include "tovrel/tovrel_interface.h"

namespace {

using tovrel_cli::ReportFailure;
using tovrel_cli::TerminalText;
using tovrel_cli::ToBstr;
using tovrel_cli::ToUtf8;
using tovrel_cli::WriteResult;

constexpr WCHAR kVersionIndependentProgId[] = WIDE("Larkspan.ServiceAccount");
constexpr LCID kUserDefaultLocale = 0x0400;

constexpr char kInvokeUsage[] =
    "Usage: tovrel invoke [--verbose] METHOD [ARG...]\n"
    "       tovrel invoke --list\n"
    "Calls METHOD of the registered Larkspan.ServiceAccount by name, with each ARG as a\n"
    "string in the method's order, and prints the result; --list prints each method with\n"
    "its parameters. The PKCS#12 password of GetAccessToken may be given as - to read it\n"
    "from standard input: every user of the machine can read the arguments. --verbose\n"
    "prints each HTTP attempt on stderr, as token --verbose does.\n";

constexpr char kNotRegistered[] =
    "tovrel: the component is not registered; run `tovrel register --user`\n";

// GetAccessToken's parameters: the password is the fifth.
constexpr WCHAR kPasswordMethod[] = WIDE("GetAccessToken");
constexpr int kPasswordArgument = 4;

bool SameNameW(const WCHAR* a, const WCHAR* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    auto lower = [](WCHAR c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; };
    if (lower(*a) != lower(*b)) return false;
  }
  return *a == *b;
}

// The arguments as VARIANTs, owned: cleared when the call is over.
class Arguments {
 public:
  ~Arguments() {
    // One of them may be a password: none is left behind in freed memory.
    for (VARIANT& argument : variants_) {
      if (argument.vt == VT_BSTR) tovrel_cli::FreeSecretBstr(argument.bstrVal);
      VariantInit(&argument);
    }
  }
  // Builds them last first, as DISPPARAMS wants; the argument at `from_stdin` (-1: none) is
  // the password read from standard input. Returns 0, or the exit status after reporting.
  int Make(int argc, char** argv, int from_stdin) {
    variants_.resize(static_cast<size_t>(argc));
    for (VARIANT& argument : variants_) VariantInit(&argument);
    for (int i = 0; i < argc; ++i) {
      VARIANT& slot = variants_[static_cast<size_t>(argc - 1 - i)];
      int status = 0;
      if (i == from_stdin) {
        tovrel_cli::TokenOptions options;
        options.password_stdin = true;
        slot.bstrVal = tovrel_cli::PasswordBstr(options, &status);
      } else {
        slot.bstrVal = ToBstr(argv[i]);
        if (slot.bstrVal == nullptr) status = ReportFailure(E_OUTOFMEMORY);
      }
      if (slot.bstrVal == nullptr) return status;
      slot.vt = VT_BSTR;
    }
    return 0;
  }
  DISPPARAMS Params() {
    return DISPPARAMS{variants_.empty() ? nullptr : variants_.data(), nullptr,
                      static_cast<UINT>(variants_.size()), 0};
  }

 private:
  std::vector<VARIANT> variants_;
};

// The call itself, between CoInitializeEx and CoUninitialize: every object it makes is
// released before it returns.
int Call(const char* method, int argc, char** argv, bool verbose) {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(kVersionIndependentProgId, &clsid);
  ComPtr<IDispatch> dispatch;
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(dispatch.Receive()));
  }
  if (hr == CO_E_CLASSSTRING || hr == REGDB_E_CLASSNOTREG) {
    fputs(kNotRegistered, stderr);
    return 1;
  }
  if (FAILED(hr)) return ReportFailure(hr);

  ScopedBstr name(ToBstr(method));
  if (name.Get() == nullptr) return ReportFailure(E_OUTOFMEMORY);
  OLECHAR* names[] = {name.Get()};
  DISPID id = DISPID_UNKNOWN;
  hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, kUserDefaultLocale, &id);
  if (FAILED(hr)) return ReportFailure(hr);

  const bool password_method = SameNameW(name.Get(), kPasswordMethod);
  Arguments arguments;
  if (int status = arguments.Make(
          argc, argv,
          password_method && argc > kPasswordArgument && strcmp(argv[kPasswordArgument], "-") == 0
              ? kPasswordArgument
              : -1);
      status != 0) {
    return status;
  }
  DISPPARAMS params = arguments.Params();
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO exception{};
  UINT arg_error = 0;
  std::vector<tovrel_cli::NetworkAttempt> attempts;
  {
    tovrel_cli::NetworkWatch watch;
    hr = dispatch->Invoke(id, IID_NULL, kUserDefaultLocale, DISPATCH_METHOD, &params, &result,
                          &exception, &arg_error);
    attempts = watch.Attempts();
  }
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  if (verbose) tovrel_cli::PrintAttempts(attempts);
  tovrel_cli::WarnAboutSkippedRoutes(attempts);
  // A failure of the method itself comes back as an exception that carries its HRESULT.
  if (hr == DISP_E_EXCEPTION && FAILED(exception.scode)) hr = exception.scode;
  if (tovrel_cli::IsNetworkFailure(hr)) {
    std::string problem;
    return tovrel_cli::ReportNetworkFailure(hr, attempts,
                                            tovrel_cli::ConfiguredTokenEndpoint(&problem));
  }
  if (FAILED(hr)) return ReportFailure(hr);

  std::string text = result.vt == VT_BSTR ? ToUtf8(result.bstrVal) : std::string();
  (void)VariantClear(&result);
  // The access-token methods end as `token` does: an answer without a token is status 3.
  const int status = password_method || SameNameW(name.Get(), WIDE("GetAccessTokenWithJson"))
                         ? tovrel_cli::EndpointAnswerStatus(text)
                         : 0;
  if (text.empty() || text.back() != '\n') text += "\n";
  int written = WriteResult(text);
  return written != 0 ? written : status;
}

// Prints each method of IServiceAccount with its parameters, from the module's type library:
// "GetJwt user_email scopes json_file_path target_url". The result parameter, the last of
// every method, is left out: it is what invoke prints.
int ListMethods(const std::string& module_path) {
  ScopedBstr path(ToBstr(module_path.c_str()));
  if (!path) return ReportFailure(E_OUTOFMEMORY);
  ComPtr<ITypeLib> library;
  HRESULT hr = LoadTypeLib(path.Get(), library.Receive());
  if (FAILED(hr)) {
    fprintf(stderr, "tovrel: %s: cannot read its type library: %s\n",
            TerminalText(module_path).c_str(), tovrel_cli::FailureLine(hr).c_str());
    return 1;
  }
  ComPtr<ITypeInfo> info;
  hr = library->GetTypeInfoOfGuid(IID_IServiceAccount, info.Receive());
  if (FAILED(hr)) return ReportFailure(hr);
  TYPEATTR* attributes = nullptr;
  hr = info->GetTypeAttr(&attributes);
  if (FAILED(hr)) return ReportFailure(hr);
  const UINT methods = attributes->cFuncs;
  info->ReleaseTypeAttr(attributes);
  // The members are found by their DISPIDs, which the library numbers from 1.
  constexpr MEMBERID kMaxMemberId = 1024;
  std::string listing;
  UINT found = 0;
  for (MEMBERID id = 1; id <= kMaxMemberId && found < methods; ++id) {
    BSTR names[32] = {};
    UINT count = 0;
    if (FAILED(info->GetNames(id, names, 32, &count))) continue;
    ++found;
    for (UINT i = 0; i < count; ++i) {
      if (i == 0 || i + 1 < count) {
        listing += (i == 0 ? "" : " ") + TerminalText(ToUtf8(names[i]));
      }
      SysFreeString(names[i]);
    }
    listing += "\n";
  }
  return WriteResult(listing);
}

}  // namespace

int RunInvokeCommand(const std::string& module_path, int argc, char** argv) {
  if (argc < 1) return tovrel_cli::UsageError("invoke needs a METHOD, or --list");
  if (strcmp(argv[0], "--help") == 0 || strcmp(argv[0], "-h") == 0) {
    fputs(kInvokeUsage, stdout);
    return 0;
  }
  if (strcmp(argv[0], "--list") == 0) {
    if (argc > 1) return tovrel_cli::UsageError("invoke --list takes no arguments");
    return ListMethods(module_path);
  }
  const bool verbose = strcmp(argv[0], "--verbose") == 0;
  if (verbose && argc < 2) return tovrel_cli::UsageError("invoke --verbose needs a METHOD");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return ReportFailure(hr);
  int status =
      verbose ? Call(argv[1], argc - 2, argv + 2, true) : Call(argv[0], argc - 1, argv + 1, false);
  CoUninitialize();
  return status;
}
