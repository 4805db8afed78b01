// Small string-keyed maps: wide string to wide string, wide string to bytes, and a
// case-insensitive view on a constant table of wide-string pairs.
//
// They hold the time-zone lookup tables: a few hundred entries at most, filled once and then
// only read, so they are linear lists searched in insertion order, the first match winning.
// A map is filled by one thread and may be read by many afterwards; nothing here locks.
// Errors: the FunctionTracer idiom (FUNCTION_TRACER, CHECK_* macros, one exit label).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "core/function_tracer.h"
#include "core/holders.h"
#include "core/string_utils.h"
#include "json/json_parser.h"
#include "platform/platform.h"

// The name trace lines cite for the functions of this header.
inline constexpr char kSimpleMapSourceFile[] = "json\\simple_map.h";

#define SIMPLE_MAP_TRACER(name) FUNCTION_TRACER_IN(name, kSimpleMapSourceFile, Generic)

// One entry of a map from wide strings to wide strings. Owns both strings (task memory).
struct KeyValueStringWPair {
  WCHAR* key = nullptr;
  WCHAR* value = nullptr;

  KeyValueStringWPair() = default;
  ~KeyValueStringWPair() {
    CoTaskMemFree(key);
    CoTaskMemFree(value);
  }
  KeyValueStringWPair(const KeyValueStringWPair&) = delete;
  KeyValueStringWPair& operator=(const KeyValueStringWPair&) = delete;

  // A pair with copies of `key` and `value`; the caller deletes it. `*pair` is nulled first.
  // Returns E_INVALIDARG for a null key, value or place, E_OUTOFMEMORY.
  [[nodiscard]] static HRESULT CreateInstance(const WCHAR* key, const WCHAR* value,
                                              KeyValueStringWPair** pair);

  // S_OK with the entry's own value in `*value` when `key` equals the entry's key code unit by
  // code unit (case matters); S_FALSE, `*value` untouched, otherwise.
  [[nodiscard]] HRESULT TryGetValueIfKeyMatches(const WCHAR* key, const WCHAR** value) const;
};

// One entry of a map from wide strings to bytes. Owns its key (task memory) and a copy of
// the bytes (new[]); the size is never 0.
struct StringToByteArrayBlobPair {
  WCHAR* key = nullptr;
  BYTE* bytes = nullptr;
  uint64_t size = 0;

  StringToByteArrayBlobPair() = default;
  ~StringToByteArrayBlobPair() {
    CoTaskMemFree(key);
    delete[] bytes;
  }
  StringToByteArrayBlobPair(const StringToByteArrayBlobPair&) = delete;
  StringToByteArrayBlobPair& operator=(const StringToByteArrayBlobPair&) = delete;

  // A pair with copies of `key` and of `size` bytes; the caller deletes it. `*pair` is
  // nulled first. Returns E_INVALIDARG for a null key, bytes or place or a size of 0,
  // E_OUTOFMEMORY.
  [[nodiscard]] static HRESULT CreateInstance(const WCHAR* key, const BYTE* bytes, uint64_t size,
                                              StringToByteArrayBlobPair** pair);

  // As KeyValueStringWPair's, handing out the entry's bytes and their size. E_INVALIDARG for a
  // null `size`.
  [[nodiscard]] HRESULT TryGetValueIfKeyMatches(const WCHAR* key, const BYTE** value,
                                                uint64_t* size) const;
};

inline HRESULT KeyValueStringWPair::CreateInstance(const WCHAR* key, const WCHAR* value,
                                                   KeyValueStringWPair** pair) {
  SIMPLE_MAP_TRACER("KeyValueStringWPair::CreateInstance");
  std::unique_ptr<KeyValueStringWPair> made;

  if (pair != nullptr) *pair = nullptr;
  CHECK_ARG(pair != nullptr);
  CHECK_ARG(key != nullptr);
  CHECK_ARG(value != nullptr);
  made.reset(new (std::nothrow) KeyValueStringWPair());
  CHECK_ALLOC(made.get());
  // A failed copy frees the partial pair with it.
  CHECK_HR(ConcatStringsW(&made->key, false, 1, &key));
  CHECK_HR(ConcatStringsW(&made->value, false, 1, &value));
  *pair = made.release();
exit:
  return function_tracer.result;
}

