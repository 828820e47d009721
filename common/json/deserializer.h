#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/json/decode.h"

namespace ferncastle::json {

// What a read fills: a reference to a value of a type with a JSON form.
class Target {
 public:
  virtual ~Target() = default;
  [[nodiscard]] virtual bool IsNull() const = 0;
  // Decodes the document into the value; the first member error, if any.
  virtual errors::Error Decode(const Any& document) const = 0;
};

template <typename T>
class TargetRef final : public Target {
 public:
  explicit TargetRef(T* value) : value_(value) {}
  [[nodiscard]] bool IsNull() const override { return value_ == nullptr; }
  errors::Error Decode(const Any& document) const override {
    DecodeState state;
    DecodeValue(document, *value_, state, "");
    return state.err();
  }

 private:
  T* value_;
};

template <typename T>
TargetRef<T> Into(T& value) {
  return TargetRef<T>(&value);
}
template <typename T>
TargetRef<T> Into(T* value) {
  return TargetRef<T>(value);
}

// Reads JSON files and texts into values.
class DeserializerJSON {
 public:
  virtual ~DeserializerJSON() = default;
  // Reads the whole file and decodes it into the target.
  virtual errors::Error ReadFile(const Target& target, const std::string& path) = 0;
  // As ReadFile; `opened` gets the fstat of the descriptor read from, so the
  // caller can judge the very file it read.
  virtual errors::Error ReadFileOpened(const Target& target, const std::string& path,
                                       struct stat& opened) = 0;
  // Decodes the text into the target.
  virtual errors::Error ReadString(const Target& target, std::string_view text) = 0;
};

class deserializerJSONImpl final : public DeserializerJSON {
 public:
  errors::Error ReadFile(const Target& target, const std::string& path) override;
  errors::Error ReadFileOpened(const Target& target, const std::string& path,
                               struct stat& opened) override;
  errors::Error ReadString(const Target& target, std::string_view text) override;
};

std::shared_ptr<DeserializerJSON> NewDeserializer();

}  // namespace ferncastle::json
