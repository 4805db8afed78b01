// The functions a proxy auto-config script may call. The string, date and time helpers are
// written in JavaScript: they are small, and the engine's own Date does the calendar. What
// needs the system (the clock, name resolution, the machine's addresses, address prefixes) is
// native, and reaches the JavaScript side only through the closure the helpers are built in,
// so a script sees the helpers and nothing else of ours.
#include <arpa/inet.h>
#include <duktape.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "pac_sandbox/script_runtime.h"

namespace pac_sandbox {

namespace {

// Called as (function (natives, global) {...})(natives, globalThis).
//
// Published behaviour they follow, and the choices where it leaves room:
// - Host names compare without regard to case (dnsDomainIs, localHostOrDomainIs); shell
//   expressions do not (shExpMatch), like the shell's.
// - shExpMatch: '*' any run, '?' one character, "[abc]", "[a-z]", "[!...]"/"[^...]" a set;
//   a '[' without its ']' is itself.
// - weekdayRange, dateRange, timeRange take "GMT" as their last argument for UTC, else local
//   time. A range whose end comes before its start wraps (FRI..MON, NOV..FEB, 22..6 o'clock),
//   except that a range with years never wraps and is empty when reversed. dateRange and
//   weekdayRange include both ends; timeRange runs from its start up to its end (9, 17 is
//   9:00:00 to 16:59:59), and a start equal to its end means that one hour, minute or second.
//   Days are 1..31, years four digits; arguments of the wrong kind or count give false.
constexpr char kHelpersSource[] = R"JS(
(function (natives, global) {
  'use strict';
  var DAYS = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  var MONTHS = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN',
                'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

  function lower(value) { return String(value).toLowerCase(); }

  function parseIPv4(text) {
    var parts = String(text).split('.');
    if (parts.length !== 4) return null;
    var value = 0;
    for (var i = 0; i < 4; i++) {
      if (!/^[0-9]{1,3}$/.test(parts[i])) return null;
      var octet = Number(parts[i]);
      if (octet > 255) return null;
      value = value * 256 + octet;
    }
    return value;
  }

  function firstIPv4(addresses) {
    for (var i = 0; i < addresses.length; i++) {
      if (parseIPv4(addresses[i]) !== null) return addresses[i];
    }
    return null;
  }

  function define(name, fn) {
    Object.defineProperty(global, name, { value: fn, writable: true, configurable: true });
  }

  define('isPlainHostName', function (host) {
    return String(host).indexOf('.') < 0;
  });

  define('dnsDomainIs', function (host, domain) {
    host = lower(host);
    domain = lower(domain);
    return host.length >= domain.length &&
           host.substring(host.length - domain.length) === domain;
  });

  define('localHostOrDomainIs', function (host, hostdom) {
    host = lower(host);
    hostdom = lower(hostdom);
    if (host === hostdom) return true;
    return host.length > 0 && host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0;
  });

  define('dnsDomainLevels', function (host) {
    return String(host).split('.').length - 1;
  });

  // The position after the one-character pattern at exp[p] when it matches ch, else -1.
  function matchOne(exp, p, ch) {
    var c = exp.charAt(p);
    if (c === '?') return p + 1;
    if (c === '[') {
      var i = p + 1;
      var negate = false;
      if (exp.charAt(i) === '!' || exp.charAt(i) === '^') { negate = true; i++; }
      var found = false;
      var first = true;
      while (i < exp.length && (first || exp.charAt(i) !== ']')) {
        first = false;
        var low = exp.charAt(i);
        var high = low;
        if (exp.charAt(i + 1) === '-' && i + 2 < exp.length && exp.charAt(i + 2) !== ']') {
          high = exp.charAt(i + 2);
          i += 3;
        } else {
          i += 1;
        }
        if (low <= ch && ch <= high) found = true;
      }
      if (i < exp.length) return found !== negate ? i + 1 : -1;
      // No closing bracket: the '[' stands for itself.
    }
    return c === ch ? p + 1 : -1;
  }

  define('shExpMatch', function (str, shexp) {
    str = String(str);
    var exp = String(shexp);
    var s = 0, p = 0, starP = -1, starS = 0;
    // One pass with backtracking to the last '*' only: time bounded by length times length.
    while (s < str.length) {
      if (p < exp.length) {
        if (exp.charAt(p) === '*') {
          starP = ++p;
          starS = s;
          continue;
        }
        var next = matchOne(exp, p, str.charAt(s));
        if (next >= 0) {
          p = next;
          s++;
          continue;
        }
      }
      if (starP < 0) return false;
      p = starP;
      s = ++starS;
    }
    while (exp.charAt(p) === '*') p++;
    return p === exp.length;
  });

  define('dnsResolve', function (host) {
    return firstIPv4(natives.resolve(String(host)));
  });

  define('isResolvable', function (host) {
    return firstIPv4(natives.resolve(String(host))) !== null;
  });

  define('isInNet', function (host, pattern, mask) {
    var address = parseIPv4(host);
    if (address === null) {
      var resolved = firstIPv4(natives.resolve(String(host)));
      if (resolved === null) return false;
      address = parseIPv4(resolved);
    }
    var net = parseIPv4(pattern);
    var bits = parseIPv4(mask);
    if (net === null || bits === null) return false;
    return ((address & bits) >>> 0) === ((net & bits) >>> 0);
  });

  define('myIpAddress', function () {
    return firstIPv4(natives.myAddresses()) || '127.0.0.1';
  });

  define('dnsResolveEx', function (host) {
    return natives.resolve(String(host)).join(';');
  });

  define('isResolvableEx', function (host) {
    return natives.resolve(String(host)).length > 0;
  });

  define('myIpAddressEx', function () {
    return natives.myAddresses().join(';');
  });

  define('isInNetEx', function (host, prefix) {
    var addresses = natives.resolve(String(host));
    for (var i = 0; i < addresses.length; i++) {
      if (natives.inPrefix(addresses[i], String(prefix))) return true;
    }
    return false;
  });

  // Scripts call alert() to debug; it shows nothing here.
  define('alert', function () {});

  // The arguments without a trailing "GMT", and whether it was there.
  function splitGmt(args) {
    var list = Array.prototype.slice.call(args);
    var gmt = list.length > 0 && list[list.length - 1] === 'GMT';
    if (gmt) list.pop();
    return { list: list, gmt: gmt };
  }

  function now(gmt) {
    var d = new Date(natives.now());
    if (gmt) {
      return { year: d.getUTCFullYear(), month: d.getUTCMonth(), day: d.getUTCDate(),
               weekday: d.getUTCDay(), hour: d.getUTCHours(), minute: d.getUTCMinutes(),
               second: d.getUTCSeconds() };
    }
    return { year: d.getFullYear(), month: d.getMonth(), day: d.getDate(),
             weekday: d.getDay(), hour: d.getHours(), minute: d.getMinutes(),
             second: d.getSeconds() };
  }

  // A whole number from a number or a string of digits, else null.
  function integer(value) {
    if (typeof value === 'string' && /^[0-9]+$/.test(value)) value = Number(value);
    if (typeof value !== 'number' || value !== Math.floor(value)) return null;
    return value;
  }

  // value within [low, high], wrapping past the end of the cycle when high < low.
  function inCycle(value, low, high) {
    return low <= high ? low <= value && value <= high : value >= low || value <= high;
  }

  define('weekdayRange', function () {
    var a = splitGmt(arguments);
    if (a.list.length < 1 || a.list.length > 2) return false;
    var first = DAYS.indexOf(a.list[0]);
    var last = a.list.length === 2 ? DAYS.indexOf(a.list[1]) : first;
    if (first < 0 || last < 0) return false;
    return inCycle(now(a.gmt).weekday, first, last);
  });

  define('dateRange', function () {
    var a = splitGmt(arguments);
    var kinds = '';
    var values = [];
    for (var i = 0; i < a.list.length; i++) {
      var month = typeof a.list[i] === 'string' ? MONTHS.indexOf(a.list[i]) : -1;
      if (month >= 0) {
        kinds += 'm';
        values.push(month);
        continue;
      }
      var n = integer(a.list[i]);
      if (n !== null && n >= 1 && n <= 31) {
        kinds += 'd';
      } else if (n !== null && n >= 1000 && n <= 9999) {
        kinds += 'y';
      } else {
        return false;
      }
      values.push(n);
    }
    var t = now(a.gmt);
    var current = { d: t.day, m: t.month, y: t.year };
    // One date (each field given once), or a range (the same fields twice).
    var single = ['d', 'm', 'y', 'dm', 'my', 'dmy'].indexOf(kinds) >= 0;
    var range = ['dd', 'mm', 'yy', 'dmdm', 'mymy', 'dmydmy'].indexOf(kinds) >= 0;
    if (single) {
      for (var j = 0; j < kinds.length; j++) {
        if (values[j] !== current[kinds.charAt(j)]) return false;
      }
      return true;
    }
    if (!range) return false;
    var half = kinds.length / 2;
    // Year, then month, then day: a key that orders the dates of the given fields.
    function key(offset, source) {
      var k = 0;
      var order = ['y', 'm', 'd'];
      for (var o = 0; o < order.length; o++) {
        for (var f = 0; f < half; f++) {
          if (kinds.charAt(f) === order[o]) k = k * 10000 + source(offset + f, order[o]);
        }
      }
      return k;
    }
    var start = key(0, function (i) { return values[i]; });
    var end = key(half, function (i) { return values[i]; });
    var today = key(0, function (i, field) { return current[field]; });
    if (kinds.indexOf('y') >= 0) return start <= today && today <= end;
    return inCycle(today, start, end);
  });

  define('timeRange', function () {
    var a = splitGmt(arguments);
    var n = a.list.length;
    if (n !== 1 && n !== 2 && n !== 4 && n !== 6) return false;
    var v = [];
    for (var i = 0; i < n; i++) {
      var x = integer(a.list[i]);
      if (x === null) return false;
      v.push(x);
    }
    var fields = n === 1 ? 1 : n / 2;
    var limits = [23, 59, 59];
    var weights = [3600, 60, 1];
    function seconds(offset) {
      var s = 0;
      for (var f = 0; f < fields; f++) {
        var part = v[offset + f];
        if (part < 0 || part > limits[f]) return null;
        s += part * weights[f];
      }
      return s;
    }
    var start = seconds(0);
    var end = n === 1 ? start : seconds(fields);
    if (start === null || end === null) return false;
    var unit = weights[fields - 1];
    if (start === end) end = start + unit;
    var t = now(a.gmt);
    var current = t.hour * 3600 + t.minute * 60 + t.second;
    end %= 86400;
    return start < end ? start <= current && current < end : current >= start || current < end;
  });
})
)JS";

HelperState* StateOf(duk_context* context) {
  duk_push_current_function(context);
  duk_get_prop_string(context, -1, DUK_HIDDEN_SYMBOL("state"));
  auto* state = static_cast<HelperState*>(duk_get_pointer(context, -1));
  duk_pop_2(context);
  return state;
}

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void PushStrings(duk_context* context, const std::vector<std::string>& items) {
  duk_idx_t array = duk_push_array(context);
  for (size_t i = 0; i < items.size(); ++i) {
    duk_push_lstring(context, items[i].data(), items[i].size());
    duk_put_prop_index(context, array, static_cast<duk_uarridx_t>(i));
  }
}

// The address in its usual text when `text` is an IPv4 or IPv6 literal (an IPv6 one may
// stand in brackets), else empty.
std::string AddressLiteral(std::string text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  unsigned char bytes[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    return inet_ntop(AF_INET, bytes, out, sizeof(out)) ? out : "";
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    return inet_ntop(AF_INET6, bytes, out, sizeof(out)) ? out : "";
  }
  return "";
}

std::string AddressText(const sockaddr* address) {
  char out[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, out, sizeof(out));
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, out,
              sizeof(out));
  }
  return out;
}

