/*
 * Builds, grows, converts and joins strings in COM task-memory blocks, with wide and 8-bit forms
 * sharing template bodies. ReserveStringBuffer sizes a block from what the task allocator reports
 * and grows it with GrownCapacity. ConcatStrings and the two conversions get their blocks through
 * it, so the strings they and Base64ToBase64url hand out are task memory that the caller frees
 * with CoTaskMemFree. Every input text must end within kMaxStringLength characters.
 */
#include "core/string_utils.h"

#include <cstring>

#include "core/byte_buffer.h"
#include "core/function_tracer.h"
#include "core/holders.h"

TRACE_SOURCE_FILE("core\\string_utils.cc")

namespace {

// The most sources one ConcatStrings call joins; it also sizes the on-stack array of their
// lengths.
constexpr size_t kMaxConcatSources = 16;

// Character-width helpers, so that the wide and 8-bit forms share one body.
size_t MeasureBounded(const WCHAR* text, size_t bound) {
  size_t length = 0;
  while (length < bound && text[length] != 0) ++length;
  return length;
}
size_t MeasureBounded(const char* text, size_t bound) {
  const void* end = memchr(text, 0, bound);
  return end == nullptr ? bound : static_cast<size_t>(static_cast<const char*>(end) - text);
}

// The length of a terminated text within the length limit; E_INVALIDARG without a
// terminator in the first kMaxStringLength characters.
template <typename Char>
HRESULT MeasureText(const Char* text, size_t* length) {
  // A text exactly kMaxStringLength long counts as unterminated too, so every accepted length is
  // below the limit.
  size_t measured = MeasureBounded(text, kMaxStringLength);
  if (measured == kMaxStringLength) return E_INVALIDARG;
  *length = measured;
  return S_OK;
}

// The block size the task allocator reports, in characters.
template <typename Char>
HRESULT BlockCapacity(Char* block, uint64_t* capacity) {
  *capacity = 0;
  if (block == nullptr) return S_OK;
  IMalloc* malloc = nullptr;
  HRESULT hr = CoGetMalloc(1, &malloc);
  if (FAILED(hr)) return hr;
  // GetSize reports bytes, and dividing by the character size rounds down, so a wide block of odd
  // byte size loses its half character.
  SIZE_T bytes = malloc->GetSize(block);
  malloc->Release();
  *capacity = bytes / sizeof(Char);
  return S_OK;
}

// Above 255 characters blocks grow in steps of 256; below, to the next power of two, so that
// a string built by repeated appends is copied only a logarithmic number of times.
size_t GrownCapacity(size_t required) {
  // For example 300 gives 512 and 256 gives 512, while 100 gives 128 and 16 gives 32. Either way
  // the result is strictly greater than `required`.
  if (required >= 256) return (required / 256 + 1) * 256;
  size_t capacity = 16;
  while (capacity <= required) capacity *= 2;
  return capacity;
}

template <typename Char>
HRESULT ReserveStringBuffer(Char** buffer, size_t required, bool keep, uint32_t* capacity) {
  if (buffer == nullptr || required >= kMaxStringLength) return E_INVALIDARG;
  uint64_t current = 0;
  HRESULT hr = BlockCapacity(*buffer, &current);
  if (FAILED(hr)) return hr;
  if (current > 0xFFFFFFFFull) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // A block that is already large enough is returned untouched, its text included, even when
  // `keep` is false.
  if (current >= required) {
    if (capacity != nullptr) *capacity = static_cast<uint32_t>(current);
    return S_OK;
  }

  size_t grown = GrownCapacity(required);
  auto* block = static_cast<Char*>(CoTaskMemAlloc(grown * sizeof(Char)));
  if (block == nullptr) return E_OUTOFMEMORY;
  size_t kept = 0;
  if (keep && *buffer != nullptr) {
    // The old block is smaller than the new one, so its text always fits, terminator too.
    kept = MeasureBounded(*buffer, static_cast<size_t>(current));
    memcpy(block, *buffer, kept * sizeof(Char));
  }
  // Without `keep`, `kept` stays 0, so the new block holds an empty text.
  block[kept] = 0;
  CoTaskMemFree(*buffer);
  *buffer = block;
  if (capacity != nullptr) *capacity = static_cast<uint32_t>(grown);
  return S_OK;
}

template <typename Char>
HRESULT ConcatStrings(Char** buffer, bool append, size_t count, const Char* const* sources) {
  if (buffer == nullptr || sources == nullptr || count > kMaxConcatSources) return E_INVALIDARG;
  size_t lengths[kMaxConcatSources] = {};
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (sources[i] == nullptr) return E_INVALIDARG;
    HRESULT hr = MeasureText(sources[i], &lengths[i]);
    if (FAILED(hr)) return hr;
    total += lengths[i];
  }

  // With nothing to add, an existing text being appended to stays as it is. Otherwise the result
  // is an empty text in a block of at least two characters, reused when the current block already
  // has room.
  if (total == 0) {
    if (append && *buffer != nullptr) return S_OK;
    HRESULT hr = ReserveStringBuffer(buffer, 2, false, nullptr);
    if (FAILED(hr)) return hr;
    (*buffer)[0] = 0;
    return S_OK;
  }

