/*
 * Stands in for the program's logger in tests. Output records each entry as a Line under a mutex,
 * and Enabled decides what reaches it by comparing level orders. The writer, event and sync hooks
 * do nothing, and With hands back the same object. Lines returns a snapshot copy, and Messages
 * flattens it to "LEVEL message" strings so a test can compare a whole log at once.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/logger/log.h"

namespace ferncastle::testkit {

// A logger for tests: keeps every line that passes its level, in order.
class FakeLog final : public logger::Log {
 public:
  struct Line {
    std::string level;  // the six-character name, trimmed ("INFO", "ERROR")
    std::string transaction;
    std::string message;
    std::string file;
    int line = 0;
  };

  // The default is kTRACE, so every level is recorded unless a test asks for a stricter logger.
  explicit FakeLog(logger::LogLevel level = logger::kTRACE) : level_(std::move(level)) {}

  std::shared_ptr<io::WriteCloser> GetWriter() override { return nullptr; }
  void LogEvent(const contextutil::Context* /*context*/, const logger::Event& /*event*/,
                errors::SourceLocation /*where*/) override {}
  logger::LogLevel LogLevel() override { return level_; }
  void SetWriter(std::shared_ptr<io::Writer> /*writer*/) override {}
  errors::Error Sync() override { return nullptr; }
  // With ignores its options and returns this same object, so derived loggers record into the same
  // list.
  logger::Log& With(const std::vector<std::shared_ptr<logger::Option>>& /*options*/) override {
    return *this;
  }
  // An entry passes when its level's order is at most the logger's own order.
  bool Enabled(const logger::LogLevel& level) override { return level.order <= level_.order; }
  void Output(const logger::Entry& entry) override {
    std::string name = entry.level->name;
    // This strips the padding from the level name, so "INFO  " is stored as "INFO".
    while (!name.empty() && name.back() == ' ') {
      name.pop_back();
    }
    // Output may be called from several threads, and Lines copies under the same lock so callers
    // iterate a stable snapshot.
    const std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({name, std::string(entry.transaction), entry.message, entry.location.file,
                      entry.location.line});
  }

  std::vector<Line> Lines() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // "LEVEL message" of every line, for whole comparisons.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      out.push_back(l.level + " " + l.message);
    }
    return out;
  }

 private:
  logger::LogLevel level_;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace ferncastle::testkit
