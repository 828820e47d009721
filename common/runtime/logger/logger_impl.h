#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/contextutil/context.h"
#include "common/io/io.h"
#include "common/runtime/logger/caller.h"
#include "common/runtime/logger/config.h"
#include "common/runtime/logger/entity.h"
#include "common/runtime/logger/log.h"

namespace ferncastle::logger {

class jsonPipeline;

// Event data added to JSON lines: one value under one key.
struct eventData {
  std::any value;
  std::string key;
};

// The one implementation of Log.
//
// What Update, SetWriter and With replace (output, configuration, JSON
// pipeline, event data, context) forms one snapshot that is swapped whole, so
// a line written while the output changes sees either the old or the new
// setting, never a half-replaced one.
class loggerImpl final : public Log {
 public:
  loggerImpl(std::string hostName, logger::Host host, logger::Service service);

  std::shared_ptr<io::WriteCloser> GetWriter() override;
  void LogEvent(const contextutil::Context* context, const Event& event,
                errors::SourceLocation where) override;
  logger::LogLevel LogLevel() override;
  void SetWriter(std::shared_ptr<io::Writer> writer) override;
  errors::Error Sync() override;
  Log& With(const std::vector<std::shared_ptr<Option>>& options) override;
  bool Enabled(const logger::LogLevel& level) override;
  void Output(const Entry& entry) override;

  // Installs a configuration: closes the current output and opens the one
  // of its destination, and rebuilds the JSON pipeline.
  void setOutput(Config config);
  void setData(eventData data);
  void setContext(contextutil::Context context);

 private:
  struct state {
    std::shared_ptr<io::WriteCloser> writer;
    Config config;
    std::shared_ptr<jsonPipeline> logger;
    eventData data;
    std::optional<contextutil::Context> ctx;
  };

  [[nodiscard]] std::shared_ptr<const state> load() const;
  void store(std::shared_ptr<const state> next);
  void writeText(const state& current, std::string_view transaction, const Caller& caller,
                 std::string_view levelName, std::string_view message);
  // Writes one JSON line through the pipeline, unless its gate or sampling drops it.
  void jsonFormat(const state& current, const Caller& caller, const logger::LogLevel& level,
                  LogContent content);

  std::atomic<std::shared_ptr<const state>> current_;
  std::atomic<int> levelOrder_{0};
  std::string hostName;
  logger::Host host;
  logger::Service service;
  std::mutex mutex;  // held while the output is replaced
};

}  // namespace ferncastle::logger
