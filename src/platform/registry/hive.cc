/*
 * Reads and writes a key tree as text in the format of the platform's registry editor exports, and
 * gives Key the operations that build and edit that tree. ParseHiveText turns UTF-16LE input
 * (marked by FF FE) into UTF-8 or drops a UTF-8 mark, then HiveParser walks the lines: the header
 * first, then section lines that create keys under the root and make one current, then value lines
 * stored into that key. FormatHiveText goes the other way: it writes the header, then AppendKey
 * walks the tree and AppendValue writes each value as a quoted string, a dword or a wrapped hex
 * list. Subkeys are found by case-folded name and values by a case-blind compare, so names
 * differing only in case meet.
 */
#include "hive.h"

#include <cstdio>

#include "win32/wide_path.h"

namespace tovrel::platform::registry {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Continuation lines start with two blanks and end before this column, as the platform's
// editor wraps long hex lists.
constexpr size_t kWrapColumn = 78;

// ---- Key --------------------------------------------------------------------------------

std::vector<BYTE> WideBytes(std::u16string_view text, bool terminate) {
  std::vector<BYTE> bytes;
  // Two bytes per unit plus room for a terminator, low byte first: u"A" with terminate gives 41 00
  // 00 00.
  bytes.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  if (terminate) {
    bytes.push_back(0);
    bytes.push_back(0);
  }
  return bytes;
}

// ---- Parsing ----------------------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Dropping '\r' as well lets files with CRLF line ends parse like LF files.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No sign or prefix is accepted; max_digits bounds the value, so 8 digits always fit a uint32_t
// ("ffffffff" gives 0xFFFFFFFF, nine digits fail) and 2 digits fit a byte.
bool ParseHexNumber(std::string_view text, size_t max_digits, uint32_t* value) {
  if (text.empty() || text.size() > max_digits) return false;
  uint32_t result = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    if (digit < 0) return false;
    result = (result << 4) | static_cast<uint32_t>(digit);
  }
  *value = result;
  return true;
}

// Reads a quoted string at the start of `text` (which starts with '"'); \\ and \" are the
// only escapes. On success `text` is left after the closing quote.
bool ParseQuoted(std::string_view* text, std::u16string* out) {
  // Escapes are undone on the raw bytes, and the whole text is converted from UTF-8 once at the
  // end; an unclosed quote fails and leaves `text` untouched.
  std::string raw;
  size_t i = 1;
  for (;;) {
    if (i >= text->size()) return false;
    char c = (*text)[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= text->size()) return false;
      char next = (*text)[i + 1];
      if (next != '\\' && next != '"') return false;
      raw.push_back(next);
      i += 2;
      continue;
    }
    raw.push_back(c);
    ++i;
  }
  text->remove_prefix(i + 1);
  return FromUtf8(raw, out);
}

// An empty list is valid and gives no bytes; "01,02," gives {1, 2}, while "01,,02" fails.
bool ParseHexList(std::string_view text, std::vector<BYTE>* bytes) {
  bytes->clear();
  text = Trim(text);
  if (text.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = Trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    bool last = comma == std::string_view::npos;
    if (item.empty()) {
      // Only a trailing comma may leave an empty item.
      if (!last) return false;
      // A lone "," fails, as its trailing comma follows no byte.
      if (bytes->empty()) return false;
      return true;
    }
    uint32_t value = 0;
    if (!ParseHexNumber(item, 2, &value)) return false;
    bytes->push_back(static_cast<BYTE>(value));
    if (last) return true;
    start = comma + 1;
  }
}

// Holds a cursor over the text; current_ stays null until the first section, so a value line
// before any section fails.
class HiveParser {
 public:
  HiveParser(std::string_view text, std::u16string_view root_name, Key* root)
      : text_(text), root_name_(root_name), root_(root) {}

