// The parts of the HTTP client's response reading that work on text and bytes alone: header
// lookups and gzip inflation. The WinHTTP side of reading lives with the rest of the client.
#include <optional>
#include <string_view>

#include "usage_stats/usage_stats.h"
#include "utilities/core/function_tracer.h"
#include "utilities/core/string_utils.h"
#include "utilities/http_client.h"

TRACE_SOURCE_FILE("utilities\\http_client.cc")

namespace {

constexpr HRESULT kHrInvalidServerResponse =
    HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The value of the first header line named `name` (lower case), with the blanks around it
// removed. Names are matched whole, at the start of a line and without regard to case, as
// HTTP defines them; the first line is the status line and never a header. A value that
// merely contains another header's text ("X-Note: Content-Encoding: gzip") is not a match.
std::optional<std::u16string_view> FindHeaderValue(std::u16string_view headers,
                                                   std::u16string_view name) {
  size_t line = headers.find(u"\r\n");
  while (line != std::u16string_view::npos) {
    line += 2;
    size_t end = headers.find(u"\r\n", line);
    std::u16string_view text =
        headers.substr(line, end == std::u16string_view::npos ? headers.npos : end - line);
    size_t colon = text.find(u':');
    if (colon != std::u16string_view::npos && EqualsAsciiNoCase(text.substr(0, colon), name)) {
      std::u16string_view value = text.substr(colon + 1);
      while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
      while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
      return value;
    }
    line = end;
  }
  return std::nullopt;
}

}  // namespace

// ---- Header lookups ---------------------------------------------------------------------------

HRESULT WinHttp::TryGetContentLength(const WCHAR* headers, uint64_t* length) {
  FUNCTION_TRACER("WinHttp::TryGetContentLength", Network);
  std::optional<std::u16string_view> value;
  size_t position = 0;
  uint64_t number = 0;

  if (length != nullptr) *length = 0;
  CHECK_ARG(headers != nullptr);
  CHECK_ARG(length != nullptr);

  value = FindHeaderValue(headers, u"content-length");
  // Decimal digits, as "%u" reads them; anything after them is left.
  if (!value || value->empty() || (*value)[0] < u'0' || (*value)[0] > u'9') {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  for (; position < value->size() && (*value)[position] >= u'0' && (*value)[position] <= u'9';
       ++position) {
    uint64_t digit = static_cast<uint64_t>((*value)[position] - u'0');
    // Past 64 bits a length is only "more than anything": it stays at the largest number.
    number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
  }
  *length = number;
exit:
  return function_tracer.result;
}

HRESULT WinHttp::TryGetContentLength(const WCHAR* headers, uint32_t* length) {
  FUNCTION_TRACER("WinHttp::TryGetContentLength", Network);
  uint64_t number = 0;
  HRESULT hr = S_OK;

  if (length != nullptr) *length = 0;
  CHECK_ARG(length != nullptr);
  hr = TryGetContentLength(headers, &number);
  CHECK_HR(hr);
  // Not a 32-bit length: unusable here.
  if (hr == S_FALSE || number > 0xFFFFFFFFu) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  *length = static_cast<uint32_t>(number);
exit:
  return function_tracer.result;
}

HRESULT WinHttp::IsBrantHeader(const WCHAR* headers, bool* is_brant) {
  FUNCTION_TRACER("WinHttp::IsBrantHeader", Network);
  std::optional<std::u16string_view> value;

  if (is_brant != nullptr) *is_brant = false;
  CHECK_ARG(headers != nullptr);
  CHECK_ARG(is_brant != nullptr);
  value = FindHeaderValue(headers, u"server");
  *is_brant = value && value->starts_with(u"Brant/");
exit:
  return function_tracer.result;
}

HRESULT WinHttp::IsContentGZip(const WCHAR* headers, bool* is_gzip) {
  FUNCTION_TRACER("WinHttp::IsContentGZip", Network);
  std::optional<std::u16string_view> value;

  if (is_gzip != nullptr) *is_gzip = false;
  CHECK_ARG(headers != nullptr);
  CHECK_ARG(is_gzip != nullptr);
  // Content codings are case-insensitive tokens.
  value = FindHeaderValue(headers, u"content-encoding");
  *is_gzip = value && EqualsAsciiNoCase(*value, u"gzip");
exit:
  return function_tracer.result;
}

HRESULT WinHttp::RecordSizeStat(const char* name, uint64_t count) {
  FUNCTION_TRACER("WinHttp::RecordSizeStat", Network);

  // The client's size statistics have no names in this component, so nothing is recorded.
  if (name == nullptr || name[0] == 0) goto exit;
  CHECK_HR(RecordTimerStat(name, static_cast<int64_t>(count)));
exit:
  return function_tracer.result;
}

// ---- Gzip -------------------------------------------------------------------------------------

GzipInflater::~GzipInflater() {
  if (initialized_) (void)inflateEnd(&zlib_);
}

// The inflater is an inner step of WinHttp::UnZipDataToIStream, which reports its failures;
// it has no tracer of its own, so the trace shows the client's step as the one that failed.
HRESULT GzipInflater::Init(uint64_t max_output) {
  if (initialized_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  max_output_ = max_output;
  // 16 + 15: the gzip wrapper only, with the largest window.
  if (inflateInit2(&zlib_, 31) != Z_OK) return E_FAIL;
  initialized_ = true;
  return S_OK;
}

HRESULT GzipInflater::Feed(const BYTE* input, uint32_t length, IStream* stream) {
  if ((input == nullptr && length != 0) || stream == nullptr) return E_INVALIDARG;
  if (!initialized_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // Bytes after the end of the gzip member are read and ignored.
  if (finished_) return S_OK;

  BYTE output[kOutputBufferSize];
  zlib_.next_in = const_cast<BYTE*>(input);
  zlib_.avail_in = length;
  while (zlib_.avail_in > 0) {
    zlib_.next_out = output;
    zlib_.avail_out = kOutputBufferSize;
    int result = inflate(&zlib_, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) return kHrInvalidServerResponse;
    uint64_t produced = zlib_.total_out - written_;
    // A small body may inflate to any size: the bound holds for what it becomes.
    if (produced > max_output_ - written_) return kHrResponseTooLarge;
    if (produced > 0) {
      ULONG taken = 0;
      HRESULT hr = stream->Write(output, static_cast<ULONG>(produced), &taken);
      if (FAILED(hr)) return hr;
      if (taken != produced) return kHrInvalidServerResponse;
      written_ += produced;
    }
    if (result == Z_STREAM_END) {
      finished_ = true;
      break;
    }
  }
  return S_OK;
}
