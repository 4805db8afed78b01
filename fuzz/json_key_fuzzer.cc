// Feeds arbitrary bytes to the JSON key file reader, the way a key file on disk reaches it,
// and on through the PEM key reader when the record is complete.
//
// The committed seed holds no real key; scripts/fuzz writes seeds with freshly generated RSA
// keys into the run's own corpus, so the PEM reader sees real keys to mutate. The tallies
// printed at exit show how far the inputs went: complete records handed to the PEM reader,
// and RSA keys it read.
#include <cstdio>

#include "auth/encryption_utils.h"
#include "auth/service_account_key.h"
#include "core/holders.h"
#include "core/openssl_ptr.h"
#include "core/stream_helpers.h"
#include "json/json_parser.h"

namespace {

struct Tallies {
  unsigned long records = 0;
  unsigned long keys = 0;
  ~Tallies() {
    std::fprintf(stderr,
                 "json_key tallies: %lu records reached the PEM reader, %lu RSA keys read\n",
                 records, keys);
  }
};
Tallies g_tallies;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ComPtr<IStream> stream;
  if (FAILED(CreateStreamOnBuffer(data, size, stream.Receive()))) return 0;
  ScopedRecord<ServiceAccountJsonKey> key;
  if (SUCCEEDED(JsonParser::ParseObjectFromJson(stream.Get(), key.Receive()))) {
    ++g_tallies.records;
    UniquePtr<EVP_PKEY> rsa_key;
    if (SUCCEEDED(PemToRsaKey(key.Get(), Receive(rsa_key)))) ++g_tallies.keys;
  }
  return 0;
}
