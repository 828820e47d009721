/*
 * Keeps a process-wide registry of named loggers and implements them. Create, Update and
 * GetViaName work under the registry mutex. Each logger holds its configuration, writer, JSON
 * pipeline, event data and context in an immutable state that is swapped whole, so readers take a
 * snapshot without locking while setters copy, change and store it under the logger's own mutex. A
 * level call passes Enabled, then Output writes a text line to the writer or a JSON line through
 * the pipeline, depending on LogFormat.
 */
#include "common/runtime/logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "common/runtime/logger/json_format.h"
#include "common/runtime/logger/logger_impl.h"
#include "common/runtime/logger/rotating_file.h"
#include "common/runtime/logger/text_format.h"
#include "common/runtime/logger/writers.h"
#include "common/runtime/util/util.h"
#include "common/unicode/unicode.h"

namespace ferncastle::logger {
namespace {

// 1024 × 1024 bytes; openDestination scales the configured size in MB by it.
constexpr int64_t kBytesPerMB = 1048576;
// Shutdown waits this long at most for log-file clean-ups: an unfinished
// compression is done at the next rotation, so the exit need not wait long.
constexpr auto kShutdownWait = std::chrono::seconds(2);

// Loggers by name; the mutex guards the map, and createLocked expects it to be held.
struct registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<loggerImpl>> loggers;
};

// When the name is taken, the existing logger comes back together with an error, so a caller may
// use either. Otherwise a new loggerImpl is built from the host name and service fields,
// configured through setOutput and registered.
errors::Result<std::shared_ptr<Log>> createLocked(registry& r, Config config) {
  // An empty format means text; Output writes JSON only when the format is exactly JSON.
  if (config.LogFormat.empty()) {
    config.LogFormat = "Text";
  }
  const std::string name = config.name();
  if (auto found = r.loggers.find(name); found != r.loggers.end()) {
    return {found->second,
            errors::New(fmt::format("LoggerAlreadyInitialized for name :: {} and File :: {}", name,
                                    config.fileName()))};
  }
  config.Filler = config.filler();
  const std::string hostName = util::Hostname(config.Filler);
  config.serviceName();
  Service service{config.ServiceName,       config.ServiceVersion, config.ServiceOwner,
                  config.BuildNumber,       config.CommitSHA,      config.BuildVersion,
                  config.CurrentEnvironment};
  auto logger = std::make_shared<loggerImpl>(hostName, Host{hostName}, std::move(service));
  logger->setOutput(std::move(config));
  r.loggers.emplace(name, logger);
  return {logger, nullptr};
}

registry& loggers() {
  // Made on first use, with "Discard-Logger" always taken; never destroyed,
  // so logging stays possible while the process ends.
  static registry* r = [] {
    auto* made = new registry();
    Config discard;
    discard.Name = "Discard-Logger";
    discard.Destination = kDISCARD;
    // Locked only because createLocked requires it; other threads wait for the static initializer
    // to finish.
    const std::lock_guard<std::mutex> lock(made->mutex);
    (void)createLocked(*made, std::move(discard));
    return made;
  }();
  return *r;
}

std::shared_ptr<io::WriteCloser> openDestination(Config& config) {
  const Destination& d = config.Destination;
  if (d == kSTDOUT) {
    return StdoutWriter();
  }
  if (d == kSTDERR) {
    return StderrWriter();
  }
  if (d == kFILE) {
    // The limits come from the configuration; keep the byte count in range.
    const int64_t mb = config.maxSize();
    // Clamps instead of overflowing: 100 MB gives 104857600 bytes, while any MB count above the
    // maximum divided by 1048576 gives the largest int64_t.
    const int64_t bytes = mb > std::numeric_limits<int64_t>::max() / kBytesPerMB
                              ? std::numeric_limits<int64_t>::max()
                              : mb * kBytesPerMB;
    RotatingFileOptions options;
    options.fileName = config.fileName();
    options.maxBytes = bytes;
    options.maxBackups = config.maxBackups();
    options.maxAgeDays = config.maxAge();
    options.compress = true;
    return std::make_shared<RotatingFile>(std::move(options));
  }
  // DISCARD and any other destination end here.
  return DiscardWriter();
}

class eventDataOption final : public Option {
 public:
  explicit eventDataOption(eventData data) : data_(std::move(data)) {}
  void apply(Log& logger) override {
    // Only the registry's loggerImpl takes event data; on any other Log this option does nothing.
    if (auto* impl = dynamic_cast<loggerImpl*>(&logger)) {
      impl->setData(data_);
    }
  }

