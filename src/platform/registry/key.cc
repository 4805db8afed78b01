/*
 * Holds a registry key tree in memory. Subkeys are kept in a map keyed by case-folded name, and
 * values in a vector with a folded-name index, so lookups ignore case while the first spelling is
 * kept for writing. The destructor, Clear and Clone walk the tree with explicit work lists instead
 * of recursion.
 */
#include "key.h"

#include <utility>

#include "win32/wide_path.h"

namespace tovrel::platform::registry {

Key::~Key() {
  // Detach the subtrees level by level, so that each key is freed with no subkeys left and
  // freeing never nests.
  std::vector<std::unique_ptr<Key>> doomed;
  for (auto& [folded, subkey] : subkeys_) doomed.push_back(std::move(subkey));
  subkeys_.clear();
  while (!doomed.empty()) {
    std::unique_ptr<Key> key = std::move(doomed.back());
    doomed.pop_back();
    // Each popped key's children are moved out before `key` goes out of scope, so that key's own
    // destructor finds an empty map.
    for (auto& [folded, subkey] : key->subkeys_) doomed.push_back(std::move(subkey));
    key->subkeys_.clear();
  }
}

Key* Key::FindSubkey(std::u16string_view name) const {
  auto it = subkeys_.find(FoldCase(name));
  return it == subkeys_.end() ? nullptr : it->second.get();
}

Key* Key::AddSubkey(std::u16string_view name) {
  // operator[] makes an empty slot for a new name. An existing key keeps its first spelling and
  // contents, so adding "FOO" after "Foo" returns the same key.
  std::unique_ptr<Key>& slot = subkeys_[FoldCase(name)];
  if (!slot) slot = std::make_unique<Key>(std::u16string(name));
  return slot.get();
}

bool Key::RemoveSubkey(std::u16string_view name) { return subkeys_.erase(FoldCase(name)) != 0; }

const Value* Key::FindValue(std::u16string_view name) const {
  auto it = value_index_.find(FoldCase(name));
  return it == value_index_.end() ? nullptr : &values_[it->second];
}

void Key::SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data,
                   std::vector<std::string> comments) {
  // try_emplace records the next position only for a new folded name. An existing value keeps its
  // place in the enumeration order and its first name.
  auto [it, added] = value_index_.try_emplace(FoldCase(name), values_.size());
  if (added) {
    values_.push_back(Value{std::u16string(name), type, std::move(data), std::move(comments)});
    return;
  }
  Value& value = values_[it->second];
  value.type = type;
  value.data = std::move(data);
  value.comments.insert(value.comments.end(), std::make_move_iterator(comments.begin()),
                        std::make_move_iterator(comments.end()));
}

bool Key::RemoveValue(std::u16string_view name) {
  auto it = value_index_.find(FoldCase(name));
  if (it == value_index_.end()) return false;
  size_t position = it->second;
  value_index_.erase(it);
  // Erasing shifts later values down by one, so every index above the removed position is
  // decreased. Removing position 1 of {a:0, b:1, c:2} leaves {a:0, c:1}.
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(position));
  for (auto& [folded, index] : value_index_) {
    if (index > position) --index;
  }
  return true;
}

void Key::Clear() {
  values_.clear();
  value_index_.clear();
  Subkeys doomed = std::move(subkeys_);
  subkeys_.clear();
  // `doomed` is freed through the keys' own destructors, which do not nest.
}

void Key::AddComments(std::vector<std::string> lines) {
  comments_.insert(comments_.end(), std::make_move_iterator(lines.begin()),
                   std::make_move_iterator(lines.end()));
}

std::unique_ptr<Key> Key::Clone() const {
  auto copy = std::make_unique<Key>(name_);
  // Each pair is a source key and its still-empty copy. Children are created and owned by the map
  // before they are filled, so the raw pointers stay valid. value_index_ is copied as is because
  // values_ keeps the same order.
  std::vector<std::pair<const Key*, Key*>> pending{{this, copy.get()}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    to->values_ = from->values_;
    to->value_index_ = from->value_index_;
    to->comments_ = from->comments_;
    for (const auto& [folded, subkey] : from->subkeys_) {
      auto child = std::make_unique<Key>(subkey->name_);
      pending.emplace_back(subkey.get(), child.get());
      to->subkeys_.emplace(folded, std::move(child));
    }
  }
  return copy;
}

}  // namespace tovrel::platform::registry