  size_t offset = 0;
  if (append && *buffer != nullptr) {
    HRESULT hr = MeasureText(*buffer, &offset);
    if (FAILED(hr)) return hr;
  }
  // This is the existing text, the sources and one terminator: appending "cd" and "e" to "ab"
  // needs 2 + 3 + 1 = 6 characters, which grows a smaller block to 16.
  size_t required = total + 1 + offset;
  if (required >= kMaxStringLength) return E_INVALIDARG;
  uint32_t capacity = 0;
  HRESULT hr = ReserveStringBuffer(buffer, required, append, &capacity);
  if (FAILED(hr)) return hr;

  Char* text = *buffer;
  for (size_t i = 0; i < count; ++i) {
    // This is the room left for text before the terminator slot. A source that does not fit is
    // cut, the text is terminated and STRSAFE_E_INSUFFICIENT_BUFFER is returned with what was
    // copied so far.
    size_t room = capacity - offset - 1;
    size_t copied = lengths[i] < room ? lengths[i] : room;
    memcpy(text + offset, sources[i], copied * sizeof(Char));
    offset += copied;
    if (copied < lengths[i]) {
      text[offset] = 0;
      return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
  }
  text[offset] = 0;
  return S_OK;
}

}  // namespace

HRESULT ReserveStringBufferW(WCHAR** buffer, size_t required, bool keep, uint32_t* capacity) {
  return ReserveStringBuffer(buffer, required, keep, capacity);
}

HRESULT ReserveStringBufferA(char** buffer, size_t required, bool keep, uint32_t* capacity) {
  return ReserveStringBuffer(buffer, required, keep, capacity);
}

HRESULT StringWToStringA(UINT code_page, const WCHAR* text, char** out) {
  if (out != nullptr) *out = nullptr;
  if ((code_page != CP_ACP && code_page != CP_UTF8) || text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  // With a length of -1 the reported size counts the terminator, so it is also the number of
  // characters to reserve.
  int size = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return HresultFromLastError();
  // The holder frees the block on every failure below; Detach hands it to the caller only on
  // success.
  ScopedCoMem<char> converted;
  HRESULT hr = ReserveStringBufferA(converted.Receive(), static_cast<size_t>(size), false, nullptr);
  if (FAILED(hr)) return hr;
  if (WideCharToMultiByte(code_page, 0, text, -1, converted.Get(), size, nullptr, nullptr) <= 0) {
    return HresultFromLastError();
  }
  converted[static_cast<size_t>(size) - 1] = 0;
  *out = converted.Detach();
  return S_OK;
}

HRESULT StringAToStringW(const char* text, WCHAR** out) {
  if (out != nullptr) *out = nullptr;
  if (text == nullptr || out == nullptr) return E_INVALIDARG;
  // The input is always read as UTF-8; this direction has no code-page choice.
  int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 0) return HresultFromLastError();
  ScopedCoMem<WCHAR> converted;
  HRESULT hr = ReserveStringBufferW(converted.Receive(), static_cast<size_t>(size), false, nullptr);
  if (FAILED(hr)) return hr;
  if (MultiByteToWideChar(CP_UTF8, 0, text, -1, converted.Get(), size) <= 0) {
    return HresultFromLastError();
  }
  converted[static_cast<size_t>(size) - 1] = 0;
  *out = converted.Detach();
  return S_OK;
}

HRESULT ConcatStringsW(WCHAR** buffer, bool append, size_t count, const WCHAR* const* sources) {
  return ConcatStrings(buffer, append, count, sources);
}

HRESULT ConcatStringsA(char** buffer, bool append, size_t count, const char* const* sources) {
  return ConcatStrings(buffer, append, count, sources);
}

HRESULT StringAToBase64(const char* text, char** out) {
  FUNCTION_TRACER("StringAToBase64", Migration);
  size_t length = 0;

  if (out != nullptr) *out = nullptr;
  CHECK_ARG(text != nullptr);
  CHECK_ARG(out != nullptr);
  CHECK_HR(MeasureText(text, &length));
  CHECK_HR(
      BuffersToBase64(reinterpret_cast<const BYTE*>(text), static_cast<uint32_t>(length), out));
exit:
  return function_tracer.result;
}

HRESULT Base64ToBase64url(const char* base64, char** out) {
  FUNCTION_TRACER("Base64ToBase64url", Migration);
  size_t length = 0;
  char* converted = nullptr;

  if (out != nullptr) *out = nullptr;
  CHECK_ARG(base64 != nullptr);
  CHECK_ARG(out != nullptr);
  CHECK_HR(MeasureText(base64, &length));
  // The output is never longer than the input, so length + 1 bytes hold it and its terminator.
  converted = static_cast<char*>(CoTaskMemAlloc(length + 1));
  CHECK_ALLOC(converted);
  *out = converted;
  // Copying stops at the first '=', dropping the padding, and maps '+' to '-' and '/' to '_':
  // "ab+/==" becomes "ab-_".
  for (const char* in = base64; *in != 0 && *in != '='; ++in) {
    char c = *in;
    *converted++ = c == '+' ? '-' : (c == '/' ? '_' : c);
  }
  *converted = 0;
exit:
  return function_tracer.result;
}