  // Blank and ';' lines are skipped anywhere, even before the header; the header must match
  // exactly after trimming, and on failure error_line gets the number of the failing line.
  bool Parse(size_t* error_line) {
    bool header_seen = false;
    while (NextLine()) {
      std::string_view line = Trim(line_);
      if (line.empty() || line.front() == ';') continue;
      if (!header_seen) {
        if (line != kHeader) return Fail(error_line);
        header_seen = true;
        continue;
      }
      if (line.front() == '[') {
        if (!ParseSection(line)) return Fail(error_line);
      } else if (line.front() == '"' || line.front() == '@') {
        if (!ParseValue(line)) return Fail(error_line);
      } else {
        return Fail(error_line);
      }
    }
    return true;
  }

 private:
  // Line numbers count from 1; text that ends in '\n' yields no extra empty line, as position_
  // then equals the size.
  bool NextLine() {
    if (position_ >= text_.size()) return false;
    size_t end = text_.find('\n', position_);
    if (end == std::string_view::npos) end = text_.size();
    line_ = text_.substr(position_, end - position_);
    position_ = end + 1;
    ++line_number_;
    return true;
  }

  bool Fail(size_t* error_line) {
    *error_line = line_number_;
    return false;
  }

  // Besides the full root name, the short form is accepted for the two roots that have one: with
  // root_name HKEY_CURRENT_USER, "[HKCU\Software]" matches.
  bool IsRootName(std::u16string_view name) const {
    if (EqualNoCase(name, root_name_)) return true;
    if (EqualNoCase(root_name_, u"HKEY_LOCAL_MACHINE")) return EqualNoCase(name, u"HKLM");
    if (EqualNoCase(root_name_, u"HKEY_CURRENT_USER")) return EqualNoCase(name, u"HKCU");
    return false;
  }

  bool ParseSection(std::string_view line) {
    // The line is known not to be empty here; "[]" has size 2 and fails.
    if (line.back() != ']' || line.size() < 3) return false;
    std::u16string path;
    if (!FromUtf8(line.substr(1, line.size() - 2), &path)) return false;
    // "[-...]" deletes a key when a .reg file is imported; a hive file holds no deletions.
    if (!path.empty() && path.front() == u'-') return false;
    // The first part only names the root; each later part is created if absent, so one section
    // makes all keys above it. "[HKCU]" alone selects the root, and an empty part as in "HKCU\\x"
    // fails the name check.
    Key* key = root_;
    size_t start = 0;
    bool first = true;
    for (;;) {
      size_t slash = path.find(u'\\', start);
      std::u16string_view part = std::u16string_view(path).substr(
          start, slash == std::u16string::npos ? std::u16string::npos : slash - start);
      if (first) {
        if (!IsRootName(part)) return false;
        first = false;
      } else {
        if (!IsValidKeyName(part)) return false;
        key = key->AddSubkey(part);
      }
      if (slash == std::u16string::npos) break;
      start = slash + 1;
    }
    current_ = key;
    return true;
  }

  bool ParseValue(std::string_view line) {
    if (current_ == nullptr) return false;
    std::u16string name;
    // '@' is the default value, kept under the empty name.
    if (line.front() == '@') {
      line.remove_prefix(1);
    } else if (!ParseQuoted(&line, &name) || !IsValidValueName(name)) {
      return false;
    }
    line = Trim(line);
    if (line.empty() || line.front() != '=') return false;
    line = Trim(line.substr(1));

    if (!line.empty() && line.front() == '"') {
      std::u16string text;
      if (!ParseQuoted(&line, &text) || !Trim(line).empty()) return false;
      current_->SetValue(name, 1 /* REG_SZ */, WideBytes(text, true));
      return true;
    }
    // Stored little-endian: dword:00000102 gives bytes 02 01 00 00.
    if (line.substr(0, 6) == "dword:") {
      uint32_t number = 0;
      if (!ParseHexNumber(line.substr(6), 8, &number)) return false;
      std::vector<BYTE> bytes = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                                 static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
      current_->SetValue(name, 4 /* REG_DWORD */, std::move(bytes));
      return true;
    }
    if (line.substr(0, 3) != "hex") return false;
    line.remove_prefix(3);
    // "hex(N)" gives type N read as hex, so hex(a) is type 10; plain "hex:" is binary.
    uint32_t type = 3;  // REG_BINARY
    if (!line.empty() && line.front() == '(') {
      size_t close = line.find(')');
      if (close == std::string_view::npos) return false;
      if (!ParseHexNumber(line.substr(1, close - 1), 8, &type)) return false;
      line.remove_prefix(close + 1);
    }
    if (line.empty() || line.front() != ':') return false;
    line.remove_prefix(1);
    // A long list goes on in the following lines after a trailing backslash.
    std::string list(line);
    // Each continuation line is trimmed, which drops its two leading blanks; text ending right
    // after a backslash fails, with error_line at the last line read.
    while (!list.empty() && list.back() == '\\') {
      list.pop_back();
      if (!NextLine()) return false;
      list.append(Trim(line_));
    }
    std::vector<BYTE> bytes;
    if (!ParseHexList(list, &bytes)) return false;
    current_->SetValue(name, type, std::move(bytes));
    return true;
  }

