#pragma once

#include <concepts>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>

namespace ferncastle::json {

// A JSON value of any kind, members kept in document order.
using Any = nlohmann::ordered_json;

enum FieldFlags : unsigned {
  kNone = 0,
  // Left out when false, 0, empty text, an empty or absent list or map, or an absent reference.
  kOmitEmpty = 1,
};

// One member of a record: its JSON key, the field, and flags.
template <typename Record, typename Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  unsigned flags;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> F(std::string_view key, Member Record::*member,
                                  unsigned flags = kNone) {
  return {key, member, flags};
}

// A record takes part in JSON by declaring its members, in order, with a
// function found by argument-dependent lookup:
//   constexpr auto JsonFields(const Config*) { return std::make_tuple(json::F("Timeout",
//   &Config::Timeout), ...); }
template <typename T>
concept Record = requires {
  JsonFields(static_cast<const T*>(nullptr));
};

// A type that writes its own JSON text (a complete JSON value).
template <typename T>
concept RawMarshaler = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<std::string>;
};

// A type that reads itself from the raw JSON text of its member (null included).
template <typename T>
concept RawUnmarshaler = requires(T& v, std::string_view raw) {
  v.UnmarshalJSON(raw);
};

}  // namespace ferncastle::json
