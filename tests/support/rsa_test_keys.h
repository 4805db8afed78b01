// Key material for tests, made at run time (never stored in the tree): RSA keys in their PEM
// forms, service-account key files, and the openssl command line as the independent judge of
// signatures.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell_run.h"
#include "support/temp_files.h"

namespace test_keys {

using test_support::Quote;

// Runs a shell command with its output discarded; its exit status, or -1.
inline int RunQuiet(const std::string& command) {
  return test_support::RunShellJoined(command).status;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline std::string PemOf(int (*write)(BIO*, const EVP_PKEY*), const EVP_PKEY* key) {
  BIO* memory = BIO_new(BIO_s_mem());
  std::string text;
  if (memory != nullptr && write(memory, key) == 1) {
    char* data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    text.assign(data, static_cast<size_t>(length));
  }
  BIO_free(memory);
  return text;
}

inline int WritePkcs8(BIO* out, const EVP_PKEY* key) {
  return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
}
inline int WriteTraditional(BIO* out, const EVP_PKEY* key) {
  return PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
}
inline int WritePublic(BIO* out, const EVP_PKEY* key) { return PEM_write_bio_PUBKEY(out, key); }

// One RSA key and its PEM texts.
struct RsaKey {
  Pkey key;
  std::string pkcs8_pem;        // "BEGIN PRIVATE KEY"
  std::string traditional_pem;  // "BEGIN RSA PRIVATE KEY"
  std::string public_pem;       // "BEGIN PUBLIC KEY"
};

inline std::unique_ptr<RsaKey> MakeRsaKey(unsigned bits) {
  auto made = std::make_unique<RsaKey>();
  made->key.reset(EVP_RSA_gen(bits));
  if (!made->key) return nullptr;
  made->pkcs8_pem = PemOf(WritePkcs8, made->key.get());
  made->traditional_pem = PemOf(WriteTraditional, made->key.get());
  made->public_pem = PemOf(WritePublic, made->key.get());
  return made;
}

// Key generation takes a while; tests share two 2048-bit keys for the whole run.
inline const RsaKey& SharedRsaKey(int which = 0) {
  static const std::unique_ptr<RsaKey> keys[2] = {MakeRsaKey(2048), MakeRsaKey(2048)};
  return *keys[which];
}

// Verifies an RS256 signature over `data` with the openssl command line and the public key
// in PEM form. True only when openssl says "Verified OK".
inline bool OpenSslVerifies(const std::string& public_pem, const std::string& data,
                            const std::string& signature) {
  test_support::TempDir folder;
  if (!folder.ok()) return false;
  if (!test_support::WriteFile(folder.File("public.pem"), public_pem) ||
      !test_support::WriteFile(folder.File("data"), data) ||
      !test_support::WriteFile(folder.File("signature"), signature)) {
    return false;
  }
  return RunQuiet("openssl dgst -sha256 -verify " + Quote(folder.File("public.pem")) +
                  " -signature " + Quote(folder.File("signature")) + " " +
                  Quote(folder.File("data"))) == 0;
}

}  // namespace test_keys

namespace test_keys {

// Decodes base64url without padding; an empty string for text that is not base64url.
inline std::string Base64UrlDecode(const std::string& text) {
  std::string base64 = text;
  for (char& c : base64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (base64.size() % 4 != 0) base64 += '=';
  std::string decoded(base64.size() / 4 * 3 + 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                               reinterpret_cast<const unsigned char*>(base64.data()),
                               static_cast<int>(base64.size()));
  if (length < 0) return std::string();
  size_t padding = base64.size() - text.size();
  decoded.resize(static_cast<size_t>(length) - padding);
  return decoded;
}

// The three segments of a compact JWS; empty when the text does not hold exactly two dots.
inline std::vector<std::string> SplitJwt(const std::string& jwt) {
  std::vector<std::string> segments;
  size_t start = 0;
  for (size_t dot = jwt.find('.'); dot != std::string::npos; dot = jwt.find('.', start)) {
    segments.push_back(jwt.substr(start, dot - start));
    start = dot + 1;
  }
  segments.push_back(jwt.substr(start));
  if (segments.size() != 3) segments.clear();
  return segments;
}

// The JSON writer's text of a claim set: members in byte order of their names, three-space
// indentation, " : ", a comma after every member but the last, empty strings left out.
inline std::string ClaimSetText(const std::string& aud, long long exp, long long iat,
                                const std::string& iss, const std::string& scope,
                                const std::string& sub) {
  std::vector<std::string> members;
  if (!aud.empty()) members.push_back("\"aud\" : \"" + aud + "\"");
  members.push_back("\"exp\" : " + std::to_string(exp));
  members.push_back("\"iat\" : " + std::to_string(iat));
  if (!iss.empty()) members.push_back("\"iss\" : \"" + iss + "\"");
  if (!scope.empty()) members.push_back("\"scope\" : \"" + scope + "\"");
  if (!sub.empty()) members.push_back("\"sub\" : \"" + sub + "\"");
  std::string text = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    text += "   " + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
  }
  return text + "}\n";
}

// A service-account JSON key file holding `pem` as its private key, for the account
// `client_email` (left out when empty). The other members are fixed.
inline std::string ServiceAccountKeyJson(const std::string& pem, const std::string& client_email) {
  std::string escaped;
  for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::string json =
      "{\n  \"type\": \"service_account\",\n  \"project_id\": \"project\",\n"
      "  \"private_key_id\": \"0123456789abcdef\",\n  \"private_key\": \"" +
      escaped + "\",\n";
  if (!client_email.empty()) json += "  \"client_email\": \"" + client_email + "\",\n";
  return json + "  \"client_id\": \"112233445566778899\"\n}\n";
}

// The header segment every assertion starts with.
constexpr char kHeaderSegment[] = "ewogICAiYWxnIiA6ICJSUzI1NiIsCiAgICJ0eXAiIDogIkpXVCIKfQo";

}  // namespace test_keys
