/*
 * Builds the error values behind the Error handle: PlainError holds only a text, and
 * AnnotatedError chains a message and a source location onto an inner error. The short text joins
 * messages outermost first with ": ", while the detailed form lists one location line per
 * annotation, innermost first. The free Text, Default and Detailed functions print "<nil>" for an
 * absent error.
 */
#include "common/errors/errors.h"

namespace ferncastle::errors {
namespace {

class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error New(std::string text) { return std::make_shared<PlainError>(std::move(text)); }

Error Annotate(const Error& inner, std::string message, SourceLocation location) {
  // Returning null keeps the rule that null means no error, so callers may annotate a result
  // without checking it first.
  if (!inner) {
    return nullptr;
  }
  return std::make_shared<AnnotatedError>(std::move(message), inner, location);
}

Error Located(std::string message, SourceLocation location) {
  return std::make_shared<AnnotatedError>(std::move(message), nullptr, location);
}

Error NotSupported(const std::string& message, SourceLocation location) {
  return std::make_shared<AnnotatedError>(message + " not supported", nullptr, location);
}

AnnotatedError::AnnotatedError(std::string message, Error inner, SourceLocation location)
    : message_(std::move(message)), inner_(std::move(inner)), location_(location) {}

std::string AnnotatedError::Text() const {
  if (!inner_) {
    return message_;
  }
  // An empty message adds nothing, so Annotate(err, "") prints the same text as err, with no
  // leading ": ".
  if (message_.empty()) {
    return inner_->Text();
  }
  return message_ + ": " + inner_->Text();
}

std::string AnnotatedError::LocationLine() const {
  return fmt::format("{}:{}", location_.file, location_.line);
}

std::string AnnotatedError::Detailed() const {
  std::string own = LocationLine() + ": " + message_;
  if (!inner_) {
    return own;
  }
  // The innermost error that is not an annotation contributes its short text.
  const auto* annotated = dynamic_cast<const AnnotatedError*>(inner_.get());
  // The recursion stops at the first inner error that is not an AnnotatedError. For example, "EOF"
  // wrapped once gives "EOF\nfile:12: ReadRequestFailed".
  std::string below = annotated != nullptr ? annotated->Detailed() : inner_->Text();
  return below + "\n" + own;
}

std::string Text(const Error& err) { return err ? err->Text() : "<nil>"; }
std::string Default(const Error& err) { return err ? err->Default() : "<nil>"; }
std::string Detailed(const Error& err) { return err ? err->Detailed() : "<nil>"; }

}  // namespace ferncastle::errors
