// VARIANT helpers: what a VARIANT owns is freed and copied by its type.
#include "platform/oleauto.h"

namespace {

// Accepts every VT_BYREF type; VariantClear and VariantCopy free and AddRef only exact VT_BSTR,
// VT_DISPATCH and VT_UNKNOWN, so a by-reference value stays with its owner.
bool IsKnownType(VARTYPE type) {
  if ((type & VT_BYREF) != 0) return true;
  switch (type) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

void VariantInit(VARIANT* variant) {
  if (variant == nullptr) return;
  variant->vt = VT_EMPTY;
  variant->wReserved1 = variant->wReserved2 = variant->wReserved3 = 0;
  variant->llVal = 0;
}

HRESULT VariantClear(VARIANT* variant) {
  if (variant == nullptr) return E_INVALIDARG;
  // An unknown type fails before anything is touched, so the variant keeps what it owns.
  if (!IsKnownType(variant->vt)) return DISP_E_BADVARTYPE;
  if (variant->vt == VT_BSTR) {
    SysFreeString(variant->bstrVal);
  } else if ((variant->vt == VT_DISPATCH || variant->vt == VT_UNKNOWN) &&
             variant->punkVal != nullptr) {
    variant->punkVal->Release();
  }
  // Back to VT_EMPTY, so a second clear frees nothing twice.
  VariantInit(variant);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) {
  if (target == nullptr || source == nullptr) return E_INVALIDARG;
  if (!IsKnownType(source->vt)) return DISP_E_BADVARTYPE;
  // Copying onto itself must stop here: the clear below would free the source's string or
  // reference.
  if (target == source) return S_OK;
  HRESULT hr = VariantClear(target);
  if (FAILED(hr)) return hr;
  // A shallow copy; the BSTR is then duplicated or the interface AddRef'd, so each side owns its
  // own.
  VARIANT copy = *source;
  if (copy.vt == VT_BSTR && source->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
    // The target was already cleared, so it stays VT_EMPTY on failure.
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((copy.vt == VT_DISPATCH || copy.vt == VT_UNKNOWN) && copy.punkVal != nullptr) {
    copy.punkVal->AddRef();
  }
  *target = copy;
  return S_OK;
}

}  // extern "C"
