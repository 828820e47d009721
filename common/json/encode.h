#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/errors/errors.h"
#include "common/json/fields.h"
#include "common/timeutil/time.h"

namespace ferncastle::json {

// What a JSON string writes as a \u escape beyond what it always escapes:
// the quotation mark, the backslash and control characters.
struct EscapeSet {
  // "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool html = true;
  // U+2028 and U+2029 as \u2028 and \u2029.
  bool lineSeparators = true;
};

struct EncodeOptions {
  // Each member and element on its own line, three spaces per level, and a
  // line feed after the value.
  bool indent = false;
  // "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escapeHTML = true;
  // U+2028 and U+2029 as \u2028 and \u2029.
  bool escapeLineSeparators = true;
};

// Builds JSON text token by token.
class Encoder {
 public:
  explicit Encoder(EncodeOptions options) : options_(options) {}

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void Element();
  void EndArray();

  void Null() { out_ += "null"; }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view v);
  void Time(const timeutil::Time& t) { String(t.FormatRFC3339Nano()); }
  void Raw(std::string_view text) { out_ += text; }
  void Any(const json::Any& v);
  // The text so far.
  [[nodiscard]] const std::string& Text() const { return out_; }
  // Makes room for `count` more values of about `bytes` each. A long list is
  // then written without the text being copied at every doubling; room that
  // stays unused is never touched, so it costs no memory.
  void Expect(size_t count, size_t bytes);

  void Fail(errors::Error err) {
    if (!err_) {
      err_ = std::move(err);
    }
  }
  [[nodiscard]] const errors::Error& err() const { return err_; }
  std::string Finish();

 private:
  void Separator();
  [[nodiscard]] EscapeSet escapes() const {
    return {.html = options_.escapeHTML, .lineSeparators = options_.escapeLineSeparators};
  }

  EncodeOptions options_;
  std::string out_;
  std::vector<size_t> counts_;  // members written in each open container
  errors::Error err_;
};

// Writes `text` as a JSON string: quotes, escapes, invalid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view text, EscapeSet escapes);
// The same with the line separators always escaped.
inline void AppendString(std::string& out, std::string_view text, bool escapeHTML) {
  AppendString(out, text, EscapeSet{.html = escapeHTML, .lineSeparators = true});
}
// Shortest text that reads back, in ECMAScript's layout.
std::string FormatDouble(double v);

template <typename T>
void EncodeValue(Encoder& enc, const T& v);

template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (requires {
                         typename T::value_type;
                         v.has_value();
                       }) {
    // std::optional: absent, or holding an empty list or map.
    if (!v.has_value()) {
      return true;
    }
    if constexpr (requires { v->empty(); }) {
      return v->empty();
    } else {
      return false;
    }
  } else if constexpr (requires {
                         v.get();
                         v.use_count();
                       }) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<T, json::Any>) {
    return v.is_null();
  } else if constexpr (requires {
                         v.empty();
                         v.begin();
                       }) {
    return v.empty();
  } else {
    return false;  // records and times are never empty
  }
}

template <typename T>
void EncodeValue(Encoder& enc, const T& v) {
  if constexpr (RawMarshaler<T>) {
    enc.Raw(v.MarshalJSON());
  } else if constexpr (std::is_same_v<T, bool>) {
    enc.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    enc.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    enc.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    enc.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, json::Any>) {
    enc.Any(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    enc.String(v);
  } else if constexpr (std::is_same_v<T, timeutil::Time>) {
    enc.Time(v);
  } else if constexpr (Record<T>) {
    enc.BeginObject();
    std::apply(
        [&](const auto&... field) {
          auto one = [&](const auto& f) {
            const auto& member = v.*(f.member);
            if ((f.flags & kOmitEmpty) != 0 && IsEmptyValue(member)) {
              return;
            }
            enc.Key(f.key);
            EncodeValue(enc, member);
          };
          (one(field), ...);
        },
        JsonFields(static_cast<const T*>(nullptr)));
    enc.EndObject();
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (v.has_value()) {
      EncodeValue(enc, *v);
    } else {
      enc.Null();
    }
  } else if constexpr (requires {
                         v.get();
                         v.use_count();
                       }) {
    if (v) {
      EncodeValue(enc, *v);
    } else {
      enc.Null();
    }
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    // std::map keeps its keys sorted by bytes.
    enc.BeginObject();
    for (const auto& [key, value] : v) {
      enc.Key(key);
      EncodeValue(enc, value);
    }
    enc.EndObject();
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                       }) {
    enc.BeginArray();
    size_t index = 0;
    for (const auto& item : v) {
      const size_t before = enc.Text().size();
      enc.Element();
      EncodeValue(enc, item);
      if (index++ == 0) {
        if constexpr (requires { v.size(); }) {
          enc.Expect(v.size() - 1, enc.Text().size() - before);
        }
      }
    }
    enc.EndArray();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// The JSON text of a value: compact by default; indented with a final line
// feed when asked. Fails with the encoder's error (a NaN, say).
template <typename T>
errors::Result<std::string> Encode(const T& v, EncodeOptions options = {}) {
  Encoder enc(options);
  EncodeValue(enc, v);
  if (enc.err()) {
    return {"", enc.err()};
  }
  std::string out = enc.Finish();
  if (options.indent) {
    out.push_back('\n');
  }
  return {std::move(out), nullptr};
}

}  // namespace ferncastle::json
