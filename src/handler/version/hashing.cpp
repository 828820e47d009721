#include "src/handler/version/hashing.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/checksum/digest.h"
#include "common/io/io.h"

namespace ferncastle::handler::version {
namespace {

constexpr size_t kMaxWorkers = 4;
// Waking a worker costs more than hashing a small file: files are handed over
// in batches, and a file this large wakes one at once.
constexpr size_t kBatch = 8;
constexpr int64_t kWakeBytes = int64_t{256} << 10;
// The lowest priority: a probe's one-second deadline never loses to hashing.
constexpr int kWorkerNice = 19;

// Reads an open file through readFileContent; errors name the file's path.
class ContentReader final : public io::Reader {
 public:
  ContentReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  errors::Result<size_t> Read(char* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = readFileContent(fd_, buffer, size);
      if (n >= 0) {
        return {static_cast<size_t>(n), nullptr};
      }
      if (errno != EINTR) {
        return {0, io::Errno("read", path_, errno)};
      }
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

bool FromHex(const std::string& hex, cache::Digest& out) {
  if (hex.size() != out.size() * 2) {
    return false;
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

size_t DefaultWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  const int count = CPU_COUNT(&set);
  return std::clamp<size_t>(count > 0 ? static_cast<size_t>(count) : 1, 1, kMaxWorkers);
}

HashPool::HashPool(size_t workers, size_t queueLimit, cache::Clock clock,
                   std::shared_ptr<logger::Log> log, std::string transactionID)
    : workers_(workers),
      queueLimit_(std::max<size_t>(queueLimit, 1)),
      clock_(std::move(clock)),
      logger_(std::move(log)),
      transactionID_(std::move(transactionID)) {}

HashPool::~HashPool() { Finish(); }

size_t HashPool::Reserve() {
  slots_.emplace_back();
  return slots_.size() - 1;
}

void HashPool::startWorkers() {
  started_ = true;
  for (size_t i = 0; i < workers_; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer workers, or none: Submit then hashes on the walk's thread.
      break;
    }
  }
}

void HashPool::Submit(size_t index, io::Fd fd, std::string path, int64_t size) {
  Job job{index, &slots_[index], std::move(fd), std::move(path)};
  if (!started_) {
    startWorkers();
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!threads_.empty() && queue_.size() < queueLimit_) {
      queue_.push_back(std::move(job));
      const size_t queued = queue_.size();
      lock.unlock();
      if (size >= kWakeBytes) {
        work_.notify_one();
      } else if (queued >= kBatch) {
        work_.notify_all();
      }
      return;
    }
  }
  // No worker, or all of them behind: the walk's thread takes this file
  // itself instead of waiting (no probe runs meanwhile).
  if (inlineBuffer_.empty()) {
    inlineBuffer_.resize(checksum::kReadBytes);
  }
  if (!failed_.load(std::memory_order_acquire)) {
    hash(job, inlineBuffer_);
  }
}

bool HashPool::Failed() { return failed_.load(std::memory_order_acquire); }

std::optional<size_t> HashPool::FirstFailure() {
  const std::lock_guard<std::mutex> lock(mu_);
  return firstFailure_;
}

void HashPool::Flush() { work_.notify_all(); }

void HashPool::Drain() {
  Flush();
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void HashPool::Finish() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) {
    t.join();
  }
  threads_.clear();
}

void HashPool::work() {
  // Only this thread is lowered: on Linux a thread id names one thread here.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kWorkerNice);
  std::vector<char> buffer(checksum::kReadBytes);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) {
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    // Files after a known failure cannot change the outcome.
    const bool skip = firstFailure_.has_value() && *firstFailure_ < job.index;
    lock.unlock();
    if (!skip) {
      hash(job, buffer);
    }
    job.fd.Reset();
    lock.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) {
      idle_.notify_all();
    }
  }
}

void HashPool::hash(Job& job, std::vector<char>& buffer) {
  HashSlot& slot = *job.slot;
  // Taken before the first byte is read: a change during the read is newer.
  slot.computedAtNs = clock_();
  ContentReader reader(job.fd.get(), job.path);
  auto [hex, err] = checksum::Digest(checksum::Algorithm::kSha256, reader, buffer);
  if (!err && !FromHex(hex, slot.digest)) {
    err = errors::New("digest cannot be finished");
  }
  if (auto closeErr = io::Close(job.fd.release(), job.path)) {
    // A failed close is only logged.
    logger_->Error(transactionID_, "ErrFileOperation",
                   "Unable to close file {} after calculating checksum, error : {}", job.path,
                   closeErr);
  }
  const std::lock_guard<std::mutex> lock(mu_);
  ++filesRead_;
  if (err) {
    slot.err = errors::New(fmt::format("calculating checksum for {}: {}", job.path, err));
    if (!firstFailure_ || job.index < *firstFailure_) {
      firstFailure_ = job.index;
    }
    failed_.store(true, std::memory_order_release);
    return;
  }
  slot.hashed = true;
}

}  // namespace ferncastle::handler::version
