#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/io/file.h"
#include "common/io/io.h"
#include "common/timeutil/time.h"

namespace ferncastle::logger {

struct RotatingFileOptions {
  std::string fileName;
  int64_t maxBytes = 0;    // a write that would pass it rotates first
  int64_t maxBackups = 0;  // backups kept; 0 keeps all
  int64_t maxAgeDays = 0;  // older backups are deleted; 0 keeps them whatever their age
  bool compress = true;    // gzip backups
  // Time stamps of backup names and the age limit, in UTC.
  std::function<timeutil::Time()> now = timeutil::NowUTC;
};

// A log file that moves itself aside before a write would take it past its
// limit. Backups sit beside it as <name>-<UTC stamp><ext>, are compressed with
// gzip and pruned by a clean-up task that runs on a worker thread. Writes are
// serialised; the file is opened on the first write.
class RotatingFile final : public io::WriteCloser {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile() override;

  // Writes all of `data`, or refuses it when it is larger than the limit.
  errors::Error Write(std::string_view data) override;
  // Closes the file; a later write opens it again.
  errors::Error Close() override;
  // Moves the current file aside now and starts a fresh one.
  errors::Error Rotate();

  [[nodiscard]] const RotatingFileOptions& Options() const { return options_; }

 private:
  errors::Error openExistingOrNew(size_t writeLen);
  errors::Error openNew();
  errors::Error closeFile();
  void scheduleCleanup();

  RotatingFileOptions options_;
  std::mutex mutex_;
  io::File file_;
  int64_t size_ = 0;
};

// The backup name of a log file for a time stamp:
// /d/app.log at 2024-03-05 09:07:02.004 UTC gives /d/app-2024-03-05T09-07-02.004.log.
std::string BackupName(const std::string& fileName, const timeutil::Time& at);
// The time stamp of a backup name of `fileName` (plain or ".gz"), if it is one.
std::optional<timeutil::Time> BackupTime(const std::string& fileName, const std::string& candidate);

// Waits until every scheduled clean-up has finished, at most `limit`.
// True when nothing is left to do.
bool WaitForCleanups(std::chrono::milliseconds limit);

}  // namespace ferncastle::logger
