#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ferncastle::contextutil {

// A request context: values stored under keys, where a key matches only a
// key of the same type and equal value. Adding a value makes a new context;
// copies share what they hold, so passing one around is cheap.
class Context {
 public:
  Context() = default;

  template <typename K, typename V>
  [[nodiscard]] Context WithValue(K key, V value) const {
    Context out;
    out.node_ = std::make_shared<const node>(
        node{node_, std::any(std::move(key)), std::any(std::move(value))});
    return out;
  }

  // The value stored last under `key`, or null.
  template <typename K>
  [[nodiscard]] const std::any* Value(const K& key) const {
    for (const node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      const K* k = std::any_cast<K>(&n->key);
      if (k != nullptr && *k == key) {
        return &n->value;
      }
    }
    return nullptr;
  }

 private:
  struct node {
    std::shared_ptr<const node> parent;
    std::any key;
    std::any value;
  };
  std::shared_ptr<const node> node_;
};

// The request identifiers a context may carry.
struct contextData {
  std::string PartnerID;
  std::string UserID;
  std::string CompanyID;
  std::string SiteID;
  std::string AgentID;
  std::string EndpointID;
  std::string ClientID;
  std::string RequestID;
  std::string TransactionID;
};

// The package's own key type, so no other package's key can collide with it.
enum class correlationIDType : int {};
inline constexpr correlationIDType kCorrelationID{0};

// A context that carries `data` (by value, under the package's key).
Context WithContextData(const Context& parent, contextData data);
// The record a context carries; only one stored by value under the
// package's key is recognised.
std::optional<contextData> GetContextData(const Context& context);

}  // namespace ferncastle::contextutil
