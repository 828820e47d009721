#pragma once

#include <any>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace ferncastle::exception {

// Code addresses of a call stack, resolved to names only when printed.
class Stack {
 public:
  static constexpr size_t kMaxFrames = 32;

  // Captures the caller's stack, leaving out the innermost `skip` frames of the caller.
  static Stack Capture(size_t skip);

  [[nodiscard]] size_t size() const { return addresses_.size(); }
  [[nodiscard]] bool empty() const { return addresses_.empty(); }
  // One frame: two tabs, the function, a line feed, a tab, "file:line", a line
  // feed; "\t\tunknown:0\n" when the address cannot be resolved.
  [[nodiscard]] std::string FormatFrame(size_t index) const;
  // Every frame, in order.
  [[nodiscard]] std::string Format() const;

 private:
  std::vector<const void*> addresses_;
};

// A coded error: a CamelCase code, the error that caused it and the call stack
// of the place that made it.
class Exception : public errors::ErrorValue {
 public:
  [[nodiscard]] virtual std::string Error() const = 0;
  [[nodiscard]] virtual const std::map<std::string, std::any>& GetData() const = 0;
  [[nodiscard]] virtual std::string GetErrorCode() const = 0;
  [[nodiscard]] virtual errors::Error GetInnerError() const = 0;
  // The printf-like forms: 's' is the code and a line feed; 'v' the default
  // form, or with `plus` the detailed form; any other verb writes nothing.
  [[nodiscard]] virtual std::string Format(char verb, bool plus) const = 0;
};

// Makes an exception whose stack begins with the function that called New.
[[gnu::noinline]] errors::Error New(std::string code, errors::Error inner = nullptr);

// The exception an error is, or null.
std::shared_ptr<const Exception> As(const errors::Error& err);
// The code of an exception, or empty text when the error is not one.
std::string Code(const errors::Error& err);

// A thrown value as log lines show it: a standard exception's what(), else
// "unknown fault". The default is the exception being handled.
std::string Describe(const std::exception_ptr& fault = std::current_exception());

}  // namespace ferncastle::exception