 private:
  eventData data_;
};

class contextOption final : public Option {
 public:
  explicit contextOption(contextutil::Context context) : context_(std::move(context)) {}
  void apply(Log& logger) override {
    if (auto* impl = dynamic_cast<loggerImpl*>(&logger)) {
      impl->setContext(context_);
    }
  }

 private:
  contextutil::Context context_;
};

}  // namespace

loggerImpl::loggerImpl(std::string hostName_, logger::Host host_, logger::Service service_)
    : current_(std::make_shared<const state>()),
      hostName(std::move(hostName_)),
      host(std::move(host_)),
      service(std::move(service_)) {}

// A snapshot that stays valid while a setter swaps in a newer state.
std::shared_ptr<const loggerImpl::state> loggerImpl::load() const { return current_.load(); }

void loggerImpl::store(std::shared_ptr<const state> next) {
  // The level order is cached apart from the state so Enabled reads a single atomic integer; it is
  // set before the state itself is swapped.
  levelOrder_.store(next->config.logLevel().order, std::memory_order_relaxed);
  current_.store(std::move(next));
}

void loggerImpl::setOutput(Config config) {
  const std::lock_guard<std::mutex> lock(mutex);
  // Copy-on-write: the current state is copied, changed and stored, so concurrent readers keep a
  // consistent snapshot.
  auto next = std::make_shared<state>(*load());
  if (next->writer) {
    (void)next->writer->Close();
  }
  // Only orders 1 to 4 are accepted; a default-constructed Destination has order 0 and becomes
  // FILE here.
  if (config.Destination.order < 1 || config.Destination.order > 4) {
    config.Destination = kFILE;
  }
  // Text lines name the service; an Update may leave it empty.
  config.serviceName();
  next->writer = openDestination(config);
  // FILE: JSON lines go to the same rotating file, one per line.
  next->logger = std::make_shared<jsonPipeline>(buildPipelineConfig(config, next->writer));
  next->config = std::move(config);
  store(std::move(next));
}

void loggerImpl::setData(eventData data) {
  const std::lock_guard<std::mutex> lock(mutex);
  auto next = std::make_shared<state>(*load());
  next->data = std::move(data);
  store(std::move(next));
}

void loggerImpl::setContext(contextutil::Context context) {
  const std::lock_guard<std::mutex> lock(mutex);
  auto next = std::make_shared<state>(*load());
  next->ctx = std::move(context);
  store(std::move(next));
}

std::shared_ptr<io::WriteCloser> loggerImpl::GetWriter() { return load()->writer; }

logger::LogLevel loggerImpl::LogLevel() { return load()->config.logLevel(); }

void loggerImpl::SetWriter(std::shared_ptr<io::Writer> writer) {
  const std::lock_guard<std::mutex> lock(mutex);
  auto next = std::make_shared<state>(*load());
  if (next->writer) {
    (void)next->writer->Close();
  }
  // The given writer is held through nopCloser, the object that a later setOutput or SetWriter
  // closes.
  next->writer = std::make_shared<nopCloser>(std::move(writer));
  store(std::move(next));
}

errors::Error loggerImpl::Sync() {
  const auto current = load();
  return current->logger ? current->logger->Sync() : nullptr;
}

Log& loggerImpl::With(const std::vector<std::shared_ptr<Option>>& options) {
  for (const auto& option : options) {
    // Null options are skipped; the rest apply in order, each on the state left by the one before.
    if (option) {
      option->apply(*this);
    }
  }
  return *this;
}

bool loggerImpl::Enabled(const logger::LogLevel& level) {
  // A higher order is more verbose: with INFO (40) configured, ERROR (20) passes and DEBUG (50)
  // does not.
  return level.order <= levelOrder_.load(std::memory_order_relaxed);
}

void loggerImpl::Output(const Entry& entry) {
  const auto current = load();
  // Negative WithLevel depths count as zero, so the resolved frame is never nearer than the
  // configured depth.
  const int64_t extra = current->config.calldepth() + std::max(entry.extraDepth, 0);
  const Caller caller = ResolveCaller(entry.location, extra);
  // C operations carry no transaction; their context takes its place.
  const std::string_view transaction = entry.fromContext ? std::string_view() : entry.transaction;
  const logger::LogLevel& level = entry.level != nullptr ? *entry.level : kINFO;
  // Any format but exactly JSON, including Text, writes a text line.
  if (current->config.LogFormat != "JSON") {
    writeText(*current, transaction, caller, level.name, entry.message);
    return;
  }
  std::optional<DataMap> data;
  // Event data set through EventDataOption is attached only when it holds a value.
  if (current->data.value.has_value()) {
    data = DataMap{{current->data.key, current->data.value}};
  }
  // The entry's own context wins for C operations; otherwise the one set by ContextOption is used,
  // if any.
  const contextutil::Context* context = entry.fromContext ? entry.context
                                        : current->ctx    ? &*current->ctx
                                                          : nullptr;
  jsonFormat(*current, caller, level, structureLogData(entry.message, data, context, transaction));
}

