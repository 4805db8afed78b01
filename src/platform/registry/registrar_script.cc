/*
 * Turns the text of a registration script into a list of ScriptTree. Reader::Next splits the text
 * into tokens, and Peek lets the parser look one token ahead. Parse, Block and Entry descend
 * through nested braces, and Name and Value resolve %NAME% replacements as each word is used. The
 * first error stops parsing and records a "line N: ..." message, and ParseScript then returns no
 * trees.
 */
#include "registrar_script.h"

#include "win32/wide_path.h"

namespace tovrel::platform::registrar {

namespace {

// Deeper nesting than the registry allows keys is an error, which also bounds the recursion.
constexpr int kMaxDepth = 512;

bool IsSpace(WCHAR c) {
  return c == WIDE(' ') || c == WIDE('\t') || c == WIDE('\r') || c == WIDE('\n');
}

struct Token {
  enum class Kind { kEnd, kOpen, kClose, kEquals, kWord };
  Kind kind = Kind::kEnd;
  bool quoted = false;
  WString text;  // a word as written, quotes resolved, replacements not yet made
  // The line where the token starts.
  int line = 1;
};

class Reader {
 public:
  Reader(WStringView script, const RegistrarReplacement* replacements, UINT count)
      : script_(script), replacements_(replacements), count_(count) {}

  bool Parse(std::vector<ScriptTree>* trees) {
    for (;;) {
      Token token;
      if (!Next(&token)) return false;
      if (token.kind == Token::Kind::kEnd) return true;
      ScriptTree tree;
      // A root key must be an unquoted word, so a quoted 'HKCR' is refused.
      if (token.kind != Token::Kind::kWord || token.quoted || !RootKey(token.text, &tree.root)) {
        return Fail(token.line, "expected a root key (HKCR, HKCU or HKLM)");
      }
      Token open;
      if (!Next(&open)) return false;
      if (open.kind != Token::Kind::kOpen)
        return Fail(open.line, "expected '{' after the root key");
      // Depth 1 is the block directly under the root key.
      if (!Block(&tree.entries, 1)) return false;
      trees->push_back(std::move(tree));
    }
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(int line, const std::string& what) {
    error_ = "line " + std::to_string(line) + ": " + what;
    return false;
  }

  static bool Keyword(const Token& token, WStringView word) {
    return token.kind == Token::Kind::kWord && !token.quoted && EqualNoCase(token.text, word);
  }

  static bool RootKey(const WString& text, HKEY* root) {
    if (EqualNoCase(text, WIDE("HKCR")) || EqualNoCase(text, WIDE("HKEY_CLASSES_ROOT"))) {
      *root = HKEY_CLASSES_ROOT;
    } else if (EqualNoCase(text, WIDE("HKCU")) || EqualNoCase(text, WIDE("HKEY_CURRENT_USER"))) {
      *root = HKEY_CURRENT_USER;
    } else if (EqualNoCase(text, WIDE("HKLM")) || EqualNoCase(text, WIDE("HKEY_LOCAL_MACHINE"))) {
      *root = HKEY_LOCAL_MACHINE;
    } else {
      return false;
    }
    return true;
  }

  // The next token, or false with an error for text that is no token.
  bool Next(Token* token) {
    // A token read by Peek is handed out first, so Peek followed by Next yields the same token
    // only once.
    if (has_peeked_) {
      *token = std::move(peeked_);
      has_peeked_ = false;
      return true;
    }
    // Lines are counted only here and inside quoted text, the two places where a newline can be
    // crossed.
    while (at_ < script_.size() && IsSpace(script_[at_])) {
      if (script_[at_] == WIDE('\n')) ++line_;
      ++at_;
    }
    token->line = line_;
    token->quoted = false;
    token->text.clear();
    if (at_ == script_.size()) {
      token->kind = Token::Kind::kEnd;
      return true;
    }
    WCHAR c = script_[at_];
    // '{' opens a block only when whitespace, '}' or the end follows it. Otherwise it starts a
    // word, so "{abc}" is a single word token.
    if (c == WIDE('{') &&
        (at_ + 1 == script_.size() || IsSpace(script_[at_ + 1]) || script_[at_ + 1] == WIDE('}'))) {
      ++at_;
      token->kind = Token::Kind::kOpen;
      return true;
    }
    if (c == WIDE('}')) {
      ++at_;
      token->kind = Token::Kind::kClose;
      return true;
    }
    if (c == WIDE('=')) {
      ++at_;
      token->kind = Token::Kind::kEquals;
      return true;
    }
    token->kind = Token::Kind::kWord;
    // Quoted text runs to the next single quote, and two quotes in a row stand for one, so 'it''s'
    // gives it's. Newlines inside are kept and counted.
    if (c == WIDE('\'')) {
      token->quoted = true;
      ++at_;
      for (;;) {
        if (at_ == script_.size())
          return Fail(token->line, "quoted text without its closing quote");
        WCHAR unit = script_[at_++];
        if (unit == WIDE('\'')) {
          if (at_ < script_.size() && script_[at_] == WIDE('\'')) {
            ++at_;
          } else {
            return true;
          }
        }
        if (unit == WIDE('\n')) ++line_;
        token->text.push_back(unit);
      }
    }
    // An unquoted word ends at whitespace, '=' or a quote. Braces do not end it, so "Foo}" is one
    // word.
    while (at_ < script_.size() && !IsSpace(script_[at_]) && script_[at_] != WIDE('=') &&
           script_[at_] != WIDE('\'')) {
      token->text.push_back(script_[at_++]);
    }
    return true;
  }

  bool Peek(Token* token) {
    if (!has_peeked_) {
      if (!Next(&peeked_)) return false;
      has_peeked_ = true;
    }
    *token = peeked_;
    return true;
  }

  // `text` with its %NAME% replaced and %% made one %.
  bool Replace(const Token& token, WString* out) {
    // "%%" gives one "%", so "50%%" gives "50%". Names match without regard to case, and the first
    // matching replacement wins. A null value stands for empty text, and an unknown name fails the
    // whole parse.
    out->clear();
    const WString& text = token.text;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != WIDE('%')) {
        out->push_back(text[i]);
        continue;
      }
      size_t end = text.find(WIDE('%'), i + 1);
      if (end == WString::npos) return Fail(token.line, "a '%' without its closing '%'");
      WStringView name(text.data() + i + 1, end - i - 1);
      if (name.empty()) {
        out->push_back(WIDE('%'));
      } else {
        const WCHAR* value = nullptr;
        for (UINT r = 0; r < count_ && value == nullptr; ++r) {
          if (replacements_[r].name != nullptr &&
              EqualNoCase(name,
                          WStringView(replacements_[r].name, WideLength(replacements_[r].name)))) {
            value = replacements_[r].value != nullptr ? replacements_[r].value : WIDE("");
          }
        }
        if (value == nullptr) {
          return Fail(token.line, "no replacement for %" + ToUtf8(name) + "%");
        }
        out->append(value, WideLength(value));
      }
      // Resumes after the closing '%', which the loop's ++i then steps over.
      i = end;
    }
    return true;
  }

