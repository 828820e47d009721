#pragma once

#include <map>
#include <string>
#include <vector>

namespace ferncastle::plugin::protocol {

using HeaderKey = std::string;

// Header fields: a key and its values in order. Keys are kept exactly as they
// were set; a received request's keys are already in canonical form.
class Headers {
 public:
  using Map = std::map<HeaderKey, std::vector<std::string>>;

  // The first value under the key, or empty text.
  [[nodiscard]] std::string GetKeyValue(const HeaderKey& key) const;
  // Every value under the key, or none.
  [[nodiscard]] std::vector<std::string> GetKeyValues(const HeaderKey& key) const;
  // Replaces the key's values with the one value.
  void SetKeyValue(const HeaderKey& key, std::string value);
  // Replaces the key's values with the list.
  void SetKeyValues(const HeaderKey& key, std::vector<std::string> values);

  // Appends a value after those already under the key.
  void AddKeyValue(const HeaderKey& key, std::string value);
  void Delete(const HeaderKey& key);
  [[nodiscard]] bool Has(const HeaderKey& key) const { return fields_.count(key) != 0; }

  // Every entry, keys in byte order.
  [[nodiscard]] const Map& Fields() const { return fields_; }
  [[nodiscard]] Map::const_iterator begin() const { return fields_.begin(); }
  [[nodiscard]] Map::const_iterator end() const { return fields_.end(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }
  [[nodiscard]] size_t size() const { return fields_.size(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  Map fields_;
};

}  // namespace ferncastle::plugin::protocol
