/*
 * Implements a size-limited log file. It renames itself to a time-stamped backup and starts
 * afresh, and it prunes and gzips those backups in the background. RotatingFile::Write works under
 * its mutex: it opens lazily through openExistingOrNew, rotates through openNew when the next
 * write would pass maxBytes, and tracks size_ so the limit needs no stat per write. Each
 * successful rotation or first open posts a cleanupJob to a process-wide cleanupQueue. The queue's
 * single detached worker runs runCleanup, which lists the backups that BackupTime recognises,
 * deletes those past maxBackups and maxAgeDays and compresses the rest. BackupName and BackupTime
 * are inverses over the name layout.
 */
#include "common/runtime/logger/rotating_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "common/io/file.h"
#include "common/path/path.h"

namespace ferncastle::logger {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0744;
// How long a rotation waits for a free backup name before giving up.
constexpr int kBackupNameAttempts = 2000;
constexpr int64_t kMaxAgeDaysLimit = 1000000;

struct nameParts {
  std::string dir;     // directory, "." when none
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // extension with its dot, or empty
};

// "/d/app.log" gives dir "/d", prefix "app-" and ext ".log". "/a/b.c.txt" splits only at the last
// dot, giving "b.c-" and ".txt". "app" gives "app-" and an empty extension.
nameParts splitName(const std::string& fileName) {
  nameParts parts;
  parts.dir = path::Dir(fileName);
  const std::string base = path::Split(fileName).name;
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    parts.prefix = base + "-";
  } else {
    parts.prefix = base.substr(0, dot) + "-";
    parts.ext = base.substr(dot);
  }
  return parts;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // Avoids "//name" when the directory is the root.
  if (dir == "/") {
    return "/" + name;
  }
  return dir + "/" + name;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

// Every missing directory of `dir`, made with kDirMode.
errors::Error makeDirs(const std::string& dir) {
  std::string path;
  size_t start = 0;
  // Walks every prefix that ends at a slash, then dir itself: for "a/b" it makes "a" and then
  // "a/b". The empty first prefix of an absolute path is skipped, and EEXIST is accepted so that
  // existing levels pass.
  while (start <= dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) {
      end = dir.size();
    }
    path = dir.substr(0, end);
    if (!path.empty() && ::mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return io::Errno("mkdir", path, errno);
    }
    start = end + 1;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return io::Errno("stat", dir, errno);
  }
  // mkdir also reports EEXIST for an existing regular file, so the final path is checked to really
  // be a directory.
  if (!S_ISDIR(st.st_mode)) {
    return errors::New(fmt::format("mkdir {}: not a directory", dir));
  }
  return nullptr;
}