  std::string_view text_;
  std::u16string_view root_name_;
  Key* root_;
  Key* current_ = nullptr;
  size_t position_ = 0;
  size_t line_number_ = 0;
  std::string_view line_;
};

// ---- Formatting -------------------------------------------------------------------------

void AppendEscaped(std::u16string_view text, std::string* out) {
  // Escaping is done on UTF-8 bytes; a multibyte character's bytes are all 0x80 or above and never
  // match '\\' or '"'.
  for (char c : ToUtf8(text)) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
}

// The text of a REG_SZ value when it can be written as a quoted string that reads back to the
// same bytes: one terminator at the end, no other zero, no line break, no unpaired surrogate.
bool PlainString(const std::vector<BYTE>& data, std::u16string* text) {
  // count leaves out the terminator: bytes 41 00 00 00 give count 1 and text "A". Data that fails
  // here is written as hex(1) instead.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  size_t count = data.size() / 2 - 1;
  if (data[count * 2] != 0 || data[count * 2 + 1] != 0) return false;
  std::u16string result;
  result.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto c = static_cast<char16_t>(data[i * 2] | (data[i * 2 + 1] << 8));
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    result.push_back(c);
  }
  // A high surrogate must be followed by a low one, and the pair is stepped over together; a lone
  // low surrogate fails.
  for (size_t i = 0; i < result.size(); ++i) {
    char16_t c = result[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= result.size() || result[i + 1] < 0xDC00 || result[i + 1] > 0xDFFF) {
        return false;
      }
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  *text = std::move(result);
  return true;
}

void AppendValue(const Value& value, std::string* out) {
  // The column count starts at the value's own line, so the name and "=" count toward the wrap.
  size_t line_start = out->size();
  if (value.name.empty()) {
    out->push_back('@');
  } else {
    out->push_back('"');
    AppendEscaped(value.name, out);
    out->push_back('"');
  }
  out->push_back('=');

  std::u16string text;
  if (value.type == 1 && PlainString(value.data, &text)) {
    out->push_back('"');
    AppendEscaped(text, out);
    out->append("\"\n");
    return;
  }
  // Only exactly four bytes become a dword; any other size falls through to hex(4).
  if (value.type == 4 && value.data.size() == 4) {
    char number[16];
    uint32_t dword = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                     (static_cast<uint32_t>(value.data[3]) << 24);
    snprintf(number, sizeof(number), "dword:%08x", dword);
    out->append(number);
    out->push_back('\n');
    return;
  }
  if (value.type == 3) {
    out->append("hex:");
  } else {
    char prefix[24];
    snprintf(prefix, sizeof(prefix), "hex(%x):", value.type);
    out->append(prefix);
  }
  // Each byte takes three columns ("xx,"), the last two; at column 76 a non-last byte would end at
  // 79, past 78, so a backslash and a new line with two blanks come first and the count restarts
  // at 2.
  size_t column = out->size() - line_start;
  for (size_t i = 0; i < value.data.size(); ++i) {
    bool last = i + 1 == value.data.size();
    size_t width = last ? 2 : 3;
    if (column + width > kWrapColumn) {
      out->append("\\\n  ");
      column = 2;
    }
    char byte[4];
    snprintf(byte, sizeof(byte), last ? "%02x" : "%02x,", value.data[i]);
    out->append(byte);
    column += width;
  }
  out->push_back('\n');
}

