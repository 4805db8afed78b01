// The messages between the proxy script engine and its sandbox process, over a stream socket.
// A frame is a 32-bit length (host order: both ends are the same machine) followed by that
// many bytes: a one-letter message type, then fields, each a 32-bit length and its bytes.
//
//   engine -> sandbox   'L' script, time zone, now, hosts, my addresses   load the script
//                       'E' url, host                                     call FindProxyForURL
//   sandbox -> engine   'K'                                               loaded
//                       'A' answer                                        the answer
//                       'F' kind, reason                                  failed
//
// An optional field is "-" when unset, else "+" and its value. Hosts are "name=addr,addr"
// lines; addresses are separated by ','.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pac_wire {

// A frame larger than this is refused by both ends: it holds at most a script (1 MiB) and
// the test's view of the world.
constexpr uint32_t kMaxFrame = 4 * 1024 * 1024;

// The longest answer the sandbox hands back, in bytes.
constexpr size_t kMaxAnswer = 64 * 1024;

// The sandbox's descriptor for its socket to the engine.
constexpr int kSandboxSocket = 3;

// Failure kinds in an 'F' frame.
constexpr char kScriptFailed = 'S';   // the script's own fault: 12166
constexpr char kSandboxFailed = 'I';  // the sandbox could not do its part: 12004

inline void AppendLength(std::string* out, uint32_t length) {
  char bytes[sizeof(length)];
  memcpy(bytes, &length, sizeof(length));
  out->append(bytes, sizeof(bytes));
}

// The whole frame, length first.
inline std::string EncodeFrame(char type, const std::vector<std::string_view>& fields) {
  std::string body(1, type);
  for (std::string_view field : fields) {
    AppendLength(&body, static_cast<uint32_t>(field.size()));
    body.append(field);
  }
  std::string frame;
  AppendLength(&frame, static_cast<uint32_t>(body.size()));
  frame += body;
  return frame;
}

inline uint32_t ReadLength(const char* bytes) {
  uint32_t length = 0;
  memcpy(&length, bytes, sizeof(length));
  return length;
}

// Splits a frame's body (without its length) into its type and fields.
inline bool DecodeBody(std::string_view body, char* type, std::vector<std::string>* fields) {
  fields->clear();
  if (body.empty()) return false;
  *type = body[0];
  body.remove_prefix(1);
  while (!body.empty()) {
    if (body.size() < sizeof(uint32_t)) return false;
    uint32_t length = ReadLength(body.data());
    body.remove_prefix(sizeof(uint32_t));
    if (length > body.size()) return false;
    fields->emplace_back(body.substr(0, length));
    body.remove_prefix(length);
  }
  return true;
}

inline std::string EncodeOptional(const std::optional<std::string>& value) {
  return value ? "+" + *value : std::string("-");
}

inline std::optional<std::string> DecodeOptional(const std::string& field) {
  if (field.empty() || field[0] != '+') return std::nullopt;
  return field.substr(1);
}

inline std::string JoinAddresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& address : addresses) {
    if (!out.empty()) out += ',';
    out += address;
  }
  return out;
}

inline std::vector<std::string> SplitAddresses(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

inline std::string EncodeHosts(const std::map<std::string, std::vector<std::string>>& hosts) {
  std::string out;
  for (const auto& [name, addresses] : hosts) {
    out += name + "=" + JoinAddresses(addresses) + "\n";
  }
  return out;
}

inline std::map<std::string, std::vector<std::string>> DecodeHosts(std::string_view text) {
  std::map<std::string, std::vector<std::string>> hosts;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      hosts[std::string(line.substr(0, equals))] = SplitAddresses(line.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return hosts;
}

}  // namespace pac_wire
