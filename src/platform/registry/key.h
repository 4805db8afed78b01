// One registry key in memory: its values, its subkeys and the comments written above it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

namespace tovrel::platform::registry {

struct Value {
  std::u16string name;  // empty for the default value
  DWORD type = 0;
  std::vector<BYTE> data;
  std::vector<std::string> comments;  // the comment lines above it in the hive file
};

// A key and the tree below it. A hive file is text anyone who may write it can shape, so no
// operation here recurses: a tree of any depth is copied and freed in constant stack.
class Key {
 public:
  using Subkeys = std::map<std::u16string, std::unique_ptr<Key>>;

  explicit Key(std::u16string name = {}) : name_(std::move(name)) {}
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const std::u16string& name() const { return name_; }  // as first written
  // In the order they were first written, as the platform enumerates them.
  const std::vector<Value>& values() const { return values_; }
  // By case-folded name, so enumeration is in name order.
  const Subkeys& subkeys() const { return subkeys_; }
  // The comment lines above the key's section in the hive file.
  const std::vector<std::string>& comments() const { return comments_; }

  Key* FindSubkey(std::u16string_view name) const;
  // The subkey `name`, added when missing.
  Key* AddSubkey(std::u16string_view name);
  bool RemoveSubkey(std::u16string_view name);

  const Value* FindValue(std::u16string_view name) const;
  // Replaces the type and data of the value `name` or appends it; `comments` are added to
  // those it has.
  void SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data,
                std::vector<std::string> comments = {});
  bool RemoveValue(std::u16string_view name);

  // Removes every value and subkey; the key itself and its comments stay.
  void Clear();
  void AddComments(std::vector<std::string> lines);

  std::unique_ptr<Key> Clone() const;

 private:
  std::u16string name_;
  std::vector<Value> values_;
  // Positions in values_ by case-folded name, so that a key with many values is read in
  // linear time.
  std::unordered_map<std::u16string, size_t> value_index_;
  Subkeys subkeys_;
  std::vector<std::string> comments_;
};

}  // namespace tovrel::platform::registry
