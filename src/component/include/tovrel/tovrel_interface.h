// The public surface of the component: the ServiceAccount class and its dual interface
// IServiceAccount, as the type library describes them. Clients include this header.
#pragma once

#include "platform/platform.h"

// Identifiers of the type library "Larkspan" (version 1.0), the interface, the class and
// the application. Fixed for all builds.
inline constexpr GUID LIBID_Larkspan = {
    0xad75bfa8, 0x3534, 0x4877, {0xb9, 0xf2, 0xe3, 0xb5, 0xba, 0x5b, 0x0d, 0x8f}};
inline constexpr IID IID_IServiceAccount = {
    0x80075c94, 0x997b, 0x403b, {0x81, 0x84, 0xb9, 0x52, 0xb5, 0x20, 0x72, 0x97}};
inline constexpr CLSID CLSID_ServiceAccount = {
    0xf52b19bd, 0xf687, 0x4d5d, {0x85, 0x0f, 0x90, 0x68, 0xe3, 0xbb, 0x48, 0x09}};
inline constexpr GUID APPID_Tovrel = {
    0xb4bda783, 0x4f83, 0x431c, {0xb0, 0x18, 0xf3, 0xd3, 0x03, 0x67, 0xea, 0x50}};

inline constexpr const WCHAR* kServiceAccountProgId = WIDE("Larkspan.ServiceAccount.1");

// DISPIDs of the four operations.
enum ServiceAccountDispid : DISPID {
  DISPID_GetVersion = 1,
  DISPID_GetAccessToken = 2,
  DISPID_GetAccessTokenWithJson = 3,
  DISPID_GetJwt = 4,
};

// Every "in" argument is a BSTR read up to its first zero character; null is refused with
// E_INVALIDARG. The result goes to the last argument as a new BSTR that the caller frees
// with SysFreeString.
struct IServiceAccount : IDispatch {
  // The version report: a small JSON document. E_INVALIDARG for a null out-parameter.
  virtual HRESULT GetVersion(BSTR* out_version) = 0;
  // The token endpoint's answer for the account named by e-mail, with its key taken from a
  // password-protected PKCS#12 file. The out-parameter is written only on success.
  virtual HRESULT GetAccessToken(BSTR user_email, BSTR scopes, BSTR service_account_email,
                                 BSTR key_file_path, BSTR key_file_password,
                                 BSTR* out_access_token) = 0;
  // The token endpoint's answer for the account of a JSON key file.
  virtual HRESULT GetAccessTokenWithJson(BSTR user_email, BSTR scopes, BSTR json_file_path,
                                         BSTR* out_access_token) = 0;
  // A signed JWT-bearer assertion for the account of a JSON key file, with `target_url` as
  // its audience. S_OK even on failure, with the error text in the out-parameter; only a
  // null out-parameter gives E_INVALIDARG.
  virtual HRESULT GetJwt(BSTR user_email, BSTR scopes, BSTR json_file_path, BSTR target_url,
                         BSTR* out_jwt_or_error) = 0;

 protected:
  ~IServiceAccount() = default;
};

// The module's exports.
extern "C" {
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();
using DllUnregisterServerFunction = HRESULT (*)();
using DllInstallFunction = HRESULT (*)(BOOL install, const WCHAR* command_line);
}
