// RSA keys from PEM text and PKCS#12 files, and RS256 signing (RSASSA-PKCS1-v1_5 with
// SHA-256), all through OpenSSL's EVP interface. The RSA keys handed out are EVP_PKEY objects
// of the plain RSA type: a key restricted to RSA-PSS is handed out without its restriction, so
// that every key these readers accept can sign RS256. No OpenSSL error text ever reaches the
// trace log or the caller: failures come back as HRESULTs only.
#pragma once

#include <openssl/evp.h>

#include "platform/platform.h"

class ServiceAccountJsonKey;

// Reads the RSA private key held as PEM text in the key record's `private_key`: the first
// PEM private-key block, traditional ("RSA PRIVATE KEY") or PKCS#8 ("PRIVATE KEY"), without
// a pass phrase. Opens no FunctionTracer: the calling operation's tracer records the failure.
// The UTF-8 copy of the text is wiped before it is freed.
// Returns S_OK with an RSA key that the caller frees with EVP_PKEY_free; E_INVALIDARG for a
// null argument; the conversion's HRESULT when the text is not valid UTF-16; E_OUTOFMEMORY when
// the text holds no readable RSA private key. An encrypted key fails with E_OUTOFMEMORY at
// once: nobody is ever asked for a pass phrase. On failure *rsa_key is null.
[[nodiscard]] HRESULT PemToRsaKey(const ServiceAccountJsonKey* key, EVP_PKEY** rsa_key);

// The same from zero-terminated UTF-8 PEM text, which the caller keeps and wipes. The last few
// keys read are kept for the process, found again by the SHA-256 digest of their text (the
// text itself is not kept), so the same text gives the same key object with a new reference:
// callers sign with it and never change it.
// Returns S_OK with an RSA key for EVP_PKEY_free, E_INVALIDARG for a null argument, E_OUTOFMEMORY
// when no RSA private key can be read (or the memory source cannot be made).
[[nodiscard]] HRESULT PemTextToRsaKey(const char* pem_text, EVP_PKEY** rsa_key);

// Key files read lately. A service that asks tokens for many users reads one key file for
// every token; its bytes are read each time, but bytes the same as those of one of the last four
// key files kept are not parsed again. `file` is the memory stream that LoadFileToIStream made
// of the key file; only the SHA-256 digest of its bytes is kept, never the bytes.
// FindKeyFileReadLately: true with a new record in `*key` that holds only `client_email` (freed
// as a parsed record is) and the key kept with it in `*rsa_key` (a reference of its own, for
// EVP_PKEY_free); false, with both nulled, when no kept file had these bytes or memory ran out.
[[nodiscard]] bool FindKeyFileReadLately(IStream* file, ServiceAccountJsonKey** key,
                                         EVP_PKEY** rsa_key);
// Keeps the account of `key`, parsed from `file`, and `rsa_key` (a reference of its own), read
// from it, as the key file read last.
void KeepKeyFileReadLately(IStream* file, const ServiceAccountJsonKey* key, EVP_PKEY* rsa_key);

// Opens a password-protected PKCS#12 file (path and password as UTF-8 bytes) and hands out
// its private key, which the caller frees with EVP_PKEY_free. Files made with older
// algorithms (RC2-40, 3DES) open too: OpenSSL's legacy provider is loaded beside the
// default one when it is installed.
// Returns S_OK (with a null key when the file holds none), E_INVALIDARG for a null argument,
// E_FAIL when the file cannot be opened (also a path that names a folder, FIFO, socket or
// device: the open never waits on one), is not PKCS#12 or the password is wrong.
[[nodiscard]] HRESULT P12FileToPrivateKey(const char* file_path, const char* password,
                                          EVP_PKEY** private_key);

// The RSA key of a PKCS#12 file, for EVP_PKEY_free. Returns S_OK with a null key when the file
// holds no private key or one that is not RSA (the caller rejects an empty key);
// otherwise the results of P12FileToPrivateKey.
[[nodiscard]] HRESULT P12FileToRsaKey(const char* file_path, const char* password,
                                      EVP_PKEY** rsa_key);

// Signs the bytes of a zero-terminated text (terminator excluded) with RS256, using an RSA
// private key as the readers above hand it out.
// Returns S_OK with a signature of EVP_PKEY_get_size(key) bytes (the modulus length),
// allocated with new[] and freed by the caller with delete[], and its length; E_INVALIDARG for
// a null argument or a text of 536,870,911 bytes or more; E_FAIL when a digest step or the
// signing fails (also for a key without its private half, or one that cannot sign with
// PKCS#1 v1.5 padding: not RSA, or restricted to RSA-PSS); E_OUTOFMEMORY when the buffer
// cannot be allocated. On failure *signature is null and *length 0.
[[nodiscard]] HRESULT SignStringA(const char* text, EVP_PKEY* key, BYTE** signature,
                                  UINT* signature_length);