  // A key or value name: a word, replaced; a key's must be one key.
  bool Name(bool is_key, WString* name) {
    Token token;
    if (!Next(&token)) return false;
    if (token.kind != Token::Kind::kWord) return Fail(token.line, "expected a name");
    if (!Replace(token, name)) return false;
    if (is_key) {
      if (name->empty()) return Fail(token.line, "a key name is empty");
      if (name->find(WIDE('\\')) != WString::npos) {
        return Fail(token.line, "a key name holds one key: nest blocks for a path");
      }
    }
    return true;
  }

  // "= type value", the "=" already read.
  bool Value(ScriptValue* value) {
    Token type;
    if (!Next(&type)) return false;
    bool is_string = Keyword(type, WIDE("s"));
    if (!is_string && !Keyword(type, WIDE("d"))) {
      return Fail(type.line, "expected the value type s or d after '='");
    }
    Token token;
    if (!Next(&token)) return false;
    if (token.kind != Token::Kind::kWord) return Fail(token.line, "expected a value");
    WString text;
    if (!Replace(token, &text)) return false;
    if (is_string) {
      value->type = REG_SZ;
      value->text = std::move(text);
      return true;
    }
    value->type = REG_DWORD;
    uint64_t number = 0;
    size_t digits_at = 0;
    unsigned base = 10;
    // The number is decimal unless the text starts with 0x and has more after it. "0x1F" gives 31
    // and "42" gives 42, while a bare "0x" is read as decimal and fails on the x.
    if (text.size() > 2 && text[0] == WIDE('0') && (text[1] == WIDE('x') || text[1] == WIDE('X'))) {
      base = 16;
      digits_at = 2;
    }
    if (digits_at == text.size()) return Fail(token.line, "a d value is not a number");
    for (size_t i = digits_at; i < text.size(); ++i) {
      WCHAR c = text[i];
      unsigned digit;
      if (c >= WIDE('0') && c <= WIDE('9')) {
        digit = c - WIDE('0');
      } else if (base == 16 && c >= WIDE('a') && c <= WIDE('f')) {
        digit = c - WIDE('a') + 10;
      } else if (base == 16 && c >= WIDE('A') && c <= WIDE('F')) {
        digit = c - WIDE('A') + 10;
      } else {
        return Fail(token.line, "a d value is not a number");
      }
      number = number * base + digit;
      // Checked after each digit, so number never exceeds 0xFFFFFFFF times 16 plus 15 and the
      // uint64 cannot overflow. "4294967296" is refused.
      if (number > 0xFFFFFFFFu) return Fail(token.line, "a d value does not fit in 32 bits");
    }
    value->number = static_cast<DWORD>(number);
    return true;
  }