// Each distinct address of `list`, in the resolver's order.
void AppendAddresses(const addrinfo* list, std::vector<std::string>* addresses) {
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    std::string text = AddressText(entry->ai_addr);
    if (!text.empty() &&
        std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
      addresses->push_back(text);
    }
  }
}

#if defined(__SANITIZE_THREAD__)
#define TOVREL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVREL_THREAD_SANITIZER 1
#endif
#endif

#if defined(TOVREL_THREAD_SANITIZER)
// ThreadSanitizer cannot follow the thread the C library starts for an asynchronous lookup
// (it is created past the sanitizer's interceptors), so a build under it asks synchronously;
// the sandbox's own clock still bounds the wait.
std::vector<std::string> SystemLookup(const std::string& name) {
  std::vector<std::string> addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) == 0) {
    AppendAddresses(result, &addresses);
    freeaddrinfo(result);
  }
  return addresses;
}
#else
// Asks the system's resolver, waiting at most kResolveTimeoutMs: a resolver that does not
// answer makes the name unresolvable, as it would for a browser, instead of holding the
// script until the sandbox is stopped. A lookup given up on is left to finish on its own,
// so its request block is never freed.
std::vector<std::string> SystemLookup(const std::string& name) {
  std::vector<std::string> addresses;
  auto* hints = new addrinfo{};
  hints->ai_family = AF_UNSPEC;
  hints->ai_socktype = SOCK_STREAM;
  auto* request = new gaicb{};
  auto* copied_name = new std::string(name);
  request->ar_name = copied_name->c_str();
  request->ar_request = hints;
  gaicb* list[1] = {request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
    delete request;
    delete hints;
    delete copied_name;
    return addresses;
  }
  const int64_t deadline = MonotonicMs() + kResolveTimeoutMs;
  int status = EAI_INPROGRESS;
  while ((status = gai_error(request)) == EAI_INPROGRESS) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    timespec wait{left / 1000, (left % 1000) * 1000000};
    const gaicb* const waiting[1] = {request};
    gai_suspend(waiting, 1, &wait);
  }
  if (status == EAI_INPROGRESS) {
    gai_cancel(request);
    return addresses;  // the request block stays with the resolver's thread
  }
  if (status == 0) {
    AppendAddresses(request->ar_result, &addresses);
    freeaddrinfo(request->ar_result);
  }
  delete request;
  delete hints;
  delete copied_name;
  return addresses;
}
#endif

