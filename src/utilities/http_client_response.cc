// The parts of the HTTP client's response reading that work on text and bytes alone: header
// lookups and gzip inflation. The WinHTTP side of reading lives with the rest of the client.
#include <string_view>

#include "usage_stats/usage_stats.h"
#include "utilities/core/function_tracer.h"
#include "utilities/http_client.h"

TRACE_SOURCE_FILE("utilities\\http_client.cc")

namespace {

constexpr HRESULT kHrInvalidServerResponse =
    HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);

// Exact, case-sensitive substring search: the headers are matched as WinHTTP delivers them.
bool ContainsText(const WCHAR* headers, std::u16string_view needle) {
  return std::u16string_view(headers).find(needle) != std::u16string_view::npos;
}

}  // namespace

// ---- Header lookups ---------------------------------------------------------------------------

HRESULT WinHttp::TryGetContentLength(const WCHAR* headers, uint32_t* length) {
  FUNCTION_TRACER("WinHttp::TryGetContentLength", Network);
  static constexpr std::u16string_view kName = u"\r\nContent-Length: ";
  std::u16string_view text;
  size_t start = 0;
  size_t end = 0;
  size_t position = 0;
  uint64_t value = 0;

  if (length != nullptr) *length = 0;
  CHECK_ARG(headers != nullptr);
  CHECK_ARG(length != nullptr);

  text = headers;
  start = text.find(kName);
  if (start == std::u16string_view::npos) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  start += kName.size();
  end = text.find(u"\r\n", start);
  if (end == std::u16string_view::npos) end = text.size();

  // As "%u" reads it: white space skipped, then decimal digits; anything after them is left.
  position = start;
  while (position < end && (text[position] == u' ' || text[position] == u'\t')) ++position;
  if (position == end || text[position] < u'0' || text[position] > u'9') {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  for (; position < end && text[position] >= u'0' && text[position] <= u'9'; ++position) {
    value = value * 10 + static_cast<uint64_t>(text[position] - u'0');
    if (value > 0xFFFFFFFFu) break;  // not a 32-bit length: unusable
  }
  if (value > 0xFFFFFFFFu) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  *length = static_cast<uint32_t>(value);
exit:
  return function_tracer.result;
}

HRESULT WinHttp::IsBrantHeader(const WCHAR* headers, bool* is_brant) {
  FUNCTION_TRACER("WinHttp::IsBrantHeader", Network);

  if (is_brant != nullptr) *is_brant = false;
  CHECK_ARG(headers != nullptr);
  CHECK_ARG(is_brant != nullptr);
  *is_brant = ContainsText(headers, u"Server: Brant/");
exit:
  return function_tracer.result;
}

HRESULT WinHttp::IsContentGZip(const WCHAR* headers, bool* is_gzip) {
  FUNCTION_TRACER("WinHttp::IsContentGZip", Network);

  if (is_gzip != nullptr) *is_gzip = false;
  CHECK_ARG(headers != nullptr);
  CHECK_ARG(is_gzip != nullptr);
  *is_gzip = ContainsText(headers, u"Content-Encoding: gzip");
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
HRESULT GzipInflater::Init() {
  if (initialized_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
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