inline HRESULT KeyValueStringWPair::TryGetValueIfKeyMatches(const WCHAR* key,
                                                            const WCHAR** value) const {
  SIMPLE_MAP_TRACER("KeyValueStringWPair::TryGetValueIfKeyMatches");

  CHECK_ARG(key != nullptr);
  CHECK_ARG(value != nullptr);
  if (lstrcmpW(key, this->key) != 0) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  *value = this->value;
exit:
  return function_tracer.result;
}

inline HRESULT StringToByteArrayBlobPair::CreateInstance(const WCHAR* key, const BYTE* bytes,
                                                         uint64_t size,
                                                         StringToByteArrayBlobPair** pair) {
  SIMPLE_MAP_TRACER("StringToByteArrayBlobPair::CreateInstance");
  std::unique_ptr<StringToByteArrayBlobPair> made;

  if (pair != nullptr) *pair = nullptr;
  CHECK_ARG(pair != nullptr);
  CHECK_ARG(key != nullptr);
  CHECK_ARG(bytes != nullptr);
  CHECK_ARG(size != 0);
  made.reset(new (std::nothrow) StringToByteArrayBlobPair());
  CHECK_ALLOC(made.get());
  CHECK_HR(ConcatStringsW(&made->key, false, 1, &key));
  made->bytes = new (std::nothrow) BYTE[size];
  CHECK_ALLOC(made->bytes);
  memcpy(made->bytes, bytes, size);
  made->size = size;
  *pair = made.release();
exit:
  return function_tracer.result;
}

inline HRESULT StringToByteArrayBlobPair::TryGetValueIfKeyMatches(const WCHAR* key,
                                                                  const BYTE** value,
                                                                  uint64_t* size) const {
  SIMPLE_MAP_TRACER("StringToByteArrayBlobPair::TryGetValueIfKeyMatches");

  CHECK_ARG(key != nullptr);
  CHECK_ARG(value != nullptr);
  CHECK_ARG(size != nullptr);
  if (lstrcmpW(key, this->key) != 0) {
    STEP_SUCCEEDED(S_FALSE);
    goto exit;
  }
  *value = bytes;
  *size = this->size;
exit:
  return function_tracer.result;
}

// A map from wide strings to the values of `Pair` (a wide string for KeyValueStringWPair,
// bytes for StringToByteArrayBlobPair), in insertion order, keys compared exactly. The map
// owns its pairs and frees them all when it is destroyed.
template <typename Pair, typename Value>
class StringToValueMap {
  static constexpr bool kBytes = std::is_same_v<Pair, StringToByteArrayBlobPair>;
  static_assert(kBytes || std::is_same_v<Pair, KeyValueStringWPair>, "one of the two pairs");

 public:
  StringToValueMap() = default;
  ~StringToValueMap() {
    pairs_.FreeEntries([](void** place) -> HRESULT {
      delete static_cast<Pair*>(*place);
      *place = nullptr;
      return S_OK;
    });
  }
  StringToValueMap(const StringToValueMap&) = delete;
  StringToValueMap& operator=(const StringToValueMap&) = delete;

  // Adds a copy of `key` and `value` (`size` bytes of it for a byte map; ignored otherwise)
  // unless the key is already there. Returns S_OK; S_FALSE, the map unchanged and the first
  // value kept, for a key already present; E_INVALIDARG for a null key (and the pair's own
  // argument checks); E_OUTOFMEMORY, the map unchanged.
  [[nodiscard]] HRESULT TryAddKeyValuePair(const WCHAR* key, Value value, uint64_t size = 0) {
    SIMPLE_MAP_TRACER("StringToValueMap::TryAddKeyValuePair");
    Value existing = nullptr;
    uint64_t existing_size = 0;
    std::unique_ptr<Pair> pair;
    Pair* created = nullptr;

    CHECK_ARG(key != nullptr);
    CHECK_HR(TryGetValue(key, &existing, &existing_size));
    if (function_tracer.result == S_OK) {
      STEP_SUCCEEDED(S_FALSE);
      goto exit;
    }
    if constexpr (kBytes) {
      CHECK_HR(Pair::CreateInstance(key, value, size, &created));
    } else {
      (void)size;
      CHECK_HR(Pair::CreateInstance(key, value, &created));
    }
    pair.reset(created);
    // A pair that cannot be appended is freed with its holder.
    CHECK_HR(pairs_.Append(pair.get()));
    (void)pair.release();
  exit:
    return function_tracer.result;
  }