// How long a name's addresses are remembered.
constexpr int64_t kLookupLifetimeMs = 60 * 1000;

std::vector<std::string> Resolve(HelperState* state, const std::string& host) {
  std::string literal = AddressLiteral(host);
  if (!literal.empty()) return {literal};
  std::string name = host;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.empty()) return {};
  if (state->world.hosts) {
    auto found = state->world.hosts->find(name);
    return found == state->world.hosts->end() ? std::vector<std::string>() : found->second;
  }
  const int64_t now = MonotonicMs();
  auto cached = state->lookups.find(name);
  if (cached != state->lookups.end() && cached->second.expires_ms > now) {
    return cached->second.addresses;
  }
  HelperState::Lookup lookup{SystemLookup(name), now + kLookupLifetimeMs};
  state->lookups[name] = lookup;
  return lookup.addresses;
}

duk_ret_t NativeResolve(duk_context* context) {
  HelperState* state = StateOf(context);
  duk_size_t length = 0;
  const char* host = duk_safe_to_lstring(context, 0, &length);
  PushStrings(context, Resolve(state, std::string(host, length)));
  return 1;
}

// The addresses of the machine's interfaces that are up, other than loopback: IPv4 first.
std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) == 0) {
    for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
          (entry->ifa_flags & IFF_LOOPBACK) != 0) {
        continue;
      }
      std::string text = AddressText(entry->ifa_addr);
      if (text.empty()) continue;
      auto& list = entry->ifa_addr->sa_family == AF_INET ? v4 : v6;
      if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    }
    freeifaddrs(interfaces);
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  if (v4.empty()) v4.push_back("127.0.0.1");
  return v4;
}

