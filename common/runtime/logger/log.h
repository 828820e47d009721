#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/errors/source_location.h"
#include "common/io/io.h"
#include "common/runtime/logger/level.h"

namespace ferncastle::contextutil {
class Context;
}  // namespace ferncastle::contextutil

namespace ferncastle::logger {

struct Event;
class Log;

// A message template checked against its arguments at compile time, together
// with the location of the statement that logs it.
template <typename... Args>
struct Fmt {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval Fmt(const S& text,  // NOLINT(google-explicit-constructor): the call-site idiom
                errors::SourceLocation where = errors::SourceLocation::current())
      : format(text), location(where) {}

  fmt::format_string<Args...> format;
  errors::SourceLocation location;
};

template <typename... Args>
using Format = Fmt<std::type_identity_t<Args>...>;

// One line to write, after the level gate has let it pass.
struct Entry {
  const LogLevel* level = nullptr;
  std::string_view transaction;
  const contextutil::Context* context = nullptr;  // the C operations only
  bool fromContext = false;                       // a C operation: transaction empty
  errors::SourceLocation location;                // the code that called the operation
  int extraDepth = 0;                             // WithLevel: frames further out
  std::string message;
};

// Changes a logger in place; the only way to set its event data and context.
class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(Log& logger) = 0;
};

// The logger every part of the program writes through. The level operations
// take the transaction first; Error and Fatal take a CamelCase code, which is
// written in front of the message.
class Log {
 public:
  virtual ~Log() = default;

  template <typename... Args>
  void Debug(std::string_view transaction, Format<Args...> f, Args&&... args) {
    emit(kDEBUG, transaction, nullptr, 0, nullptr, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void DebugC(const contextutil::Context& context, Format<Args...> f, Args&&... args) {
    emit(kDEBUG, {}, &context, 0, nullptr, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void DebugWithLevel(std::string_view transaction, int depth, Format<Args...> f, Args&&... args) {
    emit(kDEBUG, transaction, nullptr, depth, nullptr, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(std::string_view transaction, std::string_view code, Format<Args...> f,
             Args&&... args) {
    emit(kERROR, transaction, nullptr, 0, &code, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void ErrorC(const contextutil::Context& context, std::string_view code, Format<Args...> f,
              Args&&... args) {
    emit(kERROR, {}, &context, 0, &code, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void ErrorWithLevel(std::string_view transaction, int depth, std::string_view code,
                      Format<Args...> f, Args&&... args) {
    emit(kERROR, transaction, nullptr, depth, &code, f, std::forward<Args>(args)...);
  }
  // Writes at FATAL; the process goes on.
  template <typename... Args>
  void Fatal(std::string_view transaction, std::string_view code, Format<Args...> f,
             Args&&... args) {
    emit(kFATAL, transaction, nullptr, 0, &code, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void FatalC(const contextutil::Context& context, std::string_view code, Format<Args...> f,
              Args&&... args) {
    emit(kFATAL, {}, &context, 0, &code, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void FatalWithLevel(std::string_view transaction, int depth, std::string_view code,
                      Format<Args...> f, Args&&... args) {
    emit(kFATAL, transaction, nullptr, depth, &code, f, std::forward<Args>(args)...);
  }

  // The current output.
  virtual std::shared_ptr<io::WriteCloser> GetWriter() = 0;

  template <typename... Args>
  void Info(std::string_view transaction, Format<Args...> f, Args&&... args) {
    emit(kINFO, transaction, nullptr, 0, nullptr, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void InfoC(const contextutil::Context& context, Format<Args...> f, Args&&... args) {
    emit(kINFO, {}, &context, 0, nullptr, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void InfoWithLevel(std::string_view transaction, int depth, Format<Args...> f, Args&&... args) {
    emit(kINFO, transaction, nullptr, depth, nullptr, f, std::forward<Args>(args)...);
  }

  // A structured event; no level filter is applied by the logger.
  virtual void LogEvent(const contextutil::Context* context, const Event& event,
                        errors::SourceLocation where = errors::SourceLocation::current()) = 0;
  // The configured level, or INFO when unset.
  virtual logger::LogLevel LogLevel() = 0;
  // Replaces the output; the given writer is never closed by the logger.
  virtual void SetWriter(std::shared_ptr<io::Writer> writer) = 0;
  // Flushes the JSON line output.
  virtual errors::Error Sync() = 0;

  template <typename... Args>
  void Trace(std::string_view transaction, Format<Args...> f, Args&&... args) {
    emit(kTRACE, transaction, nullptr, 0, nullptr, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void TraceC(const contextutil::Context& context, Format<Args...> f, Args&&... args) {
    emit(kTRACE, {}, &context, 0, nullptr, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void TraceWithLevel(std::string_view transaction, int depth, Format<Args...> f, Args&&... args) {
    emit(kTRACE, transaction, nullptr, depth, nullptr, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(std::string_view transaction, Format<Args...> f, Args&&... args) {
    emit(kWARN, transaction, nullptr, 0, nullptr, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void WarnC(const contextutil::Context& context, Format<Args...> f, Args&&... args) {
    emit(kWARN, {}, &context, 0, nullptr, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void WarnWithLevel(std::string_view transaction, int depth, Format<Args...> f, Args&&... args) {
    emit(kWARN, transaction, nullptr, depth, nullptr, f, std::forward<Args>(args)...);
  }

  // Applies each option to this logger, in order, and returns this same logger.
  virtual Log& With(const std::vector<std::shared_ptr<Option>>& options) = 0;

  // True when lines of the level are written; checked before any formatting.
  [[nodiscard]] virtual bool Enabled(const logger::LogLevel& level) = 0;
  // Writes one line that passed the level gate.
  virtual void Output(const Entry& entry) = 0;

 private:
  template <typename... Args>
  void emit(const logger::LogLevel& level, std::string_view transaction,
            const contextutil::Context* context, int depth, const std::string_view* code,
            const Fmt<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!Enabled(level)) {
      return;
    }
    Entry entry;
    entry.level = &level;
    entry.transaction = transaction;
    entry.context = context;
    entry.fromContext = context != nullptr;
    entry.location = f.location;
    entry.extraDepth = depth;
    if (code != nullptr) {
      entry.message.append(*code);
      entry.message.push_back(' ');
    }
    fmt::format_to(std::back_inserter(entry.message), f.format, std::forward<Args>(args)...);
    Output(entry);
  }
};

}  // namespace ferncastle::logger