  // The entries of a block up to its "}", the "{" already read.
  bool Block(std::vector<ScriptEntry>* entries, int depth) {
    // Bounds the recursion, because Block and Entry call each other once for each nested '{'.
    if (depth > kMaxDepth) return Fail(line_, "blocks nested too deep");
    for (;;) {
      Token token;
      if (!Peek(&token)) return false;
      if (token.kind == Token::Kind::kClose) {
        // Consumes the '}' that was only peeked.
        Next(&token);
        return true;
      }
      if (token.kind == Token::Kind::kEnd) return Fail(token.line, "a block without its '}'");
      ScriptEntry entry;
      if (!Entry(&entry, depth)) return false;
      entries->push_back(std::move(entry));
    }
  }

  bool Entry(ScriptEntry* entry, int depth) {
    // An entry takes one of three shapes: "Delete name"; "val name = type value"; or a key name,
    // with an optional ForceRemove or NoRemove in front, an optional default value and an optional
    // block. Keywords count only when unquoted, so a quoted 'val' is a key name.
    Token token;
    if (!Peek(&token)) return false;
    if (token.kind != Token::Kind::kWord) return Fail(token.line, "expected a key or a value");
    if (Keyword(token, WIDE("Delete"))) {
      Next(&token);
      entry->kind = ScriptEntry::Kind::kDelete;
      if (!Name(true, &entry->name)) return false;
      Token after;
      if (!Peek(&after)) return false;
      // Only peeked: a following token that is neither '=' nor '{' is left for Block to read.
      if (after.kind == Token::Kind::kEquals || after.kind == Token::Kind::kOpen) {
        return Fail(after.line, "Delete takes a key name only");
      }
      return true;
    }
    if (Keyword(token, WIDE("val"))) {
      Next(&token);
      entry->kind = ScriptEntry::Kind::kValue;
      if (!Name(false, &entry->name)) return false;
      Token equals;
      if (!Next(&equals)) return false;
      if (equals.kind != Token::Kind::kEquals)
        return Fail(equals.line, "expected '=' after a val name");
      entry->has_value = true;
      if (!Value(&entry->value)) return false;
      Token after;
      if (!Peek(&after)) return false;
      if (after.kind == Token::Kind::kOpen) return Fail(after.line, "a val has no block");
      return true;
    }
    if (Keyword(token, WIDE("ForceRemove"))) {
      Next(&token);
      entry->force_remove = true;
    } else if (Keyword(token, WIDE("NoRemove"))) {
      Next(&token);
      entry->no_remove = true;
    }
    entry->kind = ScriptEntry::Kind::kKey;
    if (!Name(true, &entry->name)) return false;
    Token after;
    if (!Peek(&after)) return false;
    if (after.kind == Token::Kind::kEquals) {
      Next(&after);
      entry->has_value = true;
      if (!Value(&entry->value)) return false;
      // After a default value, a block may still follow.
      if (!Peek(&after)) return false;
    }
    if (after.kind == Token::Kind::kOpen) {
      Next(&after);
      return Block(&entry->children, depth + 1);
    }
    return true;
  }

  WStringView script_;
  const RegistrarReplacement* replacements_;
  UINT count_;
  size_t at_ = 0;
  int line_ = 1;
  bool has_peeked_ = false;
  Token peeked_;
  std::string error_;
};

}  // namespace

bool ParseScript(WStringView script, const RegistrarReplacement* replacements, UINT count,
                 std::vector<ScriptTree>* trees, std::string* error) {
  trees->clear();
  Reader reader(script, replacements, count);
  if (reader.Parse(trees)) return true;
  // Cleared again on failure, so the caller never receives trees read before the error.
  trees->clear();
  *error = reader.error();
  return false;
}

}  // namespace tovrel::platform::registrar
