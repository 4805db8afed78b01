/*
 * Converts between a registry tree of Key objects and .reg text. ParseHiveText first turns the
 * bytes into UTF-8 and records the encoding in TextForm. HiveParser then walks the text line by
 * line. Comment lines wait until the next section or value claims them, a section line picks the
 * current Key, and each value line is decoded into a type and bytes and stored with SetValue.
 * Lines that cannot be read become TextFaults, and reading goes on. FormatHiveText does the
 * reverse through HiveWriter, walking the tree depth first in subkey order, and Encode puts the
 * text back into the recorded encoding.
 */
#include "hive_text.h"

#include <cstdio>

#include "win32/wide_path.h"

namespace tovrel::platform::registry {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Continuation lines start with two blanks and end before this column, as the platform's
// editor wraps long hex lists.
constexpr size_t kWrapColumn = 78;
constexpr char kHexDigits[] = "0123456789abcdef";

// ---- Parsing ----------------------------------------------------------------------------

std::vector<BYTE> WideBytes(std::u16string_view text, bool terminate) {
  // Lays out UTF-16 text as little-endian bytes, the layout of REG_SZ data. With `terminate`, two
  // zero bytes follow, so u"x" gives 78 00 00 00.
  std::vector<BYTE> bytes;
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

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Also strips '\r', so a CRLF file reads like an LF one. The line end is recorded separately, from
// the untrimmed header line.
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

// Reads 1 to `max_digits` hex digits with no sign or prefix, so "2a" gives 42. `*value` is written
// only on success. With at most 8 digits, the shifts lose no bits.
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
  // Escapes are resolved into UTF-8 bytes first, and the whole is converted once at the end. Index
  // 1 skips the opening quote.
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
  // Drops everything up to and including the closing quote, so the caller sees what follows, such
  // as the "=".
  text->remove_prefix(i + 1);
  return FromUtf8(raw, out);
}

// Items are one or two hex digits, and blanks around them are allowed. "01, 2," gives 01 02, and
// blank text gives no bytes. "01,,02" and a lone "," are refused.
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
      // A lone "," has no byte before its trailing comma and is refused.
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

// Reads the text in one pass. `current_` is the key that value lines go into, and `comments_`
// holds comment lines until the next accepted section or value takes them.
class HiveParser {
 public:
  HiveParser(std::string_view text, std::u16string_view root_name, ParsedHive* out)
      : text_(text), root_name_(root_name), out_(out) {}

  void Parse() {
    while (NextLine()) {
      std::string_view line = Trim(line_);
      if (line.empty()) continue;
      // Before the header, comments belong to the file's opening. After it, they wait in comments_
      // for the next item.
      if (line.front() == ';') {
        (header_seen_ ? comments_ : out_->form.opening_comments).emplace_back(line);
        continue;
      }
      // Saved before parsing, because ParseValue may read continuation lines and advance
      // line_number_. A fault is therefore reported at the value's first line.
      size_t number = line_number_;
      // The first line that is neither blank nor a comment stands for the header. Its line end
      // decides crlf for the whole rewrite.
      if (!header_seen_) {
        header_seen_ = true;
        out_->form.crlf = !line_.empty() && line_.back() == '\r';
        if (line == kHeader) continue;
        if (line.front() != '[' && line.front() != '"' && line.front() != '@') {
          Fault(number, "not the header \"Windows Registry Editor Version 5.00\"");
          continue;  // a header of another kind
        }
        Fault(0, "the header \"Windows Registry Editor Version 5.00\" is missing");
      }
      const char* reason = nullptr;
      if (line.front() == '[') {
        reason = ParseSection(line);
      } else if (line.front() == '"' || line.front() == '@') {
        reason = ParseValue(line);
      } else {
        reason = "neither a section, a value nor a comment";
      }
      if (reason != nullptr) Fault(number, reason);
    }
    // Comments that no section or value claimed are written below the last one when the file is
    // formatted again.
    out_->form.closing_comments = std::move(comments_);
  }

  void Fault(size_t line, const char* reason) { out_->faults.push_back({line, reason}); }

 private:
  // Splits on '\n' only, leaving any '\r' in line_ for Trim and for the crlf check. A text ending
  // in '\n' yields no empty last line, because position_ then equals the size.
  bool NextLine() {
    if (position_ >= text_.size()) return false;
    size_t end = text_.find('\n', position_);
    if (end == std::string_view::npos) end = text_.size();
    line_ = text_.substr(position_, end - position_);
    position_ = end + 1;
    ++line_number_;
    return true;
  }

