// Feeds arbitrary bytes to the trace log's body redaction, as a token endpoint's answer reaches
// it, and holds the result against the component's own JSON reader: what the reader hands out
// as a secret is what the log must hide. When the reader takes the input as a document, every
// member it returns under a secret name with a string value, at any depth, must be masked:
//  - read back by the same reader, the redacted text is the same document with each such
//    value replaced by its mark, and nothing else changed;
//  - no such value of kShortestChecked bytes or more is left in the redacted text (outside the
//    marks), unless the input holds it outside the secret values as well.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/holders.h"
#include "core/stream_helpers.h"
#include "http/trace_redaction.h"
#include "json/json_parser.h"

namespace {

constexpr std::string_view kSecretNames[] = {"access_token", "id_token", "refresh_token",
                                             "assertion"};
constexpr size_t kShortestChecked = 4;
constexpr std::string_view kMarkStart = "<redacted, ";
constexpr std::string_view kMarkEnd = " bytes>";

// A secret value as the reader returns it, and where its text lies between its quotes.
struct Secret {
  std::string value;
  size_t start;
  size_t end;
};

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "trace redaction: %s: %.200s\n", what, detail.c_str());
  std::abort();
}

bool IsSecretName(std::string_view name) {
  for (std::string_view secret : kSecretNames) {
    if (name == secret) return true;
  }
  return false;
}

std::string Mark(size_t bytes) {
  return std::string(kMarkStart) + std::to_string(bytes) + std::string(kMarkEnd);
}

// The text parsed as the component parses an answer. False when it is no JSON document.
bool Parse(const std::string& text, Json::Value* value) {
  ComPtr<IStream> stream;
  ComPtr<JsonReader> reader;
  if (FAILED(CreateStreamOnBuffer(text.data(), text.size(), stream.Receive()))) return false;
  if (FAILED(JsonReader::CreateInstance(stream.Get(), reader.Receive()))) return false;
  return SUCCEEDED(reader->ParseAll(value)) && (value->isObject() || value->isArray());
}

std::string Redact(const std::string& text) {
  ComPtr<IStream> stream;
  ComPtr<IStream> redacted;
  ScopedArray<BYTE> bytes;
  uint32_t size = 0;
  if (FAILED(CreateStreamOnBuffer(text.data(), text.size(), stream.Receive())) ||
      FAILED(CreateRedactedBodyStream(stream.Get(), redacted.Receive())) ||
      FAILED(ReadStreamToBuffer(redacted.Get(), false, bytes.Receive(), &size))) {
    Fail("redaction failed", text);
  }
  return std::string(reinterpret_cast<const char*>(bytes.Get()), size);
}

void CollectSecrets(const Json::Value& value, std::vector<Secret>* secrets) {
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      const Json::Value& member = value[name];
      if (IsSecretName(name) && member.isString()) {
        // The reader's offsets take in the quotes.
        secrets->push_back({member.asString(), static_cast<size_t>(member.getOffsetStart()) + 1,
                            static_cast<size_t>(member.getOffsetLimit()) - 1});
      } else {
        CollectSecrets(member, secrets);
      }
    }
  } else if (value.isArray()) {
    for (const Json::Value& element : value) CollectSecrets(element, secrets);
  }
}

// The redacted document must be the original with each secret value replaced by its mark.
void Compare(const Json::Value& original, const Json::Value& redacted) {
  if (original.type() != redacted.type() || original.size() != redacted.size()) {
    Fail("the redacted text reads as another document", redacted.toStyledString());
  }
  if (original.isObject()) {
    for (const std::string& name : original.getMemberNames()) {
      const Json::Value& member = original[name];
      const Json::Value* twin = redacted.find(name.data(), name.data() + name.size());
      if (twin == nullptr) Fail("a member is gone from the redacted text", name);
      if (IsSecretName(name) && member.isString()) {
        std::string mark =
            Mark(static_cast<size_t>(member.getOffsetLimit() - member.getOffsetStart()) - 2);
        if (!twin->isString() || twin->asString() != mark) {
          Fail("a secret member is not masked whole", name + ": " + twin->toStyledString());
        }
      } else {
        Compare(member, *twin);
      }
    }
  } else if (original.isArray()) {
    for (Json::ArrayIndex index = 0; index < original.size(); ++index) {
      Compare(original[index], redacted[index]);
    }
  } else if (original != redacted) {
    Fail("a value that is no secret changed", original.toStyledString());
  }
}

// The pieces of `text` between the ranges given (sorted, not overlapping).
std::vector<std::string_view> Between(std::string_view text,
                                      std::vector<std::pair<size_t, size_t>> ranges) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (const auto& [start, end] : ranges) {
    pieces.push_back(text.substr(from, start - from));
    from = end;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

// Where the marks of a redacted text lie.
std::vector<std::pair<size_t, size_t>> Marks(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> marks;
  for (size_t at = text.find(kMarkStart); at != std::string_view::npos;
       at = text.find(kMarkStart, at + 1)) {
    size_t digits = at + kMarkStart.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digits || text.substr(end, kMarkEnd.size()) != kMarkEnd) continue;
    marks.emplace_back(at, end + kMarkEnd.size());
    at = end;
  }
  return marks;
}

bool AnyHolds(const std::vector<std::string_view>& pieces, std::string_view value) {
  for (std::string_view piece : pieces) {
    if (piece.find(value) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string redacted = Redact(text);  // whatever the input, the redaction must hold up
  Json::Value document;
  if (!Parse(text, &document)) return 0;

  Json::Value reread;
  if (!Parse(redacted, &reread)) Fail("the redacted text is no longer JSON", redacted);
  Compare(document, reread);

  std::vector<Secret> secrets;
  CollectSecrets(document, &secrets);
  std::vector<std::pair<size_t, size_t>> spans;
  for (const Secret& secret : secrets) spans.emplace_back(secret.start, secret.end);
  std::sort(spans.begin(), spans.end());
  std::vector<std::string_view> outside_secrets = Between(text, spans);
  std::vector<std::string_view> outside_marks = Between(redacted, Marks(redacted));
  for (const Secret& secret : secrets) {
    if (secret.value.size() < kShortestChecked) continue;
    if (AnyHolds(outside_marks, secret.value) && !AnyHolds(outside_secrets, secret.value)) {
      Fail("a secret value is left in the redacted text", secret.value);
    }
  }
  return 0;
}
