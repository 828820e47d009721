/*
 * Puts a contextData record into a Context under kCorrelationID and reads it back out.
 */
#include "common/contextutil/context.h"

namespace ferncastle::contextutil {

Context WithContextData(const Context& parent, contextData data) {
  return parent.WithValue(kCorrelationID, std::move(data));
}

std::optional<contextData> GetContextData(const Context& context) {
  const std::any* value = context.Value(kCorrelationID);
  if (value == nullptr) {
    return std::nullopt;
  }
  // The pointer form of any_cast gives null, not a throw, when the key holds anything but a
  // contextData, such as a pointer or a string.
  const auto* data = std::any_cast<contextData>(value);
  if (data == nullptr) {
    return std::nullopt;
  }
  return *data;
}

}  // namespace ferncastle::contextutil