// Moves `from` to `to` unless `to` exists.
int renameNoReplace(const std::string& from, const std::string& to) {
  // With RENAME_NOREPLACE the kernel itself refuses with EEXIST when `to` exists, so a backup of
  // the same millisecond is never overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // Any other errno, EEXIST included, goes back to the caller; only an unsupported flag falls
  // through.
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // File systems without the flag: check, then move.
  if (exists(to)) {
    return EEXIST;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Compresses `src` into `dst` with gzip and removes `src`. `dst` gets the
// permission bits and owner of `src`; on failure it is removed and `src` kept.
errors::Error compressFile(const std::string& src, const std::string& dst) {
  auto [in, inErr] = io::File::OpenRegular(src, O_RDONLY);
  if (inErr) {
    return inErr;
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return io::Errno("stat", src, errno);
  }
  // Created with the source's permission bits, so the copy starts no wider than the backup; fchmod
  // then sets the exact bits, which the umask may have narrowed.
  auto [out, outErr] = io::File::Open(dst, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777);
  if (outErr) {
    return outErr;
  }
  (void)::fchmod(out.get(), st.st_mode & 07777);
  (void)::fchown(out.get(), st.st_uid, st.st_gid);  // allowed for root only; best effort

  // Removing the partial output leaves only src, which a later clean-up can compress again.
  auto fail = [&](errors::Error err) {
    ::unlink(dst.c_str());
    return err;
  };

  z_stream stream{};
  // Window bits 15 + 16 ask zlib for a gzip wrapper, so the result is an ordinary .gz file.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return fail(errors::New("gzip: cannot initialise the compressor"));
  }
  std::vector<unsigned char> input(64 * 1024);
  std::vector<unsigned char> output(64 * 1024);
  errors::Error err;
  bool finished = false;
  while (!finished && !err) {
    auto [n, readErr] = in.Read(reinterpret_cast<char*>(input.data()), input.size());
    if (readErr) {
      err = readErr;
      break;
    }
    // A zero-byte read marks the end of input, so that pass switches to Z_FINISH to emit the
    // trailer.
    const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(n);
    // deflate runs again while it fills the whole output buffer, since a full buffer may leave
    // output pending; with Z_FINISH this repeats until Z_STREAM_END.
    do {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      const int rc = deflate(&stream, flush);
      if (rc == Z_STREAM_ERROR) {
        err = errors::New("gzip: compression failed");
        break;
      }
      const size_t produced = output.size() - stream.avail_out;
      const std::string_view chunk(reinterpret_cast<const char*>(output.data()), produced);
      if (auto writeErr = out.Write(chunk)) {
        err = writeErr;
        break;
      }
      if (rc == Z_STREAM_END) {
        finished = true;
      }
    } while (stream.avail_out == 0 && !err);
  }
  deflateEnd(&stream);
  if (err) {
    return fail(err);
  }
  // The backup is removed only once its compressed copy is safely stored.
  if (::fsync(out.get()) != 0) {
    return fail(io::Errno("fsync", dst, errno));
  }
  if (auto closeErr = out.Close()) {
    return fail(closeErr);
  }
  // If unlink fails, both files remain, but the .gz is complete, and runCleanup counts the pair as
  // one backup by its plain name.
  if (::unlink(src.c_str()) != 0) {
    return io::Errno("remove", src, errno);
  }
  return nullptr;
}

// Holds copies of the options, so the job does not depend on the RotatingFile that posted it.
struct cleanupJob {
  std::string fileName;
  int64_t maxBackups = 0;
  int64_t maxAgeDays = 0;
  bool compress = true;
  timeutil::Time now;  // taken when the clean-up is asked for
};

struct backupFile {
  std::string name;
  timeutil::Time stamp;
};

// Keeps at most maxBackups backups (a backup and its compressed form count
// once), deletes those past maxAgeDays, compresses the rest.
void runCleanup(const cleanupJob& job) {
  const nameParts parts = splitName(job.fileName);
  std::vector<backupFile> files;
  std::error_code ec;
  // The error_code overloads keep a vanished or unreadable directory from throwing on the worker
  // thread; any listing error abandons the whole run.
  for (std::filesystem::directory_iterator it(parts.dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    // Directories or sockets whose names look like backups are skipped.
    if (!it->is_regular_file(typeError)) {
      continue;
    }
    const std::string name = it->path().filename().string();
    if (auto stamp = BackupTime(job.fileName, name)) {
      files.push_back({name, *stamp});
    }
  }
  if (ec) {
    return;
  }
  std::sort(files.begin(), files.end(), [](const backupFile& a, const backupFile& b) {
    return b.stamp.Sub(a.stamp).count() < 0;  // newest first
  });

  auto plainName = [](const std::string& name) {
    if (name.size() >= kCompressSuffix.size() &&
        name.compare(name.size() - kCompressSuffix.size(), kCompressSuffix.size(),
                     kCompressSuffix) == 0) {
      return name.substr(0, name.size() - kCompressSuffix.size());
    }
    return name;
  };

  std::vector<backupFile> remove;
  // Entries are walked newest first, and a plain backup and its .gz share one key in preserved.
  // For stamps T3.log.gz, T3.log, T2.log.gz, T1.log and maxBackups 2, the set reaches {T3, T2} and
  // T1 makes it three, so only T1 is removed.
  if (job.maxBackups > 0 && static_cast<size_t>(job.maxBackups) < files.size()) {
    std::map<std::string, bool> preserved;
    std::vector<backupFile> remaining;
    for (const auto& f : files) {
      preserved[plainName(f.name)] = true;
      if (preserved.size() > static_cast<size_t>(job.maxBackups)) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  if (job.maxAgeDays > 0) {
    // The cutoff keeps the fraction of now: with now 2024-03-05T09:07:02.004 and 30 days it is
    // 2024-02-04T09:07:02.004, and only stamps strictly earlier are deleted.
    const int64_t days = std::min(job.maxAgeDays, kMaxAgeDaysLimit);
    const timeutil::Time& now = job.now;
    const timeutil::Time cutoff =
        timeutil::Time::FromUnix(now.Unix() - days * 24 * 3600, now.Nanosecond());
    std::vector<backupFile> remaining;
    for (const auto& f : files) {
      // Age is applied only to the backups that survived the count limit, so the two limits
      // combine.
      if (f.stamp.Sub(cutoff).count() < 0) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    files = std::move(remaining);
  }
  // unlink failures are ignored; a file that is still there is seen again by the next clean-up.
  for (const auto& f : remove) {
    ::unlink(joinPath(parts.dir, f.name).c_str());
  }
  if (job.compress) {
    for (const auto& f : files) {
      // Only plain names are compressed. The live log name never parses as a backup, so it is not
      // in files.
      if (plainName(f.name) == f.name) {
        const std::string src = joinPath(parts.dir, f.name);
        (void)compressFile(src, src + std::string(kCompressSuffix));
      }
    }
  }
}

// One worker thread runs the clean-ups of every log file in turn. It lives
// until the process ends; the program waits for it through WaitForCleanups.
class cleanupQueue {
 public:
  // Replacing a pending job keeps its place in the queue but takes the newer limits and time. A
  // job already running has left jobs_, so a second one is queued behind it.
  void Post(cleanupJob job) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A clean-up not yet started for the same file covers this one too.
    for (auto& pending : jobs_) {
      if (pending.fileName == job.fileName) {
        pending = std::move(job);
        return;
      }
    }
    jobs_.push_back(std::move(job));
    // The worker starts on the first post and is detached; started_ is read and set under mutex_,
    // so only one thread is created.
    if (!started_) {
      started_ = true;
      std::thread([this] { work(); }).detach();
    }
    wake_.notify_one();
  }

  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Idle needs both an empty queue and busy_ false, because work() pops a job before running it.
    // The result is false when the limit passes first.
    return idle_.wait_for(lock, limit, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      cleanupJob job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      // The mutex is released while runCleanup touches the file system, so Post and WaitIdle do
      // not block behind it.
      lock.unlock();
      runCleanup(job);
      lock.lock();
      // idle_ is signalled only once nothing is queued, matching the predicate that WaitIdle waits
      // for.
      busy_ = false;
      if (jobs_.empty()) {
        idle_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<cleanupJob> jobs_;
  bool busy_ = false;
  bool started_ = false;
};

cleanupQueue& queue() {
  // Never destroyed: the worker may still wait on it while the process exits.
  static auto* q = new cleanupQueue();
  return *q;
}

std::string twoDigits(int v) { return fmt::format("{:02d}", v); }

}  // namespace

// Uses the UTC fields and truncates to whole milliseconds: 09:07:02.004999 gives .004.
std::string BackupName(const std::string& fileName, const timeutil::Time& at) {
  const nameParts parts = splitName(fileName);
  const timeutil::Civil c = at.UTC().Fields();
  const std::string stamp = fmt::format("{:04d}-{}-{}T{}-{}-{}.{:03d}", c.year, twoDigits(c.month),
                                        twoDigits(c.day), twoDigits(c.hour), twoDigits(c.minute),
                                        twoDigits(c.second), c.nanosecond / 1000000);
  return joinPath(parts.dir, parts.prefix + stamp + parts.ext);
}

std::optional<timeutil::Time> BackupTime(const std::string& fileName,
                                         const std::string& candidate) {
  const nameParts parts = splitName(fileName);
  std::string_view name = candidate;
  // A trailing ".gz" is stripped only when something precedes it, so the plain and compressed
  // forms parse to the same time.
  if (name.size() > kCompressSuffix.size() &&
      name.substr(name.size() - kCompressSuffix.size()) == kCompressSuffix) {
    name.remove_suffix(kCompressSuffix.size());
  }
  // For /var/log/ferncastle.log, "other-…log" fails the prefix test, "ferncastle-…txt" fails the
  // extension test, and "ferncastle.log" lacks the "-" of the prefix.
  if (name.size() < parts.prefix.size() + parts.ext.size() ||
      name.substr(0, parts.prefix.size()) != parts.prefix ||
      name.substr(name.size() - parts.ext.size()) != parts.ext) {
    return std::nullopt;
  }
  const std::string_view stamp =
      name.substr(parts.prefix.size(), name.size() - parts.prefix.size() - parts.ext.size());
  // 2006-01-02T15-04-05.000
  constexpr std::string_view kLayout = "dddd-dd-ddTdd-dd-dd.ddd";
  // The stamp must be exactly as long as the layout; a name without milliseconds ("09-07-02") is
  // shorter and is rejected.
  if (stamp.size() != kLayout.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < kLayout.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    // A 'd' position must hold an ASCII digit and every other position must match the layout
    // literally, so a month of "0a" fails here.
    if (kLayout[i] == 'd' ? !digit : stamp[i] != kLayout[i]) {
      return std::nullopt;
    }
  }
  auto number = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      v = v * 10 + (stamp[i] - '0');
    }
    return v;
  };
  timeutil::Civil civil;
  civil.year = number(0, 4);
  civil.month = number(5, 2);
  civil.day = number(8, 2);
  civil.hour = number(11, 2);
  civil.minute = number(14, 2);
  civil.second = number(17, 2);
  civil.nanosecond = number(20, 3) * 1000000;
  // The range checks catch month 13; day 31 passes for every month here and is settled by the
  // round trip below.
  if (civil.month < 1 || civil.month > 12 || civil.day < 1 || civil.day > 31 || civil.hour > 23 ||
      civil.minute > 59 || civil.second > 59) {
    return std::nullopt;
  }
  // Offset 0 reads the stamp as UTC, matching the UTC fields that BackupName writes.
  const timeutil::Time t = timeutil::Time::FromCivil(civil, 0);
  // Reject days a month does not have (30 February).
  if (t.Fields().day != civil.day) {
    return std::nullopt;
  }
  return t;
}

bool WaitForCleanups(std::chrono::milliseconds limit) { return queue().WaitIdle(limit); }

// A null now is replaced, so options_.now() can be called without a check.
RotatingFile::RotatingFile(RotatingFileOptions options) : options_(std::move(options)) {
  if (!options_.now) {
    options_.now = timeutil::NowUTC;
  }
}

RotatingFile::~RotatingFile() { (void)closeFile(); }

errors::Error RotatingFile::Write(std::string_view data) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Sizes beyond the int64 range clamp to its maximum, so the cast cannot turn negative and the
  // comparison below still refuses them.
  const auto length = static_cast<int64_t>(
      std::min<size_t>(data.size(), static_cast<size_t>(std::numeric_limits<int64_t>::max())));
  // A write larger than maxBytes could not fit in any file, so it is refused before opening or
  // rotating: with a limit of 300, a 301-byte write fails and the file stays as it was.
  if (length > options_.maxBytes) {
    return errors::New(
        fmt::format("write length {} exceeds maximum file size {}", length, options_.maxBytes));
  }
  if (!file_.valid()) {
    // data.size() lets the first open decide whether the existing file has room for this write or
    // must be rotated first.
    if (auto err = openExistingOrNew(data.size()); err) {
      return err;
    }
  }
  // For example, with a limit of 300, a file holding 280 bytes plus a 40-byte line makes 320 and
  // rotates before writing.
  if (size_ + length > options_.maxBytes) {
    if (auto err = openNew(); err) {
      return err;
    }
    scheduleCleanup();
  }
  // Through the hook, as every file write; a failure names the log file.
  errors::Error err = io::writeHook(file_.get(), data);
  if (!err) {
    size_ += length;
    return nullptr;
  }
  // An error that carries an errno is rebuilt to name the log file, e.g. "write <fileName>: no
  // space left on device"; other errors pass unchanged.
  if (const int code = io::ErrnoOf(err); code != 0) {
    err = io::Errno("write", options_.fileName, code);
  }
  // What did reach the file counts towards its limit.
  struct stat st {};
  // fstat gives the real length: with a limit of 20 and 5 bytes of a failed 10-byte write on disk,
  // size_ becomes 5, so 15 more bytes still fit.
  if (::fstat(file_.get(), &st) == 0) {
    size_ = st.st_size;
  }
  return err;
}

errors::Error RotatingFile::Close() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return closeFile();
}

errors::Error RotatingFile::Rotate() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (auto err = openNew(); err) {
    return err;
  }
  scheduleCleanup();
  return nullptr;
}

