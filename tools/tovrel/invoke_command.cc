// `tovrel invoke METHOD ARG...`: creates the ServiceAccount object by its ProgID through the
// registry (so the component must be registered) and calls METHOD by name through IDispatch
// with each ARG as a BSTR, the way a script host does; prints the BSTR result.
// Errors: plain early returns with an exit status; the command line does not trace.
#include "invoke_command.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tovrel/tovrel_interface.h"
#include "utilities/core/holders.h"

namespace {

constexpr char16_t kVersionIndependentProgId[] = u"Larkspan.ServiceAccount";
constexpr LCID kUserDefaultLocale = 0x0400;

constexpr char kInvokeUsage[] =
    "Usage: tovrel invoke METHOD [ARG...]\n"
    "Calls METHOD of the registered Larkspan.ServiceAccount by name, with each ARG as a\n"
    "string, and prints the result.\n";

int InvokeUsage(const char* problem) {
  fprintf(stderr, "tovrel: %s\n\n%s", problem, kInvokeUsage);
  return 2;
}

std::u16string Wide(const char* text) {
  int count = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (count <= 0) return std::u16string();
  std::u16string wide(static_cast<size_t>(count), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), count);
  wide.resize(static_cast<size_t>(count - 1));
  return wide;
}

std::string Utf8(BSTR text) {
  UINT length = SysStringLen(text);
  if (length == 0) return std::string();
  int count =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (count <= 0) return std::string();
  std::string bytes(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes.data(), count, nullptr,
                      nullptr);
  return bytes;
}

int Failure(HRESULT hr) {
  char message[512] = {};
  DWORD written =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(hr), 0, message, sizeof(message), nullptr);
  while (written > 0 && (message[written - 1] == '\n' || message[written - 1] == '\r')) {
    message[--written] = 0;
  }
  fprintf(stderr, "error 0x%08x: %s\n", static_cast<unsigned>(hr),
          written > 0 ? message : "Unknown error");
  return 1;
}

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
      std::u16string text = Wide(argv[i]);
      VARIANT& slot = variants_[static_cast<size_t>(argc - 1 - i)];
      slot.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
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
  if (FAILED(hr)) return Failure(hr);
  ComPtr<IDispatch> dispatch;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                        reinterpret_cast<void**>(dispatch.Receive()));
  if (FAILED(hr)) return Failure(hr);

  std::u16string name = Wide(method);
  OLECHAR* names[] = {name.data()};
  DISPID id = DISPID_UNKNOWN;
  hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, kUserDefaultLocale, &id);
  if (FAILED(hr)) return Failure(hr);

  Arguments arguments;
  if (!arguments.Make(argc, argv)) return Failure(E_OUTOFMEMORY);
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
  if (hr == DISP_E_EXCEPTION && FAILED(exception.scode)) return Failure(exception.scode);
  if (FAILED(hr)) return Failure(hr);

  std::string text = result.vt == VT_BSTR ? Utf8(result.bstrVal) : std::string();
  (void)VariantClear(&result);
  if (text.empty() || text.back() != '\n') text += "\n";
  return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int RunInvokeCommand(int argc, char** argv) {
  if (argc < 1) return InvokeUsage("invoke needs a METHOD");
  if (strcmp(argv[0], "--help") == 0) {
    fputs(kInvokeUsage, stdout);
    return 0;
  }
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return Failure(hr);
  int status = Call(argv[0], argc - 1, argv + 1);
  CoUninitialize();
  return status;
}