  // Compares without regard to case. A short form is accepted only for its own long root name, so
  // "HKLM" never matches a HKEY_CURRENT_USER hive.
  bool IsRootName(std::u16string_view name) const {
    if (EqualNoCase(name, root_name_)) return true;
    if (EqualNoCase(root_name_, u"HKEY_LOCAL_MACHINE")) return EqualNoCase(name, u"HKLM");
    if (EqualNoCase(root_name_, u"HKEY_CURRENT_USER")) return EqualNoCase(name, u"HKCU");
    return false;
  }

  // Reads "[root\a\b]" and makes that key the current one. On failure the values below the
  // line are skipped with it: they belong to a key that cannot be named.
  const char* ParseSection(std::string_view line) {
    // Cleared before any check, so that on a refusal the values below are dropped quietly instead
    // of each being reported.
    current_ = nullptr;
    in_skipped_section_ = true;
    if (line.size() < 3 || line.back() != ']') return "a section without its closing \"]\"";
    std::u16string path;
    if (!FromUtf8(line.substr(1, line.size() - 2), &path)) return "a section that is not UTF-8";
    // "[-...]" deletes a key when a .reg file is imported; a hive file holds no deletions.
    if (path.front() == u'-') return "a key deletion, which a hive does not hold";
    // "[HKLM\Software\Foo]" gives the names {Software, Foo}. A bare "[HKLM]" gives none, and the
    // section is then the root key itself.
    std::u16string_view rest(path);
    size_t slash = rest.find(u'\\');
    if (!IsRootName(rest.substr(0, slash))) return "a section under another root key";
    // Every name is checked before any key is added, so a refused line leaves no trace.
    std::vector<std::u16string_view> names;
    while (slash != std::u16string_view::npos) {
      rest.remove_prefix(slash + 1);
      slash = rest.find(u'\\');
      std::u16string_view name = rest.substr(0, slash);
      // Checked before pushing, so at most kMaxKeyDepth names below the root are accepted.
      if (names.size() == kMaxKeyDepth) return "a key path deeper than 512 levels";
      if (name.size() > kMaxKeyNameLength) return "a key name longer than 255 characters";
      if (!IsValidKeyName(name)) return "an empty key name or one with control characters";
      names.push_back(name);
    }
    Key* key = out_->root.get();
    for (std::u16string_view name : names) key = key->AddSubkey(name);
    // Pending comment lines go to this key, so they are written again above its section.
    key->AddComments(TakeComments());
    current_ = key;
    in_skipped_section_ = false;
    return nullptr;
  }

  const char* ParseValue(std::string_view line) {
    // A long hex list goes on in the following lines after a trailing backslash.
    std::string joined;
    // Each trailing backslash is dropped and the next line, trimmed, is appended, so "hex:01,\"
    // followed by "  02" reads as "hex:01,02". Continuation lines are consumed even when the value
    // is skipped later, so they never show up as separate faults.
    if (line.back() == '\\') {
      joined.assign(line);
      while (!joined.empty() && joined.back() == '\\') {
        joined.pop_back();
        if (!NextLine()) return "a value continued past the end of the file";
        joined.append(Trim(line_));
      }
      line = joined;
    }
    // In a refused section, the value is skipped without a fault of its own. Its comments stay in
    // comments_ and go to the next section or value that is read.
    if (current_ == nullptr) return in_skipped_section_ ? nullptr : "a value outside any section";

    std::u16string name;
    // "@" names the default value, which is stored under the empty name.
    if (line.front() == '@') {
      line.remove_prefix(1);
    } else if (!ParseQuoted(&line, &name) || !IsValidValueName(name)) {
      return "a value name that cannot be read";
    }
    line = Trim(line);
    if (line.empty() || line.front() != '=') return "a value name without \"=\" after it";
    line = Trim(line.substr(1));

    if (!line.empty() && line.front() == '"') {
      std::u16string text;
      if (!ParseQuoted(&line, &text) || !Trim(line).empty()) return "a string that cannot be read";
      // Quoted text is stored as REG_SZ with its terminator, so ="x" gives 78 00 00 00.
      current_->SetValue(name, 1 /* REG_SZ */, WideBytes(text, true), TakeComments());
      return nullptr;
    }
    if (line.substr(0, 6) == "dword:") {
      uint32_t number = 0;
      if (!ParseHexNumber(line.substr(6), 8, &number)) {
        return "a dword that is not 1 to 8 hex digits";
      }
      // The number is stored little-endian, so "dword:2a" gives 2a 00 00 00.
      std::vector<BYTE> bytes = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8),
                                 static_cast<BYTE>(number >> 16), static_cast<BYTE>(number >> 24)};
      current_->SetValue(name, 4 /* REG_DWORD */, std::move(bytes), TakeComments());
      return nullptr;
    }
    // "=-" deletes a value when a .reg file is imported; a hive file holds no deletions.
    if (line.substr(0, 3) != "hex") return "a value that is neither a string, a dword nor hex";
    line.remove_prefix(3);
    // "hex:" is REG_BINARY. "hex(7):" gives type 7, parsed from the digits between the
    // parentheses.
    uint32_t type = 3;  // REG_BINARY
    if (!line.empty() && line.front() == '(') {
      size_t close = line.find(')');
      if (close == std::string_view::npos || !ParseHexNumber(line.substr(1, close - 1), 8, &type)) {
        return "a value type that is not 1 to 8 hex digits";
      }
      line.remove_prefix(close + 1);
    }
    std::vector<BYTE> bytes;
    if (line.empty() || line.front() != ':' || !ParseHexList(line.substr(1), &bytes)) {
      return "a hex list that is not bytes separated by commas";
    }
    current_->SetValue(name, type, std::move(bytes), TakeComments());
    return nullptr;
  }

  std::vector<std::string> TakeComments() {
    std::vector<std::string> taken;
    // Hands over the pending lines and leaves comments_ empty, so each comment line goes to one
    // item only.
    taken.swap(comments_);
    return taken;
  }

  std::string_view text_;
  std::u16string_view root_name_;
  ParsedHive* out_;
  // Null before the first section and after a refused one.
  Key* current_ = nullptr;
  // Tells those two cases apart: only a value that comes before any section is a fault.
  bool in_skipped_section_ = false;
  bool header_seen_ = false;
  std::vector<std::string> comments_;  // read since the last section or value
  size_t position_ = 0;
  size_t line_number_ = 0;
  std::string_view line_;
};

