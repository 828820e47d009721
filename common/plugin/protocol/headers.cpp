/*
 * Keeps header fields in a map sorted by key, each with its values in order. The getters return
 * copies, SetKeyValue and SetKeyValues replace a key's whole list, and AddKeyValue appends to it.
 */
#include "common/plugin/protocol/headers.h"

namespace ferncastle::plugin::protocol {

std::string Headers::GetKeyValue(const HeaderKey& key) const {
  const auto it = fields_.find(key);
  // A key set to an empty list through SetKeyValues reads as empty text here, the same as a
  // missing key, though Has still reports it.
  if (it == fields_.end() || it->second.empty()) {
    return "";
  }
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(const HeaderKey& key) const {
  const auto it = fields_.find(key);
  if (it == fields_.end()) {
    return {};
  }
  return it->second;
}

void Headers::SetKeyValue(const HeaderKey& key, std::string value) {
  fields_[key] = {std::move(value)};
}

void Headers::SetKeyValues(const HeaderKey& key, std::vector<std::string> values) {
  fields_[key] = std::move(values);
}

void Headers::AddKeyValue(const HeaderKey& key, std::string value) {
  // operator[] creates the key on its first add, so repeated fields such as three "X-N" lines keep
  // their arrival order.
  fields_[key].push_back(std::move(value));
}

void Headers::Delete(const HeaderKey& key) { fields_.erase(key); }

}  // namespace ferncastle::plugin::protocol
