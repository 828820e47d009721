/*
 * Builds coded errors that carry a code, an inner error and the raw stack addresses of where they
 * were made, and offers helpers to recognise them and to describe thrown values. New hands off to
 * a never-inlined helper that builds exceptionImpl with Stack::Capture(2), so the recorded stack
 * starts at New's caller. Addresses are turned into names only when Format prints them: the
 * default form shows the first frame and the detailed form shows every frame, each followed by the
 * inner error's matching form. Text and Error give the code alone.
 */
#include "common/exception/exception.h"

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <fmt/format.h>

#include <boost/stacktrace.hpp>

namespace ferncastle::exception {
namespace {

class exceptionImpl final : public Exception {
 public:
  exceptionImpl(std::string code, errors::Error cause, Stack stack)
      : errorCode(std::move(code)), inner(std::move(cause)), callers(std::move(stack)) {}

  [[nodiscard]] std::string Text() const override { return errorCode; }
  [[nodiscard]] std::string Default() const override { return Format('v', false); }
  [[nodiscard]] std::string Detailed() const override { return Format('v', true); }
  [[nodiscard]] errors::Error Inner() const override { return inner; }

  [[nodiscard]] std::string Error() const override { return errorCode; }
  [[nodiscard]] const std::map<std::string, std::any>& GetData() const override { return data; }
  [[nodiscard]] std::string GetErrorCode() const override { return errorCode; }
  [[nodiscard]] errors::Error GetInnerError() const override { return inner; }

  // With a chain such as ErrConfigReading over JSONFileNotFound, 'v' gives the outer code, then
  // its frame or frames, then the inner error's own default or detailed form with one more line
  // feed after it. If the inner error is also an exception, its frames show up there too.
  [[nodiscard]] std::string Format(char verb, bool plus) const override {
    if (verb == 's') {
      return errorCode + "\n";
    }
    if (verb != 'v') {
      return "";
    }
    std::string out = errorCode + "\n";
    if (plus) {
      out += callers.Format();
    } else if (!callers.empty()) {
      out += callers.FormatFrame(0);
    }
    if (inner) {
      out += (plus ? inner->Detailed() : inner->Default()) + "\n";
    }
    return out;
  }

 private:
  std::string errorCode;
  errors::Error inner;
  Stack callers;
  std::map<std::string, std::any> data;
};

[[gnu::noinline]] errors::Error newException(std::string code, errors::Error inner) {
  // Leave out this function and New.
  return std::make_shared<exceptionImpl>(std::move(code), std::move(inner), Stack::Capture(2));
}

}  // namespace

// Only the addresses are kept here, at most kMaxFrames of them. Names, files and lines are looked
// up later, in FormatFrame.
Stack Stack::Capture(size_t skip) {
  Stack stack;
  // One more for Capture itself.
  const boost::stacktrace::stacktrace trace(skip + 1, kMaxFrames);
  stack.addresses_.reserve(trace.size());
  for (const auto& frame : trace) {
    stack.addresses_.push_back(frame.address());
  }
  return stack;
}

std::string Stack::FormatFrame(size_t index) const {
  // A frame is rebuilt from the stored address, and its symbols are looked up at print time. When
  // the name is empty, the file and line are not looked up at all.
  const boost::stacktrace::frame frame(addresses_.at(index));
  const std::string name = frame.name();
  if (name.empty()) {
    return "\t\tunknown:0\n";
  }
  std::string file = frame.source_file();
  const size_t line = frame.source_line();
  if (file.empty()) {
    file = "unknown";
  }
  return fmt::format("\t\t{}\n\t{}:{}\n", name, file, line);
}

std::string Stack::Format() const {
  std::string out;
  for (size_t i = 0; i < addresses_.size(); ++i) {
    out += FormatFrame(i);
  }
  return out;
}

errors::Error New(std::string code, errors::Error inner) {
  return newException(std::move(code), std::move(inner));
}

std::shared_ptr<const Exception> As(const errors::Error& err) {
  // This gives null both for a null error and for an error that is not an Exception, and Code
  // turns that null into empty text.
  return std::dynamic_pointer_cast<const Exception>(err);
}

std::string Code(const errors::Error& err) {
  const auto e = As(err);
  return e ? e->GetErrorCode() : "";
}

// The null check has to come first, since calling rethrow_exception on a null pointer is
// undefined. Rethrowing inside try lets the catch clauses pick by type, so every std::exception
// subclass gives its what().
std::string Describe(const std::exception_ptr& fault) {
  if (!fault) {
    return "unknown fault";
  }
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace ferncastle::exception
