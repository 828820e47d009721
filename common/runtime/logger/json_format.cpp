/*
 * Builds and writes the JSON-line form of log entries. buildPipelineConfig turns a Config and an
 * optional file writer into a severity gate and a list of outputs. jsonPipeline::Check applies the
 * gate and then a per-severity sampler, and Write sends a finished line to each output under a
 * lock. The content of a line comes from structureLogData and getResourceFromContext, and JSONLine
 * serialises it together with the caller, the host and the service.
 */
#include "common/runtime/logger/json_format.h"

#include <fmt/format.h>
#include <unistd.h>

#include "common/runtime/logger/writers.h"

namespace ferncastle::logger {
namespace {

// Maps debug to dpanic (-1 to 3) onto the indices 0 to 4 of the sampler's five counters.
size_t slot(severity level) { return static_cast<size_t>(static_cast<int>(level) + 1); }

int64_t nanosOf(const timeutil::Time& when) {
  // Saturated, so the zero time cannot overflow.
  return when.Sub(timeutil::Time::FromUnix(0)).count();
}

}  // namespace

severity severityOf(const LogLevel& level) {
  // Levels are compared as whole records, so a record that only carries a level word, such as
  // order 0 with the name WARN, matches none of them and falls to info.
  if (level == kTRACE || level == kDEBUG) {
    return severity::debug;
  }
  if (level == kINFO) {
    return severity::info;
  }
  if (level == kWARN) {
    return severity::warn;
  }
  if (level == kERROR) {
    return severity::error;
  }
  if (level == kFATAL) {
    return severity::dpanic;
  }
  return severity::info;
}

bool sampler::Allow(severity level, const timeutil::Time& when) {
  // Each severity has its own counter, so warnings do not use up the quota for info entries.
  counter& c = counters_.at(slot(level));
  const int64_t now = nanosOf(when);
  uint64_t n = 0;
  int64_t resetAfter = c.resetAt.load();
  // resetAt holds the end of the current window; while that end lies ahead, the entry only adds to
  // the count.
  if (resetAfter > now) {
    n = c.count.fetch_add(1) + 1;
  } else {
    // A new window: the first entry of it opens it.
    c.count.store(1);
    // The new window ends one second after this entry, capped at the largest value so that a time
    // near the limit cannot wrap around.
    const int64_t next = now > std::numeric_limits<int64_t>::max() - kTickNanos
                             ? std::numeric_limits<int64_t>::max()
                             : now + kTickNanos;
    // If the compare-exchange succeeds, this entry opened the window and is number 1; if another
    // thread moved resetAt first, this entry is counted into that thread's window.
    n = c.resetAt.compare_exchange_strong(resetAfter, next) ? 1 : c.count.fetch_add(1) + 1;
  }
  // With 100 and 100, entries 1 to 100 pass, then 200, 300 and so on; entry 150 gives 50 % 100 =
  // 50 and is dropped.
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

pipelineConfig buildPipelineConfig(const Config& config,
                                   const std::shared_ptr<io::Writer>& fileOutput) {
  pipelineConfig out;
  // The raw field is read, not logLevel(), so unset and OFF both reach the last branch and gate at
  // info.
  const LogLevel level = config.LogLevel;
  if (level == kTRACE || level == kDEBUG) {
    out.gate = severity::debug;
  } else if (level == kWARN) {
    out.gate = severity::warn;
  } else if (level == kERROR) {
    out.gate = severity::error;
  } else if (level == kFATAL) {
    out.gate = severity::dpanic;
  } else {
    out.gate = severity::info;  // INFO, OFF and unset
  }
  if (config.Destination == kSTDOUT) {
    out.outputs.push_back(std::make_shared<streamWriter>(STDOUT_FILENO));
  } else if (config.Destination == kSTDERR) {
    out.outputs.push_back(std::make_shared<streamWriter>(STDERR_FILENO));
  } else if (config.Destination == kFILE && fileOutput) {
    out.outputs.push_back(fileOutput);
  }
  return out;
}

jsonPipeline::jsonPipeline(pipelineConfig config) : config_(std::move(config)) {}

bool jsonPipeline::Check(severity level, const timeutil::Time& when) {
  // The gate and the empty-output test come before the sampler, so entries dropped here never use
  // sampling quota.
  if (level < config_.gate || config_.outputs.empty()) {
    return false;
  }
  return sampler_.Allow(level, when);
}

void jsonPipeline::Write(std::string_view line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& output : config_.outputs) {
    // A failure on one output is reported, and the loop goes on to the next output; Write itself
    // returns nothing.
    if (auto err = output->Write(line); err) {
      // The pipeline's own failures go to standard error; the caller goes on.
      streamWriter stderrWriter(STDERR_FILENO);
      (void)stderrWriter.Write(fmt::format(
          "{} write error: {}\n", timeutil::NowUTC().FormatRFC3339Nano(), errors::Text(err)));
    }
  }
}

errors::Error jsonPipeline::Sync() { return nullptr; }  // every line is written at once

Resource getResourceFromContext(const contextutil::Context* context, std::string_view transaction) {
  contextutil::contextData data;
  if (context != nullptr) {
    if (auto found = contextutil::GetContextData(*context)) {
      data = std::move(*found);
    }
  }
  // The context's own transaction identifier wins; `transaction` only fills an empty one, and if
  // both are empty CorrelationID stays empty.
  if (data.TransactionID.empty()) {
    data.TransactionID = std::string(transaction);
  }
  Resource r;
  r.ClientID = data.ClientID;
  r.PartnerID = data.PartnerID;
  r.CorrelationID = data.TransactionID;
  r.RequestID = data.RequestID;
  r.UserID = data.UserID;
  r.CompanyID = data.CompanyID;
  r.SiteID = data.SiteID;
  r.AgentID = data.AgentID;
  r.EndpointID = data.EndpointID;
  return r;
}

LogContent structureLogData(std::string message, const std::optional<DataMap>& data,
                            const contextutil::Context* context, std::string_view transaction) {
  LogContent content;
  content.Event.Message = std::move(message);
  // Data is copied only when given, so an absent map and an empty one both leave Event.Data empty.
  if (data) {
    content.Event.Data = *data;
  }
  content.Resource = getResourceFromContext(context, transaction);
  return content;
}

std::string JSONLine(const Caller& caller, const LogContent& content, const Host& host,
                     const Service& service) {
  ObjectEncoder enc;
  enc.OpenObject();
  if (caller.known) {
    enc.AddString("Caller", fmt::format("{}:{}", TrimmedPath(caller.file), caller.line));
  }
  enc.AddObject("Event", content.Event);
  enc.AddObject("Host", host);
  enc.AddObject("Service", service);
  enc.AddObject("Resource", content.Resource);
  enc.CloseObject();
  std::string line = enc.Finish();
  line.push_back('\n');
  return line;
}

}  // namespace ferncastle::logger