// ---- Formatting -------------------------------------------------------------------------

void AppendEscaped(std::u16string_view text, std::string* out) {
  // Only the backslash and the double quote are escaped, the two escapes that ParseQuoted reads
  // back.
  for (char c : ToUtf8(text)) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
}

// The text of a REG_SZ value when it can be written as a quoted string that reads back to the
// same bytes: one terminator at the end, no other zero, no line break, no unpaired surrogate.
bool PlainString(const std::vector<BYTE>& data, std::u16string* text) {
  // The data must hold at least the terminator and a whole number of UTF-16 units. 78 00 00 00
  // gives count 1 and text "x", and 00 00 alone gives the empty string.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  size_t count = data.size() / 2 - 1;
  if (data[count * 2] != 0 || data[count * 2 + 1] != 0) return false;
  std::u16string result;
  result.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto c = static_cast<char16_t>(data[i * 2] | (data[i * 2 + 1] << 8));
    // An inner zero or a line break makes this return false, so such REG_SZ data is written as
    // "hex(1):" instead.
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    result.push_back(c);
  }
  // Each high surrogate must be followed by a low one, and no low surrogate may stand alone. Any
  // other sequence also falls back to hex(1).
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

// Builds the whole file in out_ and ends every line with the line end recorded in the form. Take
// moves the text out, leaving out_ moved-from.
class HiveWriter {
 public:
  explicit HiveWriter(const TextForm& form) : eol_(form.crlf ? "\r\n" : "\n") {}