  // TryAddKeyValuePair with a key already present (S_FALSE) turned into E_FAIL.
  [[nodiscard]] HRESULT AddKeyValuePair(const WCHAR* key, Value value, uint64_t size = 0) {
    SIMPLE_MAP_TRACER("StringToValueMap::AddKeyValuePair");

    CHECK_HR(TryAddKeyValuePair(key, value, size));
    if (function_tracer.result == S_FALSE) FAIL_HR(E_FAIL);
  exit:
    return function_tracer.result;
  }

  // The value of `key`: S_OK with the entry's own storage in `*value` (and its size in
  // `*size` for a byte map, which needs it), valid while the map lives; S_FALSE with `*value`
  // null when no entry has the key; E_INVALIDARG for a null key or place.
  [[nodiscard]] HRESULT TryGetValue(const WCHAR* key, Value* value, uint64_t* size = nullptr) {
    SIMPLE_MAP_TRACER("StringToValueMap::TryGetValue");

    if (value != nullptr) *value = nullptr;
    CHECK_ARG(key != nullptr);
    CHECK_ARG(value != nullptr);
    for (uint64_t i = 0; i < pairs_.count; ++i) {
      const Pair* pair = static_cast<const Pair*>(pairs_.items[i]);
      HRESULT matched;
      if constexpr (kBytes) {
        matched = pair->TryGetValueIfKeyMatches(key, value, size);
      } else {
        matched = pair->TryGetValueIfKeyMatches(key, value);
      }
      CHECK_HR(matched);
      if (matched == S_OK) goto exit;
    }
    *value = nullptr;
    STEP_SUCCEEDED(S_FALSE);
  exit:
    return function_tracer.result;
  }

  // The entry array, for tests of its growth.
  const PointerArray& entries() const { return pairs_; }

 private:
  PointerArray pairs_;
};

// One entry of a constant table.
template <typename Value>
struct KeyValuePair {
  const WCHAR* key;
  Value value;
};

// Whether `a` and `b` are equal when A to Z fold to a to z and nothing else does: the C run
// time's _wcsicmp in the default locale. Written out here because lstrcmpiW on Windows folds by
// the user's locale ("\u00C9" matches "\u00E9" there).
inline bool EqualFoldingAToZ(const WCHAR* a, const WCHAR* b) {
  auto fold = [](WCHAR c) {
    return c >= WIDE('A') && c <= WIDE('Z') ? c - WIDE('A') + WIDE('a') : c;
  };
  for (; *a != 0 && fold(*a) == fold(*b); ++a, ++b) {
  }
  return fold(*a) == fold(*b);
}

// A case-insensitive view on a constant table of pairs, searched in table order. It owns
// nothing and keeps the first table it is given for the rest of its life. Keys compare as
// the C run time's _wcsicmp does in the default locale: only A to Z fold.
template <typename Pair, typename Value>
class StaticStringNoCaseToValueMap {
 public:
  constexpr StaticStringNoCaseToValueMap() = default;

  // Takes `table` of `count` entries unless a table is already there (S_OK either way; the
  // arguments are then not looked at). E_INVALIDARG for a null table.
  [[nodiscard]] HRESULT InitIfNeeded(const Pair* table, uint64_t count) {
    SIMPLE_MAP_TRACER("StaticStringNoCaseToValueMap::InitIfNeeded");

    if (table_ != nullptr) goto exit;
    CHECK_ARG(table != nullptr);
    table_ = table;
    count_ = count;
  exit:
    return function_tracer.result;
  }

  // S_OK with the value of the first entry whose key equals `key` without regard to case;
  // S_FALSE with `*value` null when none does; E_INVALIDARG for a null key or place; E_FAIL
  // before InitIfNeeded.
  [[nodiscard]] HRESULT TryGetValue(const WCHAR* key, Value* value) const {
    SIMPLE_MAP_TRACER("StaticStringNoCaseToValueMap::TryGetValue");

    if (value != nullptr) *value = nullptr;
    CHECK_ARG(key != nullptr);
    CHECK_ARG(value != nullptr);
    CHECK_BOOL(table_ != nullptr, E_FAIL);
    for (uint64_t i = 0; i < count_; ++i) {
      if (EqualFoldingAToZ(key, table_[i].key)) {
        *value = table_[i].value;
        goto exit;
      }
    }
    STEP_SUCCEEDED(S_FALSE);
  exit:
    return function_tracer.result;
  }

  const Pair* table() const { return table_; }
  uint64_t count() const { return count_; }

 private:
  const Pair* table_ = nullptr;
  uint64_t count_ = 0;
};
