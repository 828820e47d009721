#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contextutil/context.h"
#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/runtime/logger/caller.h"
#include "common/runtime/logger/config.h"
#include "common/runtime/logger/entity.h"
#include "common/timeutil/time.h"

namespace ferncastle::logger {

// Severities of the JSON line pipeline. dpanic is the one above error that,
// outside development mode, only logs.
enum class severity : int8_t { debug = -1, info = 0, warn = 1, error = 2, dpanic = 3 };

// The severity a level record logs at: TRACE and DEBUG debug, INFO info,
// WARN warn, ERROR error, FATAL dpanic; any other record (OFF, unset, the
// levels of LogEvent) info.
severity severityOf(const LogLevel& level);

// Admits the first `first` entries of each severity per one-second window,
// then every `thereafter`-th. The window opens with the first entry counted.
class sampler {
 public:
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  static constexpr int64_t kTickNanos = 1000000000;

  bool Allow(severity level, const timeutil::Time& when);

 private:
  struct counter {
    std::atomic<int64_t> resetAt{std::numeric_limits<int64_t>::min()};
    std::atomic<uint64_t> count{0};
  };
  std::array<counter, 5> counters_;
};

// What the pipeline is built from (a Config and the logger's file output).
struct pipelineConfig {
  severity gate = severity::info;  // lowest severity written
  std::vector<std::shared_ptr<io::Writer>> outputs;
};

// FILE: the log file; STDOUT and STDERR: the stream; MEMORY, DISCARD and
// anything else: no output.
pipelineConfig buildPipelineConfig(const Config& config,
                                   const std::shared_ptr<io::Writer>& fileOutput);

// The JSON line pipeline: severity gate, sampling, then one write per line
// to each output. Writes are serialised; failures go to standard error.
class jsonPipeline {
 public:
  explicit jsonPipeline(pipelineConfig config);

  // True when an entry of the severity at `when` is to be written; counts it.
  bool Check(severity level, const timeutil::Time& when);
  void Write(std::string_view line);
  errors::Error Sync();

 private:
  pipelineConfig config_;
  sampler sampler_;
  std::mutex mutex_;
};

// The request identifiers of a line: a context's record (its transaction
// identifier, else `transaction`, as the correlation identifier), or only
// `transaction`.
Resource getResourceFromContext(const contextutil::Context* context, std::string_view transaction);

// The content of a level operation: the message, the event data when there
// is some, and the resource.
LogContent structureLogData(std::string message, const std::optional<DataMap>& data,
                            const contextutil::Context* context, std::string_view transaction);

// One JSON line: "Caller" when known, then the objects "Event", "Host",
// "Service" and "Resource"; compact, ending in a line feed.
std::string JSONLine(const Caller& caller, const LogContent& content, const Host& host,
                     const Service& service);

}  // namespace ferncastle::logger