duk_ret_t NativeMyAddresses(duk_context* context) {
  HelperState* state = StateOf(context);
  PushStrings(context,
              state->world.my_addresses ? *state->world.my_addresses : InterfaceAddresses());
  return 1;
}

// Whether `address` lies in `prefix` ("192.0.2.0/24", "2001:db8::/32"); both of one family.
bool InPrefix(const std::string& address, const std::string& prefix) {
  size_t slash = prefix.find('/');
  if (slash == std::string::npos || slash + 1 >= prefix.size()) return false;
  std::string length_text = prefix.substr(slash + 1);
  if (length_text.size() > 3 ||
      !std::all_of(length_text.begin(), length_text.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return false;
  }
  const int length = std::stoi(length_text);
  unsigned char a[sizeof(in6_addr)];
  unsigned char p[sizeof(in6_addr)];
  int size = 0;
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, address.c_str(), a) == 1 &&
        inet_pton(family, prefix.substr(0, slash).c_str(), p) == 1) {
      size = family == AF_INET ? 4 : 16;
    }
  }
  if (size == 0 || length > size * 8) return false;
  for (int bit = 0; bit < length; ++bit) {
    const unsigned char m = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((a[bit / 8] & m) != (p[bit / 8] & m)) return false;
  }
  return true;
}