  void Comments(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) Line(line);
  }

  void Line(std::string_view text) {
    out_.append(text);
    out_.append(eol_);
  }

  void Section(const Key& key, const std::string& path) {
    // Each section is preceded by a blank line and its own comments, and its values follow in
    // stored order, each below its comments.
    Line("");
    Comments(key.comments());
    out_.push_back('[');
    out_.append(path);
    Line("]");
    for (const Value& value : key.values()) {
      Comments(value.comments);
      AppendValue(value);
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void AppendValue(const Value& value) {
    // Lets the hex list count its column from the start of this value line, the name included.
    size_t line_start = out_.size();
    if (value.name.empty()) {
      out_.push_back('@');
    } else {
      out_.push_back('"');
      AppendEscaped(value.name, &out_);
      out_.push_back('"');
    }
    out_.push_back('=');

    std::u16string text;
    if (value.type == 1 && PlainString(value.data, &text)) {
      out_.push_back('"');
      AppendEscaped(text, &out_);
      Line("\"");
      return;
    }
    // Only four-byte data fits dword notation. REG_DWORD data of any other size is written as
    // "hex(4):".
    if (value.type == 4 && value.data.size() == 4) {
      char number[16];
      uint32_t dword = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                       (static_cast<uint32_t>(value.data[3]) << 24);
      // %08x pads to eight digits, so 42 is written "dword:0000002a".
      snprintf(number, sizeof(number), "dword:%08x", dword);
      Line(number);
      return;
    }
    if (value.type == 3) {
      out_.append("hex:");
    } else {
      char prefix[24];
      snprintf(prefix, sizeof(prefix), "hex(%x):", value.type);
      out_.append(prefix);
    }
    size_t column = out_.size() - line_start;
    for (size_t i = 0; i < value.data.size(); ++i) {
      bool last = i + 1 == value.data.size();
      size_t width = last ? 2 : 3;
      // A byte with its comma takes three columns, and the last byte takes two. With "@=hex:" at
      // column 6, 24 bytes reach column 78, so the 25th goes after a backslash on a new line that
      // starts with two blanks.
      if (column + width > kWrapColumn) {
        out_.push_back('\\');
        out_.append(eol_);
        out_.append("  ");
        column = 2;
      }
      out_.push_back(kHexDigits[value.data[i] >> 4]);
      out_.push_back(kHexDigits[value.data[i] & 0xF]);
      if (!last) out_.push_back(',');
      column += width;
    }
    Line("");
  }

  std::string_view eol_;
  std::string out_;
};

// The bytes of a file in `encoding`, from UTF-8 text.
std::string Encode(std::string text, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8:
      return text;
    case TextEncoding::kUtf8WithMark:
      return "\xEF\xBB\xBF" + text;
    case TextEncoding::kUtf16:
      break;
  }
  // UTF-16 output is the FF FE mark followed by each unit, low byte first: the form ParseHiveText
  // detects.
  std::u16string wide;
  FromUtf8(text, &wide);  // the text is this module's own UTF-8: it always converts
  std::string bytes("\xFF\xFE");
  bytes.reserve(2 + wide.size() * 2);
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

}  // namespace

ParsedHive ParseHiveText(std::string_view bytes, std::u16string_view root_name) {
  ParsedHive parsed;
  parsed.root = std::make_unique<Key>();
  std::string converted;
  bool torn = false;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    parsed.form.encoding = TextEncoding::kUtf16;
    // An odd length leaves one byte over, which the loop below drops. It is reported after parsing
    // as a fault of the whole file.
    torn = bytes.size() % 2 != 0;
    std::u16string wide;
    wide.reserve(bytes.size() / 2);
    // Starts after the two-byte mark.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    converted = ToUtf8(wide);
    bytes = converted;
  } else if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    parsed.form.encoding = TextEncoding::kUtf8WithMark;
    bytes.remove_prefix(3);
  }
  HiveParser parser(bytes, root_name, &parsed);
  parser.Parse();
  // Added after Parse, so it is the last fault listed.
  if (torn) parser.Fault(0, "ends in half a UTF-16 character");
  return parsed;
}

std::string FormatHiveText(const Key& root, std::u16string_view root_name, const TextForm& form) {
  HiveWriter writer(form);
  writer.Comments(form.opening_comments);
  writer.Line(kHeader);
  // Depth first, subkeys in name order, with an explicit stack: the tree may be deep.
  std::vector<std::pair<const Key*, std::string>> pending;
  pending.emplace_back(&root, ToUtf8(root_name));
  while (!pending.empty()) {
    auto [key, path] = std::move(pending.back());
    pending.pop_back();
    // The root's section is left out when it would be empty, so a file without a root section is
    // written back without one.
    if (key != &root || !key->values().empty() || !key->comments().empty()) {
      writer.Section(*key, path);
    }
    const Key::Subkeys& subkeys = key->subkeys();
    for (auto it = subkeys.rbegin(); it != subkeys.rend(); ++it) {
      pending.emplace_back(it->second.get(), path + "\\" + ToUtf8(it->second->name()));
    }
  }
  // The closing comments are set apart from the last value by a blank line.
  if (!form.closing_comments.empty()) {
    writer.Line("");
    writer.Comments(form.closing_comments);
  }
  return Encode(writer.Take(), form.encoding);
}

bool IsValidKeyName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameLength) return false;
  for (char16_t c : name) {
    // The backslash is refused because it separates key names in a section path. 0x7F and all
    // units below 0x20 count as control characters.
    if (c == u'\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool IsValidValueName(std::u16string_view name) {
  for (char16_t c : name) {
    // A value name is written on a single line between quotes, with quotes and backslashes
    // escaped, so only line breaks are refused.
    if (c == u'\r' || c == u'\n') return false;
  }
  return true;
}

}  // namespace tovrel::platform::registry
