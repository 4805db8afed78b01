// `tovrel invoke METHOD ARG...`: creates the ServiceAccount object by its ProgID through the
// registry (so the component must be registered) and calls METHOD by name through IDispatch
// with each ARG as a BSTR, the way a script host does; prints the BSTR result.
// Errors: plain early returns with an exit status; the command line does not trace.
#include "invoke_command.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli_support.h"
#include "core/holders.h"
#include "tovrel/tovrel_interface.h"

namespace {

using tovrel_cli::ReportFailure;
using tovrel_cli::ToBstr;
using tovrel_cli::ToUtf8;
using tovrel_cli::WriteResult;

constexpr char16_t kVersionIndependentProgId[] = u"Larkspan.ServiceAccount";
constexpr LCID kUserDefaultLocale = 0x0400;

constexpr char kInvokeUsage[] =
    "Usage: tovrel invoke METHOD [ARG...]\n"
    "Calls METHOD of the registered Larkspan.ServiceAccount by name, with each ARG as a\n"
    "string, and prints the result.\n";

// The arguments as VARIANTs, owned: cleared when the call is over.
class Arguments {
 public:
  ~Arguments() {
    for (VARIANT& argument : variants_) (void)VariantClear(&argument);
  }
  // Builds them last first, as DISPPARAMS wants. False when a string cannot be allocated.
  bool Make(int argc, char** argv) {
    variants_.resize(static_cast<size_t>(argc));
    for (VARIANT& argument : variants_) VariantInit(&argument);
    for (int i = 0; i < argc; ++i) {
      VARIANT& slot = variants_[static_cast<size_t>(argc - 1 - i)];
      slot.bstrVal = ToBstr(argv[i]);
      if (slot.bstrVal == nullptr) return false;
      slot.vt = VT_BSTR;
    }
    return true;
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
int Call(const char* method, int argc, char** argv) {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(kVersionIndependentProgId, &clsid);
  if (FAILED(hr)) return ReportFailure(hr);
  ComPtr<IDispatch> dispatch;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                        reinterpret_cast<void**>(dispatch.Receive()));
  if (FAILED(hr)) return ReportFailure(hr);

  ScopedBstr name(ToBstr(method));
  if (name.Get() == nullptr) return ReportFailure(E_OUTOFMEMORY);
  OLECHAR* names[] = {name.Get()};
  DISPID id = DISPID_UNKNOWN;
  hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, kUserDefaultLocale, &id);
  if (FAILED(hr)) return ReportFailure(hr);

  Arguments arguments;
  if (!arguments.Make(argc, argv)) return ReportFailure(E_OUTOFMEMORY);
  DISPPARAMS params = arguments.Params();
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO exception{};
  UINT arg_error = 0;
  hr = dispatch->Invoke(id, IID_NULL, kUserDefaultLocale, DISPATCH_METHOD, &params, &result,
                        &exception, &arg_error);
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  // A failure of the method itself comes back as an exception that carries its HRESULT.
  if (hr == DISP_E_EXCEPTION && FAILED(exception.scode)) return ReportFailure(exception.scode);
  if (FAILED(hr)) return ReportFailure(hr);

  std::string text = result.vt == VT_BSTR ? ToUtf8(result.bstrVal) : std::string();
  (void)VariantClear(&result);
  if (text.empty() || text.back() != '\n') text += "\n";
  return WriteResult(text);
}

}  // namespace

int RunInvokeCommand(int argc, char** argv) {
  if (argc < 1) return tovrel_cli::UsageError("invoke needs a METHOD");
  if (strcmp(argv[0], "--help") == 0 || strcmp(argv[0], "-h") == 0) {
    fputs(kInvokeUsage, stdout);
    return 0;
  }
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return ReportFailure(hr);
  int status = Call(argv[0], argc - 1, argv + 1);
  CoUninitialize();
  return status;
}