duk_ret_t NativeInPrefix(duk_context* context) {
  std::string address = duk_safe_to_string(context, 0);
  std::string prefix = duk_safe_to_string(context, 1);
  duk_push_boolean(context, InPrefix(address, prefix));
  return 1;
}

duk_ret_t NativeNow(duk_context* context) {
  HelperState* state = StateOf(context);
  double ms = 0;
  if (state->world.now_ms) {
    ms = static_cast<double>(*state->world.now_ms);
  } else {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    ms = static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec / 1000000);
  }
  duk_push_number(context, ms);
  return 1;
}

struct NativeEntry {
  const char* name;
  duk_c_function function;
  duk_idx_t arguments;
};

constexpr NativeEntry kNatives[] = {
    {"resolve", NativeResolve, 1},
    {"myAddresses", NativeMyAddresses, 0},
    {"inPrefix", NativeInPrefix, 2},
    {"now", NativeNow, 0},
};

duk_ret_t Install(duk_context* context, void* state) {
  duk_push_string(context, "helpers");
  duk_compile_lstring_filename(context, DUK_COMPILE_EVAL, kHelpersSource,
                               sizeof(kHelpersSource) - 1);
  duk_call(context, 0);  // the top level yields the builder function
  duk_push_object(context);
  for (const NativeEntry& entry : kNatives) {
    duk_push_c_function(context, entry.function, entry.arguments);
    duk_push_pointer(context, state);
    duk_put_prop_string(context, -2, DUK_HIDDEN_SYMBOL("state"));
    duk_put_prop_string(context, -2, entry.name);
  }
  duk_push_global_object(context);
  duk_call(context, 2);
  return 0;
}

}  // namespace

bool InstallProxyHelpers(duk_context* context, HelperState* state) {
  bool installed = duk_safe_call(context, Install, state, 0, 1) == DUK_EXEC_SUCCESS;
  duk_pop(context);
  return installed;
}

}  // namespace pac_sandbox
