#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/json/encode.h"
#include "common/timeutil/time.h"

namespace ferncastle::logger {

class ObjectEncoder;

// A value that writes itself into a JSON object, field by field.
class ObjectMarshaler {
 public:
  virtual ~ObjectMarshaler() = default;
  virtual void MarshalLogObject(ObjectEncoder& enc) const = 0;
};

// Writes the members of JSON objects in the compact form of log lines.
// Strings escape the backslash, the quotation mark and control characters
// (\n, \r, \t, else \u00xx); invalid UTF-8 bytes become \ufffd; everything
// else, <, > and & and the line separators included, is written as it is,
// unless `escapeHTML`, which escapes both as the JSON encoder does.
class ObjectEncoder {
 public:
  explicit ObjectEncoder(bool escapeHTML = false)
      : escapeHTML_(escapeHTML),
        enc_(json::EncodeOptions{
            .indent = false, .escapeHTML = escapeHTML, .escapeLineSeparators = escapeHTML}) {}

  void OpenObject();
  void CloseObject();

  void AddString(std::string_view key, std::string_view value);
  void AddInt64(std::string_view key, int64_t value);
  // RFC 3339 with up to nine fraction digits.
  void AddTime(std::string_view key, const timeutil::Time& value);
  template <typename T>
  void AddObject(std::string_view key, const T& value) {
    Key(key);
    OpenObject();
    value.MarshalLogObject(*this);
    CloseObject();
  }
  // The value's general JSON encoding (nested objects for what writes itself
  // as one). A value without a JSON form writes "<key>Error" with the reason.
  void AddReflected(std::string_view key, const std::any& value);

  void Key(std::string_view key) { enc_.Key(key); }
  void Raw(std::string_view text) { enc_.Raw(text); }
  [[nodiscard]] const std::string& Text() const { return enc_.Text(); }
  std::string Finish() { return enc_.Finish(); }

 private:
  bool escapeHTML_;
  json::Encoder enc_;
};

// The general JSON encoding of a value held in a std::any (compact; keys of
// maps sorted). Fails for a kind with no JSON form or a NaN or infinity.
errors::Result<std::string> EncodeAny(const std::any& value, bool escapeHTML);

// A value printed plainly, for the default form of a record.
std::string PrintAny(const std::any& value);

}  // namespace ferncastle::logger
