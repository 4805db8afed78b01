// BSTRs: a 32-bit byte length in front of the characters and a terminator after them.
#include <cstdlib>
#include <cstring>

#include "platform/com.h"

namespace {

// The length sits right before the text; the 8-byte header keeps the text aligned.
constexpr size_t kHeader = 8;

uint32_t* LengthOf(BSTR text) { return reinterpret_cast<uint32_t*>(text) - 1; }

}  // namespace

extern "C" {

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length >= 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
  size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(malloc(kHeader + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  auto result = reinterpret_cast<BSTR>(block + kHeader);
  *LengthOf(result) = static_cast<uint32_t>(bytes);
  if (text != nullptr) {
    memcpy(result, text, bytes);
  } else {
    memset(result, 0, bytes);
  }
  result[length] = 0;
  return result;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  size_t length = lstrlenW(text);
  if (length >= 0x7FFFFFF0u / sizeof(OLECHAR)) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(length));
}

UINT SysStringLen(BSTR text) { return text == nullptr ? 0 : *LengthOf(text) / sizeof(OLECHAR); }

UINT SysStringByteLen(BSTR text) { return text == nullptr ? 0 : *LengthOf(text); }

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  free(reinterpret_cast<unsigned char*>(text) - kHeader);
}

}  // extern "C"
