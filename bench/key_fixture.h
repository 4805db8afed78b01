// What a benchmark of the component's operations sets up: a private folder that the registry
// hives and the data and config folders point into, so that the run neither reads nor writes
// the user's settings, and a service-account key made for the run, as a PEM file and as a JSON
// key file; and the object, made through the module's class factory as COM makes it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/holders.h"
#include "support/temp_files.h"
#include "tovrel/tovrel_interface.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);

namespace bench {

constexpr char kServiceAccount[] = "svc-1@project.iam.example.com";

struct KeyFolder {
  std::string folder;
  std::string pem;        // the private key
  std::string pem_path;   // folder/key.pem
  std::string json_path;  // folder/key.json, the key file of kServiceAccount
};

// Makes the folder and the key and points the settings there; false when a step fails.
inline bool MakeKeyFolder(KeyFolder* out) {
  // Removed by DropKeyFolder.
  out->folder = test_support::TempDir("tovrel-bench-").release();
  if (out->folder.empty()) return false;
  const std::string& pattern = out->folder;
  setenv("TOVREL_MACHINE_HIVE", (pattern + "/machine.reg").c_str(), 1);
  setenv("TOVREL_USER_HIVE", (pattern + "/user.reg").c_str(), 1);
  setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);

  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return false;
  BIO* memory = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey(memory, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long length = BIO_get_mem_data(memory, &data);
    out->pem.assign(data, static_cast<size_t>(length));
  }
  BIO_free(memory);
  EVP_PKEY_free(key);
  if (out->pem.empty()) return false;

  std::string escaped;  // the PEM as a JSON string: only its line feeds need escaping
  for (char c : out->pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  out->pem_path = pattern + "/key.pem";
  out->json_path = pattern + "/key.json";
  std::ofstream pem_file(out->pem_path, std::ios::binary | std::ios::trunc);
  pem_file << out->pem;
  std::ofstream json_file(out->json_path, std::ios::binary | std::ios::trunc);
  json_file << "{\n  \"type\": \"service_account\",\n  \"project_id\": \"project\",\n"
               "  \"private_key_id\": \"0123456789abcdef0123456789abcdef01234567\",\n"
               "  \"private_key\": \""
            << escaped << "\",\n  \"client_email\": \"" << kServiceAccount
            << "\",\n  \"client_id\": \"112233445566778899001\"\n}\n";
  // Private to their owner, as key files are kept (the command warns about others).
  std::error_code error;
  for (const std::string& path : {out->pem_path, out->json_path}) {
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
  }
  return static_cast<bool>(pem_file) && static_cast<bool>(json_file) && !error;
}

inline void DropKeyFolder(const KeyFolder& folder) {
  std::error_code ignored;
  if (!folder.folder.empty()) std::filesystem::remove_all(folder.folder, ignored);
}

inline HRESULT CreateAccount(IServiceAccount** account) {
  ComPtr<IClassFactory> factory;
  HRESULT hr = DllGetClassObject(CLSID_ServiceAccount, IID_IClassFactory,
                                 reinterpret_cast<void**>(factory.Receive()));
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(nullptr, IID_IServiceAccount, reinterpret_cast<void**>(account));
}

}  // namespace bench
