#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/errors.h"
#include "common/io/fd.h"
#include "common/runtime/logger/log.h"
#include "src/handler/version/cache/cache.h"

namespace ferncastle::handler::version {

// Every read of file content for a digest goes through this; tests count bytes.
inline std::function<ssize_t(int fd, char* buffer, size_t size)> readFileContent =
    [](int fd, char* buffer, size_t size) { return ::read(fd, buffer, size); };

// The CPUs the process may run on, at most 4, at least 1.
size_t DefaultWorkers();

// The digest of one listed file, by walk order.
struct HashSlot {
  cache::Digest digest{};
  // When the digest was computed (read before the content), or the record's time when reused.
  int64_t computedAtNs = 0;
  // The identity of the opened file; set when the digest may be kept in the cache.
  std::optional<cache::Identity> identity;
  bool reused = false;
  bool hashed = false;
  // "calculating checksum for <path>: <cause>" when reading failed.
  errors::Error err;
};

// Hashes open files on a few worker threads at the lowest priority, so that
// hashing uses spare CPUs while the walk and its probes go on. Results are kept
// by walk order; the first failure in walk order is the one that counts.
// Memory is bounded: at most `queueLimit` open files wait, and each worker
// reuses one read buffer.
class HashPool {
 public:
  // `workers` 0: every file is hashed at Submit, on the calling thread.
  HashPool(size_t workers, size_t queueLimit, cache::Clock clock, std::shared_ptr<logger::Log> log,
           std::string transactionID);
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;
  ~HashPool();

  // A new slot at the end of the walk order; its index.
  size_t Reserve();
  HashSlot& operator[](size_t index) { return slots_[index]; }
  [[nodiscard]] size_t size() const { return slots_.size(); }

  // Reads and hashes the open file (of `size` bytes) into the slot `index`:
  // on a worker, or on the calling thread when the queue is full. Small files
  // wait for a batch or a Flush before a worker is woken. Files after a known
  // failure are closed unread.
  void Submit(size_t index, io::Fd fd, std::string path, int64_t size);
  // Wakes the workers for what is queued. Not before every probe: waking a
  // worker as each probe starts made 200 probes 13 % slower.
  void Flush();
  // Whether some file has failed; the walk stops taking entries then.
  [[nodiscard]] bool Failed();
  // Waits until every submitted file is done (their descriptors closed).
  void Drain();
  // Drains and ends the workers. The slots may be read afterwards.
  void Finish();
  // The index of the first failed slot in walk order; none when none failed.
  [[nodiscard]] std::optional<size_t> FirstFailure();
  // Files whose content was read.
  [[nodiscard]] size_t FilesRead() const { return filesRead_; }

 private:
  struct Job {
    size_t index;
    HashSlot* slot;  // taken on the walk's thread, which alone grows slots_
    io::Fd fd;
    std::string path;
  };

  void work();
  void hash(Job& job, std::vector<char>& buffer);
  void startWorkers();

  const size_t workers_;
  const size_t queueLimit_;
  const cache::Clock clock_;
  std::shared_ptr<logger::Log> logger_;
  const std::string transactionID_;

  // Elements of a deque stay where they are while it grows: a worker writes
  // its slot while the walk adds more.
  std::deque<HashSlot> slots_;
  std::vector<char> inlineBuffer_;

  std::mutex mu_;
  std::condition_variable work_;  // a job was queued, or the pool stops
  std::condition_variable idle_;  // the queue is empty and no job runs
  std::atomic<bool> failed_{false};
  std::deque<Job> queue_;
  size_t busy_ = 0;
  bool stopping_ = false;
  std::optional<size_t> firstFailure_;
  size_t filesRead_ = 0;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace ferncastle::handler::version