// Closing a file that was never opened is not an error, so Close and the destructor work in any
// state.
errors::Error RotatingFile::closeFile() { return file_.valid() ? file_.Close() : nullptr; }

// A missing file starts fresh; a non-regular file is an error; a file without room for writeLen is
// rotated first; otherwise the file is appended to. With a limit of 100 and a 10-byte write, 90
// existing bytes are appended to, while 91 rotate. Each successful path schedules a clean-up.
errors::Error RotatingFile::openExistingOrNew(size_t writeLen) {
  struct stat st {};
  if (::stat(options_.fileName.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return io::Errno("stat", options_.fileName, errno);
    }
    if (auto err = openNew(); err) {
      return err;
    }
    scheduleCleanup();
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    return errors::New(fmt::format("log file {} is not a regular file", options_.fileName));
  }
  if (st.st_size + static_cast<int64_t>(writeLen) > options_.maxBytes) {
    if (auto err = openNew(); err) {
      return err;
    }
    scheduleCleanup();
    return nullptr;
  }
  // O_APPEND keeps every write at the end of the file even if another writer also appends to it.
  auto [file, err] = io::File::OpenRegular(options_.fileName, O_WRONLY | O_APPEND);
  if (err) {
    // The old file cannot be appended to: move it aside and start a new one.
    if (auto newErr = openNew(); newErr) {
      return newErr;
    }
  } else {
    file_ = std::move(file);
    size_ = st.st_size;
  }
  scheduleCleanup();
  return nullptr;
}

