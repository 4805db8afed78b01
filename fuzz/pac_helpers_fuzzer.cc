// The proxy script helpers with arguments a script chooses, and the sandbox's message
// decoding, on arbitrary input. The input is "url\0host"; the host is also split at ',' into
// the argument lists of the range helpers. Names resolve from a fixed table, so the run asks
// no resolver.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pac_sandbox/script_runtime.h"
#include "winhttp/pac_wire.h"

namespace {

constexpr char kScript[] = R"JS(
function FindProxyForURL(url, host) {
  var args = host.split(',');
  var numbers = args.map(function (a) { return /^[0-9]+$/.test(a) ? Number(a) : a; });
  return [
    isPlainHostName(host), dnsDomainIs(url, host), localHostOrDomainIs(url, host),
    dnsDomainLevels(host), shExpMatch(url, host), dnsResolve(url), isResolvable(host),
    isInNet(url, args[0], args[1]), dnsResolveEx(host), isInNetEx(url, host),
    weekdayRange.apply(null, args), dateRange.apply(null, numbers),
    timeRange.apply(null, numbers)
  ].join(' ');
})JS";

pac_sandbox::ScriptRuntime* Runtime() {
  static pac_sandbox::ScriptRuntime* runtime = [] {
    pac_sandbox::World world;
    world.now_ms = 1773613845000;
    world.hosts = std::map<std::string, std::vector<std::string>>{
        {"proxy.example.com", {"192.0.2.10", "2001:db8::10"}}};
    world.my_addresses = std::vector<std::string>{"192.0.2.5"};
    auto* made = new pac_sandbox::ScriptRuntime(64 * 1024 * 1024, world);
    std::string reason;
    if (!made->ok() || !made->Load(kScript, &reason)) __builtin_trap();
    return made;
  }();
  return runtime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  char type = 0;
  std::vector<std::string> fields;
  if (pac_wire::DecodeBody(input, &type, &fields)) {
    std::string encoded = pac_wire::EncodeFrame(type, {fields.begin(), fields.end()});
    std::vector<std::string> again;
    char type_again = 0;
    if (!pac_wire::DecodeBody(std::string_view(encoded).substr(sizeof(uint32_t)), &type_again,
                              &again) ||
        type_again != type || again != fields) {
      __builtin_trap();
    }
  }
  pac_wire::DecodeHosts(input);

  const size_t nul = input.find('\0');
  const std::string url = input.substr(0, nul);
  const std::string host = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  std::string answer;
  std::string reason;
  // A helper may throw for arguments it cannot take; only a crash or a hang is a finding.
  Runtime()->Call(url, host, &answer, &reason);
  return 0;
}
