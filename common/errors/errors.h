#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "common/errors/source_location.h"

namespace ferncastle::errors {

class ErrorValue;

// The system's error value; null means "no error".
using Error = std::shared_ptr<const ErrorValue>;

class ErrorValue {
 public:
  ErrorValue() = default;
  ErrorValue(const ErrorValue&) = delete;
  ErrorValue& operator=(const ErrorValue&) = delete;
  virtual ~ErrorValue() = default;

  // Short text: what "%s" and "%v" print.
  [[nodiscard]] virtual std::string Text() const = 0;
  // Default form of a coded error; the short text for the others.
  [[nodiscard]] virtual std::string Default() const { return Text(); }
  // Detailed form ("%+v").
  [[nodiscard]] virtual std::string Detailed() const { return Text(); }
  [[nodiscard]] virtual Error Inner() const { return nullptr; }
};

// A value together with the error of the operation that made it. The value
// may be partly filled when an error is present.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// A plain error whose text is the given text.
Error New(std::string text);

// Annotates an error with a message and the location of the annotating
// statement. Annotating no error yields no error.
Error Annotate(const Error& inner, std::string message,
               SourceLocation location = SourceLocation::current());
// An annotated error without an inner error.
Error Located(std::string message, SourceLocation location = SourceLocation::current());
// A located error whose message ends in " not supported".
Error NotSupported(const std::string& message, SourceLocation location = SourceLocation::current());

// An annotated error: a message, the error it wraps and where it was made.
class AnnotatedError final : public ErrorValue {
 public:
  AnnotatedError(std::string message, Error inner, SourceLocation location);

  [[nodiscard]] std::string Text() const override;
  [[nodiscard]] std::string Detailed() const override;
  [[nodiscard]] Error Inner() const override { return inner_; }
  [[nodiscard]] const std::string& Message() const { return message_; }
  [[nodiscard]] const SourceLocation& Location() const { return location_; }
  // "file:line", the location line of the error's detailed text.
  [[nodiscard]] std::string LocationLine() const;

 private:
  std::string message_;
  Error inner_;
  SourceLocation location_;
};

// The texts of an error that may be absent ("<nil>" then).
std::string Text(const Error& err);
std::string Default(const Error& err);
std::string Detailed(const Error& err);

}  // namespace ferncastle::errors

// An error prints its short text in log messages, "<nil>" when absent.
template <>
struct fmt::formatter<ferncastle::errors::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const ferncastle::errors::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(ferncastle::errors::Text(err), ctx);
  }
};
