/*
 * Decodes a parsed JSON value into C++ values, choosing a branch at compile time from the target
 * type. DecodeValue handles raw unmarshalers, Any, bool, integers, floats, strings, times,
 * records, optional-like, map-like and vector-like types, recursing through DecodeRecord for the
 * fields of a record and through the element type of a container. One DecodeState is threaded
 * through the whole walk: it keeps the first error while decoding goes on, and each successful
 * Enter on it must be matched by one Leave before the branch returns.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/json/fields.h"
#include "common/timeutil/time.h"
#include "common/unicode/unicode.h"

namespace ferncastle::json {

// Collects the first error of a decode; decoding goes on after a member of
// the wrong kind so the other members are still filled.
class DecodeState {
 public:
  void Mismatch(const Any& value, std::string_view target, std::string_view field);
  // Later errors are dropped, so the error reported is the first in document order.
  void Fail(errors::Error err) {
    if (!err_) {
      err_ = std::move(err);
    }
  }
  [[nodiscard]] const errors::Error& err() const { return err_; }
  // Guards against documents nested deeper than any real file.
  bool Enter(std::string_view field);
  // Must follow only an Enter that returned true.
  void Leave() { --depth_; }

 private:
  errors::Error err_;
  // Current count of nested records, maps and arrays being decoded.
  int depth_ = 0;
};

// Numbers read into a value of any kind become double-precision floats, and
// a key repeated in one of its objects keeps its first place and last value.
void NormalizeNumbers(Any& value);

// Declared ahead because DecodeRecord, defined before it, calls it for each field.
template <typename T>
void DecodeValue(const Any& value, T& out, DecodeState& state, std::string_view field);

namespace detail {

template <typename T>
void DecodeRecord(const Any& value, T& out, DecodeState& state, std::string_view field) {
  if (!value.is_object()) {
    state.Mismatch(value, "object", field);
    return;
  }
  if (!state.Enter(field)) {
    return;
  }
  // The null pointer only selects the JsonFields overload for T; the result is a tuple of
  // descriptors, each with a key and a member pointer.
  const auto fields = JsonFields(static_cast<const T*>(nullptr));
  // Each member is decoded in turn, so a key given twice, or in two spellings, is applied twice
  // and the later one wins. Example: {"Timeout": 2, "timeout": 1} leaves 1.
  for (const auto& item : value.items()) {
    const std::string& key = item.key();
    // The exact key first, else the first field whose key matches ignoring case.
    bool done = false;
    auto exact = [&](const auto& f) {
      if (!done && f.key == key) {
        DecodeValue(item.value(), out.*(f.member), state, f.key);
        done = true;
      }
    };
    auto folded = [&](const auto& f) {
      if (!done && unicode::EqualFold(f.key, key)) {
        DecodeValue(item.value(), out.*(f.member), state, f.key);
        done = true;
      }
    };
    // All fields are tried for an exact match before any folded match, so an exact key wins over a
    // field earlier in the tuple that only matches ignoring case; done stops at the first match,
    // so one member fills at most one field. A key matching no field is ignored.
    std::apply([&](const auto&... f) { (exact(f), ...); }, fields);
    std::apply([&](const auto&... f) { (folded(f), ...); }, fields);
  }
  state.Leave();
}

}  // namespace detail

template <typename T>
void DecodeValue(const Any& value, T& out, DecodeState& state, std::string_view field) {
  // The raw form gets the member's text, null included, since this branch returns before the null
  // check below.
  if constexpr (RawUnmarshaler<T>) {
    if (auto err = out.UnmarshalJSON(value.dump())) {
      state.Fail(err);
    }
    return;
  } else {
    if (value.is_null()) {
      return;  // null leaves the field as it is
    }
    if constexpr (std::is_same_v<T, Any>) {
      out = value;
      NormalizeNumbers(out);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) {
        state.Mismatch(value, "bool", field);
        return;
      }
      out = value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      // Only integer literals fit an integer field.
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<int64_t>();
        // in_range compares signed and unsigned types correctly, so -1 for an unsigned field or
        // 300 for an 8-bit field fails.
        if (std::in_range<T>(v)) {  // negative values included
          out = static_cast<T>(v);
          return;
        }
      } else if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        // T's max converted to uint64_t is exact for every integral type, so v is compared against
        // T's true range.
        if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          out = static_cast<T>(v);
          return;
        }
      }
      state.Mismatch(value, "integer", field);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!value.is_number()) {
        state.Mismatch(value, "number", field);
        return;
      }
      // A float field takes integers too; get<T> converts them.
      out = value.get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) {
        state.Mismatch(value, "string", field);
        return;
      }
      out = value.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, timeutil::Time>) {
      if (!value.is_string()) {
        state.Mismatch(value, "time", field);
        return;
      }
      auto [t, err] = timeutil::ParseRFC3339(value.get_ref<const std::string&>());
      if (err) {
        state.Fail(err);
        return;
      }
      out = t;
    } else if constexpr (Record<T>) {
      detail::DecodeRecord(value, out, state, field);
    } else if constexpr (requires {
                           out.has_value();
                           out.emplace();
                         }) {
      // The current content is the starting point, so decoding a record into an engaged optional
      // keeps the fields the member does not name.
      typename T::value_type inner{};
      if (out.has_value()) {
        inner = *out;
      }
      DecodeValue(value, inner, state, field);
      out = std::move(inner);
    } else if constexpr (requires {
                           typename T::key_type;
                           typename T::mapped_type;
                         }) {
      if (!value.is_object()) {
        state.Mismatch(value, "object", field);
        return;
      }
      if (!state.Enter(field)) {
        return;
      }
      for (const auto& item : value.items()) {
        typename T::mapped_type element{};
        DecodeValue(item.value(), element, state, field);
        // Existing entries are kept and a repeated key overwrites its entry, unlike the array
        // branch, which clears first.
        out[item.key()] = std::move(element);
      }
      state.Leave();
    } else if constexpr (requires { out.push_back(std::declval<typename T::value_type>()); }) {
      if (!value.is_array()) {
        state.Mismatch(value, "array", field);
        return;
      }
      if (!state.Enter(field)) {
        return;
      }
      // An array replaces the whole previous content rather than appending to it.
      out.clear();
      for (const auto& item : value) {
        typename T::value_type element{};
        DecodeValue(item, element, state, field);
        out.push_back(std::move(element));
      }
      state.Leave();
    } else {
      // The condition depends on T, so it fires only when a type with no branch is actually
      // decoded.
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

}  // namespace ferncastle::json