errors::Error RotatingFile::openNew() {
  (void)closeFile();
  const std::string& name = options_.fileName;
  // Parent directories are made on every rotation, so a log directory removed while running is
  // created again.
  if (auto err = makeDirs(path::Dir(name)); err) {
    return err;
  }
  mode_t mode = kFileMode;
  bool existed = false;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return errors::New(fmt::format("log file {} is not a regular file", name));
    }
    existed = true;
    // The existing file's bits are reused for the fresh file instead of kFileMode.
    mode = st.st_mode & 07777;
    // Never overwrite a backup: wait for a time stamp whose name is free.
    std::string backup;
    int attempt = 0;
    // Each try reads the clock again, so with an advancing clock a name taken at .004 is retried
    // at .005. A name whose .gz form exists also counts as taken. Tries are 1 ms apart, so the
    // loop gives up after about two seconds.
    for (;; ++attempt) {
      backup = BackupName(name, options_.now());
      if (!exists(backup) && !exists(backup + std::string(kCompressSuffix))) {
        const int rc = renameNoReplace(name, backup);
        if (rc == 0) {
          break;
        }
        // EEXIST means the name was taken between the check and the rename, so it is retried like
        // any taken name; any other error stops the rotation.
        if (rc != EEXIST) {
          return io::Errno("rename", name, rc);
        }
      }
      if (attempt >= kBackupNameAttempts) {
        return errors::New(fmt::format("no free backup name for {}", name));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else if (errno != ENOENT) {
    return io::Errno("stat", name, errno);
  }
  // A FIFO put there since the check above must not hold the program.
  auto [file, err] = io::File::OpenRegular(name, O_WRONLY | O_CREAT | O_APPEND, mode);
  // The open does not truncate, so ftruncate empties whatever now sits at the name, which keeps
  // size_ at 0 true.
  if (!err && ::ftruncate(file.get(), 0) != 0) {
    err = io::Errno("truncate", name, errno);
  }
  if (err) {
    return err;
  }
  if (existed) {
    // The fresh file keeps the old file's permission bits and owner.
    (void)::fchmod(file.get(), mode);
    (void)::fchown(file.get(), st.st_uid, st.st_gid);
  }
  file_ = std::move(file);
  // The file was just emptied, so counting restarts at zero.
  size_ = 0;
  return nullptr;
}

void RotatingFile::scheduleCleanup() {
  // now is read when the job is posted, so the age cutoff follows the writer's clock, including
  // one injected by a test.
  queue().Post(cleanupJob{options_.fileName, options_.maxBackups, options_.maxAgeDays,
                          options_.compress, options_.now()});
}

}  // namespace ferncastle::logger
