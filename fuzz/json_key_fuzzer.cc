// Feeds arbitrary bytes to the JSON key file reader, the way a key file on disk reaches it,
// and on through the PEM key reader when the record is complete.
#include "migration/encryption_utils.h"
#include "migration/service_account_data.h"
#include "utilities/core/holders.h"
#include "utilities/core/openssl_ptr.h"
#include "utilities/json_parser.h"
#include "utilities/stream_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ComPtr<IStream> stream;
  if (FAILED(CreateStreamOnBuffer(data, size, stream.Receive()))) return 0;
  ScopedRecord<ServiceAccountJsonKey> key;
  if (SUCCEEDED(JsonParser::ParseObjectFromJson(stream.Get(), key.Receive()))) {
    UniquePtr<RSA> rsa_key;
    (void)PemToRsaKey(key.Get(), Receive(rsa_key));
  }
  return 0;
}