void loggerImpl::LogEvent(const contextutil::Context* context, const Event& event,
                          errors::SourceLocation where) {
  const auto current = load();
  // The caller of LogEvent, moved out by RelativeCallDepth.
  const Caller caller = ResolveCaller(where, current->config.calldepth());
  LogContent content{event, getResourceFromContext(context, "")};
  if (current->config.LogFormat == "JSON") {
    // Events skip the level gate; this level only carries the event's own level name, which
    // jsonFormat trims into the event.
    const logger::LogLevel level{0, event.LogLevel, ""};
    jsonFormat(*current, caller, level, std::move(content));
    return;
  }
  auto [message, err] = EncodeContent(content);
  // When encoding fails, the text line falls back to the printed form of the content.
  if (err) {
    message = PrintContent(content);
  }
  writeText(*current, "", caller, event.LogLevel, message);
}

void loggerImpl::jsonFormat(const state& current, const Caller& caller,
                            const logger::LogLevel& level, LogContent content) {
  if (!current.logger) {
    return;
  }
  // The date is stamped here and passed to Check with the severity; a line that Check refuses is
  // dropped.
  content.Event.Date = NowUTC();
  content.Event.LogLevel = std::string(unicode::TrimSpace(level.name));
  if (!current.logger->Check(severityOf(level), content.Event.Date)) {
    return;
  }
  current.logger->Write(JSONLine(caller, content, host, service));
}

void loggerImpl::writeText(const state& current, std::string_view transaction, const Caller& caller,
                           std::string_view levelName, std::string_view message) {
  const std::string line = TextLine(NowUTC(), hostName, current.config.ServiceName, transaction,
                                    caller, levelName, message);
  if (current.writer) {
    (void)current.writer->Write(line);  // a lost line must not disturb the caller
  }
}

errors::Result<std::shared_ptr<Log>> Create(Config config) {
  registry& r = loggers();
  const std::lock_guard<std::mutex> lock(r.mutex);
  return createLocked(r, std::move(config));
}

errors::Result<std::shared_ptr<Log>> Update(Config config) {
  registry& r = loggers();
  const std::lock_guard<std::mutex> lock(r.mutex);
  const std::string name = config.name();
  auto found = r.loggers.find(name);
  if (found == r.loggers.end()) {
    // An unknown name is created as by Create; a known one is reconfigured in place, so everyone
    // holding that logger sees the new output.
    return createLocked(r, std::move(config));
  }
  found->second->setOutput(std::move(config));
  return {found->second, nullptr};
}

std::shared_ptr<Log> GetViaName(const std::string& name) {
  const std::string processName = util::ProcessName();
  // An empty name means the process name, the only logger made on demand; asking for any other
  // missing name ends the process.
  const std::string wanted = name.empty() ? processName : name;
  registry& r = loggers();
  const std::lock_guard<std::mutex> lock(r.mutex);
  if (auto found = r.loggers.find(wanted); found != r.loggers.end()) {
    return found->second;
  }
  if (wanted == processName) {
    return createLocked(r, Config{}).value;
  }
  // Asking for a logger nobody made is a programming error.
  std::fprintf(stderr, "logger with Name: %s does not exist\n", wanted.c_str());
  std::fflush(stderr);
  std::abort();
}

std::shared_ptr<Log> Get() { return GetViaName(util::ProcessName()); }

void Shutdown() {
  (void)WaitForCleanups(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownWait));
  std::vector<std::shared_ptr<loggerImpl>> all;
  {
    registry& r = loggers();
    const std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& [name, logger] : r.loggers) {
      all.push_back(logger);
    }
  }
  for (const auto& logger : all) {
    (void)logger->Sync();
  }
}

std::shared_ptr<Option> EventDataOption(std::string key, std::any value) {
  // The option keeps the key and value and hands them to setData when it is applied through With.
  return std::make_shared<eventDataOption>(eventData{std::move(value), std::move(key)});
}

std::shared_ptr<Option> ContextOption(const contextutil::Context& context) {
  return std::make_shared<contextOption>(context);
}

}  // namespace ferncastle::logger
