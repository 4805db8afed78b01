// Response reading that needs no server: header lookups, body buffer growth and gzip.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/holders.h"
#include "core/stream_helpers.h"
#include "http/http_client.h"

namespace {

constexpr HRESULT kInvalidServerResponse = HRESULT_FROM_WIN32(12152);

// Each case fixes both the result and the written length. S_OK comes with the parsed number, and
// S_FALSE with 0 when no usable header exists. The cases pin these rules: blanks after the colon
// are skipped, digits stop at the first non-digit (12abc gives 12), and the value must fit in 32
// bits (4294967295 passes, 4294967296 gives S_FALSE). When two headers appear the first wins, and
// only lines after the status line count.
TEST(HttpResponseHeaders, ContentLength) {
  struct Case {
    const WCHAR* headers;
    HRESULT result;
    uint32_t length;
  } cases[] = {
      {WIDE("HTTP/1.1 200 OK\r\nContent-Length: 187\r\n\r\n"), S_OK, 187},
      {WIDE("HTTP/1.1 200 OK\r\nContent-Length: 187"), S_OK, 187},  // no line end after it
      {WIDE("HTTP/1.1 200 OK\r\nContent-Length:   42\r\n\r\n"), S_OK, 42},
      {WIDE("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n"), S_OK, 12},
      {WIDE("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), S_OK, 0},
      {WIDE("HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n"), S_OK, 4294967295u},
      {WIDE("HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n"), S_FALSE, 0},
      {WIDE("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n"), S_FALSE, 0},
      {WIDE("HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n"), S_FALSE, 0},
      {WIDE("HTTP/1.1 200 OK\r\ncontent-length: 187\r\n\r\n"), S_OK, 187},  // names have no case
      {WIDE("HTTP/1.1 200 OK\r\nCONTENT-LENGTH:187\r\n\r\n"), S_OK, 187},   // the blank is optional
      {WIDE("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\n"), S_OK, 5},
      {WIDE("Content-Length: 187\r\n\r\n"), S_FALSE, 0},  // the status line is no header
      {WIDE("HTTP/1.1 200 OK\r\nX-Content-Length: 187\r\n\r\n"), S_FALSE, 0},
      {WIDE("HTTP/1.1 200 OK\r\nX-Note: a\r\nContent-Length: 187\r\n\r\n"), S_OK, 187},
      {WIDE("HTTP/1.1 200 OK\r\n\r\n"), S_FALSE, 0},
  };
  for (const Case& c : cases) {
    // The wide text is narrowed unit by unit, which reads correctly because every case is ASCII.
    SCOPED_TRACE(std::string(c.headers, c.headers + std::char_traits<WCHAR>::length(c.headers)));
    // Starting at 99 means a case that expects 0 proves the function wrote the output even when it
    // returned S_FALSE.
    uint32_t length = 99;
    EXPECT_EQ(WinHttp::TryGetContentLength(c.headers, &length), c.result);
    EXPECT_EQ(length, c.length);
  }
  // A null header text is refused but still zeroes the output, and a null output pointer is
  // refused even for an empty text.
  uint32_t length = 99;
  EXPECT_EQ(WinHttp::TryGetContentLength(nullptr, &length), E_INVALIDARG);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(WinHttp::TryGetContentLength(WIDE(""), static_cast<uint32_t*>(nullptr)), E_INVALIDARG);
}

// The cases show that header names match in any case, while the Server value must begin with
// "Brant/" in exactly that case, so "brant/2.1" and a bare "Brant" do not match. Content-Encoding
// matches gzip in any case with trailing blanks allowed, and only a header that starts its own
// line counts.
TEST(HttpResponseHeaders, FrontEndServerAndGzipAreMatchedByHeaderName) {
  struct Case {
    const WCHAR* headers;
    bool brant;
    bool gzip;
  } cases[] = {
      {WIDE("HTTP/1.1 502 Bad Gateway\r\nServer: Brant/2.1\r\n\r\n"), true, false},
      {WIDE("HTTP/1.1 502 Bad Gateway\r\nserver:Brant/2.1\r\n\r\n"), true, false},
      {WIDE("HTTP/1.1 502 Bad Gateway\r\nserver: brant/2.1\r\n\r\n"), false, false},
      {WIDE("HTTP/1.1 502 Bad Gateway\r\nServer: Brant\r\n\r\n"), false, false},
      {WIDE("HTTP/1.1 502 Bad Gateway\r\nVia: 1.1 x\r\nX-Server: Brant/2.1\r\n\r\n"), false, false},
      {WIDE("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n"), false, true},
      {WIDE("HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\n\r\n"), false, true},
      {WIDE("HTTP/1.1 200 OK\r\nContent-Encoding: GZIP \r\n\r\n"), false, true},
      {WIDE("HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\n"), false, false},
      // A value that holds another header's text is no such header.
      {WIDE("HTTP/1.1 200 OK\r\nX-Note: Content-Encoding: gzip\r\n\r\n"), false, false},
      {WIDE("HTTP/1.1 502 Bad Gateway\r\nX-Note: Server: Brant/1\r\n\r\n"), false, false},
  };
  for (const Case& c : cases) {
    // Each flag starts as the opposite of its expected value, so a pass proves the function wrote
    // it.
    bool brant = !c.brant;
    bool gzip = !c.gzip;
    EXPECT_EQ(WinHttp::IsBrantHeader(c.headers, &brant), S_OK);
    EXPECT_EQ(WinHttp::IsContentGZip(c.headers, &gzip), S_OK);
    EXPECT_EQ(brant, c.brant);
    EXPECT_EQ(gzip, c.gzip);
  }
  // A null header text is refused and clears the flag, and a null output pointer is refused as
  // well.
  bool flag = true;
  EXPECT_EQ(WinHttp::IsBrantHeader(nullptr, &flag), E_INVALIDARG);
  EXPECT_FALSE(flag);
  EXPECT_EQ(WinHttp::IsContentGZip(WIDE(""), nullptr), E_INVALIDARG);
}

TEST(HttpResponseBody, BufferGrowth) {
  // Doubling below 25 MiB, then steps of 25 MiB.
  EXPECT_EQ(GrowBodyBufferSize(32768), 65536u);
  EXPECT_EQ(GrowBodyBufferSize(65536), 131072u);
  // Exactly 25 MiB (0x1900000) still doubles, to 50 MiB, so the steps of 25 MiB begin only above
  // it: 50 MiB grows to 75 MiB (0x4B00000).
  EXPECT_EQ(GrowBodyBufferSize(0x1900000), 0x3200000u);
  EXPECT_EQ(GrowBodyBufferSize(0x3200000), 0x4B00000u);
  // 16 MiB plus one byte is below the bound, so it doubles to 0x2000002.
  EXPECT_EQ(GrowBodyBufferSize(0x1000001), 0x2000002u);
}

// ---- Gzip -------------------------------------------------------------------------------------

std::string Compress(const std::string& data, int window_bits) {
  z_stream zlib = {};
  // Per zlib, the window bits choose the wrapper: 31 (15 + 16) gives gzip, 15 gives zlib and -15
  // gives raw deflate, and the cases below use all three.
  EXPECT_EQ(
      deflateInit2(&zlib, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound plus some slack lets a single Z_FINISH call finish the stream, after which the
  // string is cut to total_out.
  std::string out(deflateBound(&zlib, data.size()) + 32, '\0');
  zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zlib.avail_in = static_cast<uInt>(data.size());
  zlib.next_out = reinterpret_cast<Bytef*>(out.data());
  zlib.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zlib, Z_FINISH), Z_STREAM_END);
  out.resize(zlib.total_out);
  deflateEnd(&zlib);
  return out;
}

std::string Contents(IStream* stream) {
  ScopedArray<BYTE> bytes;
  uint32_t size = 0;
  EXPECT_EQ(ReadStreamToBuffer(stream, false, bytes.Receive(), &size), S_OK);
  return std::string(reinterpret_cast<const char*>(bytes.Get()), size);
}

// Feeds `body` in pieces of `piece` bytes; returns the last failure or S_OK, whether the
// member ended, and what was written.
struct InflateOutcome {
  HRESULT result;
  bool finished;
  std::string written;
};
InflateOutcome Inflate(const std::string& body, size_t piece) {
  ComPtr<IStream> stream;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
  GzipInflater inflater;
  EXPECT_EQ(inflater.Init(), S_OK);
  InflateOutcome outcome{S_OK, false, {}};
  // The loop stops at the first failing Feed, so a failure is never overwritten by a later
  // success.
  for (size_t at = 0; at < body.size() && SUCCEEDED(outcome.result); at += piece) {
    size_t count = std::min(piece, body.size() - at);
    outcome.result = inflater.Feed(reinterpret_cast<const BYTE*>(body.data() + at),
                                   static_cast<uint32_t>(count), stream.Get());
  }
  outcome.finished = inflater.finished();
  outcome.written = Contents(stream.Get());
  return outcome;
}

TEST(HttpResponseBody, GzipBodies) {
  std::string text;
  // The numbers 0 to 999 vary from line to line, so the text compresses without being one repeated
  // line.
  for (int i = 0; i < 20000; ++i) text += "{\"line\": " + std::to_string(i * 7919 % 1000) + "}\n";
  std::string zeros(3 * 1024 * 1024, '\0');  // inflates to far more than one output buffer
  std::string gzip = Compress(text, 31);
  std::string gzip_zeros = Compress(zeros, 31);

  struct Case {
    const char* what;
    std::string body;
    std::string expected;  // when it ends well
    bool finished;         // the member's end was seen
    HRESULT result;
  } cases[] = {
      {"good", gzip, text, true, S_OK},
      {"trailing bytes are ignored", gzip + "trailing garbage after the member", text, true, S_OK},
      {"a second member is ignored", gzip + gzip, text, true, S_OK},
      {"highly compressed", gzip_zeros, zeros, true, S_OK},
      {"truncated", gzip.substr(0, gzip.size() / 2), "", false, S_OK},
      {"truncated in the trailer", gzip.substr(0, gzip.size() - 3), "", false, S_OK},
      {"zlib wrapper", Compress(text, 15), "", false, kInvalidServerResponse},
      {"raw deflate", Compress(text, -15), "", false, kInvalidServerResponse},
      {"not compressed at all", text, "", false, kInvalidServerResponse},
  };
  for (const Case& c : cases) {
    // The first size feeds the whole body in one call, and the 7-byte pieces split the gzip header
    // and trailer across calls.
    for (size_t piece : {size_t{1} << 30, size_t{16384}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      // Only the 7-byte feed is skipped for bodies over 200000 bytes, and the larger pieces still
      // run for them.
      if (piece == 7 && c.body.size() > 200000) continue;
      InflateOutcome outcome = Inflate(c.body, piece);
      EXPECT_EQ(outcome.result, c.result);
      EXPECT_EQ(outcome.finished, c.finished);
      // A truncated body may already have written part of the text, so the output is compared only
      // when the member ended.
      if (c.finished) {
        EXPECT_TRUE(outcome.written == c.expected);
      }
    }
  }
}

TEST(HttpResponseBody, InflaterArguments) {
  GzipInflater inflater;
  ComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
  BYTE byte = 0;
  // Feed before Init is refused with ERROR_INVALID_STATE, and after Init a null stream or null
  // data is refused with E_INVALIDARG.
  EXPECT_EQ(inflater.Feed(&byte, 1, stream.Get()), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  ASSERT_EQ(inflater.Init(), S_OK);
  EXPECT_EQ(inflater.Feed(&byte, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(inflater.Feed(nullptr, 1, stream.Get()), E_INVALIDARG);
}

}  // namespace