// The root's section is written only when it holds values, but every other key gets one even when
// empty, so empty keys read back; paths use each key's stored name as first spelled.
void AppendKey(const Key& key, const std::string& path, bool is_root, std::string* out) {
  if (!is_root || !key.values.empty()) {
    out->append("\n[");
    out->append(path);
    out->append("]\n");
    for (const Value& value : key.values) AppendValue(value, out);
  }
  for (const auto& [folded, subkey] : key.subkeys) {
    AppendKey(*subkey, path + "\\" + ToUtf8(subkey->name), false, out);
  }
}

}  // namespace

// Subkeys are keyed by folded name, so lookup ignores case while the key keeps its own spelling.
Key* Key::FindSubkey(std::u16string_view name) const {
  auto it = subkeys.find(FoldCase(name));
  return it == subkeys.end() ? nullptr : it->second.get();
}

Key* Key::AddSubkey(std::u16string_view name) {
  // A name matching an existing subkey in all but case returns that key and keeps its first
  // spelling, so a repeated section reuses the key.
  std::unique_ptr<Key>& slot = subkeys[FoldCase(name)];
  if (!slot) {
    slot = std::make_unique<Key>();
    slot->name = std::u16string(name);
  }
  return slot.get();
}

bool Key::RemoveSubkey(std::u16string_view name) { return subkeys.erase(FoldCase(name)) != 0; }

const Value* Key::FindValue(std::u16string_view name) const {
  for (const Value& value : values) {
    if (EqualNoCase(value.name, name)) return &value;
  }
  return nullptr;
}

// An existing value keeps its name's spelling and its place; new values go at the end, so output
// follows the order values were first set.
void Key::SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data) {
  for (Value& value : values) {
    if (EqualNoCase(value.name, name)) {
      value.type = type;
      value.data = std::move(data);
      return;
    }
  }
  values.push_back(Value{std::u16string(name), type, std::move(data)});
}

bool Key::RemoveValue(std::u16string_view name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (EqualNoCase(it->name, name)) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

// A deep copy: every subkey below is cloned as well.
std::unique_ptr<Key> Key::Clone() const {
  auto copy = std::make_unique<Key>();
  copy->name = name;
  copy->values = values;
  for (const auto& [folded, subkey] : subkeys) copy->subkeys.emplace(folded, subkey->Clone());
  return copy;
}

bool ParseHiveText(std::string_view bytes, std::u16string_view root_name, Key* root,
                   size_t* error_line) {
  *error_line = 0;
  std::string converted;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) {
      *error_line = 1;
      return false;
    }
    std::u16string wide;
    for (size_t i = 2; i < bytes.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    converted = ToUtf8(wide);
    bytes = converted;
  } else if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
  }
  HiveParser parser(bytes, root_name, root);
  return parser.Parse(error_line);
}

std::string FormatHiveText(const Key& root, std::u16string_view root_name) {
  std::string out(kHeader);
  out.push_back('\n');
  AppendKey(root, ToUtf8(root_name), true, &out);
  return out;
}

// A key name has 1 to 255 units with no backslash, as that separates path parts, and no control
// character.
bool IsValidKeyName(std::u16string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char16_t c : name) {
    if (c == u'\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// A value name may be empty, the default value, but a line break would split its line in the text.
bool IsValidValueName(std::u16string_view name) {
  for (char16_t c : name) {
    if (c == u'\r' || c == u'\n') return false;
  }
  return true;
}

}  // namespace tovrel::platform::registry
