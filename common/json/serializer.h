#pragma once

#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/json/encode.h"

namespace ferncastle::json {

// What a write encodes: a reference to a value of a type with a JSON form.
class Value {
 public:
  virtual ~Value() = default;
  [[nodiscard]] virtual errors::Result<std::string> Encode(EncodeOptions options) const = 0;
};

template <typename T>
class ValueRef final : public Value {
 public:
  explicit ValueRef(const T& value) : value_(&value) {}
  [[nodiscard]] errors::Result<std::string> Encode(EncodeOptions options) const override {
    return json::Encode(*value_, options);
  }

 private:
  const T* value_;
};

template <typename T>
ValueRef<T> Of(const T& value) {
  return ValueRef<T>(value);
}

// Writes values in the one JSON encoding of files and bodies: indented by
// three spaces, HTML characters escaped, a line feed after the value.
class SerializerJSON {
 public:
  virtual ~SerializerJSON() = default;
  virtual errors::Error Write(io::Writer& writer, const Value& value) = 0;
  virtual errors::Result<std::string> WriteByteStream(const Value& value) = 0;
  // Encodes first, then replaces the file (see io::ReplaceFile).
  virtual errors::Error WriteFile(const std::string& path, const Value& value) = 0;
};

class serializerJSONImpl final : public SerializerJSON {
 public:
  errors::Error Write(io::Writer& writer, const Value& value) override;
  errors::Result<std::string> WriteByteStream(const Value& value) override;
  errors::Error WriteFile(const std::string& path, const Value& value) override;
};

std::shared_ptr<SerializerJSON> NewSerializer();

// The indented encoding with its final line feed.
constexpr EncodeOptions kFileEncoding{.indent = true, .escapeHTML = true};
// The compact encoding: no white space, no final line feed.
constexpr EncodeOptions kCompactEncoding{.indent = false, .escapeHTML = true};

}  // namespace ferncastle::json
