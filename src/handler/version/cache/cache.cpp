/*
 * Stores per-file identities and digests from a folder walk in a compact binary file, so a digest
 * can be reused for a file that has not changed. A Builder gathers records in walk order, and
 * Build sorts them by path and drops duplicates. Serialize writes a header, the walk root, the
 * records and a CRC-32 trailer; Parse accepts only input within bounds, with a matching checksum
 * and paths in strict order. Load checks the file's type, links, owner and mode before parsing it.
 * Save writes a private temporary file and renames it over the old one, and Lookup decides per
 * file whether a record may be reused.
 */
#include "src/handler/version/cache/cache.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <numeric>

#include "common/io/fd.h"
#include "common/io/file.h"
#include "common/io/io.h"

namespace ferncastle::handler::version::cache {
namespace {

// The header is this magic followed by a 4-byte format version, root length and record count, all
// little-endian.
constexpr std::string_view kMagic = "VAPCSUMS";
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = kMagic.size() + 4 + 4 + 4;
constexpr size_t kTrailerBytes = 4;
// The fixed part of a record: a 2-byte path length, six 8-byte fields (device, inode, size, mtime,
// ctime, computation time) and the digest; the path bytes come on top of this.
constexpr size_t kRecordFixedBytes = 2 + 6 * 8 + std::tuple_size_v<Digest>;
constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandomDigits = 16;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kHourNs = 3600 * kSecondNs;
// git's "racily clean" margin: a change this close to the read may not move the times.
constexpr int64_t kRacyNs = 2 * kSecondNs;

// Converts to nanoseconds since the epoch, returning false rather than wrapping when sec times 1e9
// plus nsec exceeds int64.
bool ToNs(const struct timespec& t, int64_t& ns) {
  int64_t whole = 0;
  return !__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), kSecondNs, &whole) &&
         !__builtin_add_overflow(whole, static_cast<int64_t>(t.tv_nsec), &ns);
}

bool ValidName(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max && s.find('\0') == std::string_view::npos;
}

// Writes the low byte first: 0x0102 with bytes 2 appends 0x02 then 0x01; bits above the byte count
// are dropped.
void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>(v & 0xFFU));
    v >>= 8U;
  }
}

// Reads little-endian fields; any read past the end sets `ok` false and
// yields zeros, so a parse checks once per record.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // Assembles from the last byte down, so the first byte read is the least significant, matching
  // PutLe.
  uint64_t Le(size_t n) {
    if (!Has(n)) {
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = n; i > 0; --i) {
      v = (v << 8U) | static_cast<uint8_t>(bytes_[pos_ + i - 1]);
    }
    pos_ += n;
    return v;
  }
  int64_t I64() { return static_cast<int64_t>(Le(8)); }
  std::string_view Bytes(size_t n) {
    if (!Has(n)) {
      return {};
    }
    const std::string_view s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  [[nodiscard]] size_t Left() const { return bytes_.size() - pos_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  // ok_ is sticky: after one short read every later read fails too, even for zero bytes, so a
  // single check after a record suffices.
  bool Has(size_t n) {
    ok_ = ok_ && n <= Left();
    return ok_;
  }

  std::string_view bytes_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// zlib CRC-32 started from 0; Serialize and Parse both take it over every byte before the trailer.
uint32_t Crc(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));  // NOLINT: zlib
}

// The cache name, .tmp-, the process ID, a dash and 16 hex digits, lowest four bits first, which
// together use all 64 random bits.
std::string TempName() {
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    // Early boot without entropy: the time still differs between tries.
    random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::string name(kFileName);
  name += kTempInfix;
  name += std::to_string(::getpid());
  name += '-';
  static constexpr std::string_view kHex = "0123456789abcdef";
  for (size_t i = 0; i < kTempRandomDigits; ++i) {
    name.push_back(kHex[random & 0xFU]);
    random >>= 4U;
  }
  return name;
}

// Removes the temporary file unless the rename took it.
class TempFile {
 public:
  // dir must stay open until this object is destroyed; Save declares its directory descriptor
  // first, so that descriptor is closed later.
  TempFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) {
      ::unlinkat(dir_, name_.c_str(), 0);
    }
  }
  void Keep() { kept_ = true; }

 private:
  int dir_;
  std::string name_;
  bool kept_ = false;
};

// An empty, untrusted cache carrying the reason it was refused.
Loaded Ignored(std::string reason) { return {Cache{}, false, std::move(reason)}; }

}  // namespace

// Accepts the cache name alone, or its temporary form: the name, .tmp-, one or more decimal
// digits, a dash and exactly 16 lowercase hex digits.
bool IsCacheFileName(std::string_view name) {
  if (name.substr(0, kFileName.size()) != kFileName) {
    return false;
  }
  name.remove_prefix(kFileName.size());
  if (name.empty()) {
    return true;
  }
  if (name.substr(0, kTempInfix.size()) != kTempInfix) {
    return false;
  }
  name.remove_prefix(kTempInfix.size());
  const size_t dash = name.find('-');
  // A dash at position 0 means an empty process ID, and npos means there is no random part.
  if (dash == 0 || dash == std::string_view::npos ||
      name.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const std::string_view random = name.substr(dash + 1);
  return random.size() == kTempRandomDigits &&
         random.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Time fields that overflow nanoseconds give no identity at all rather than a wrapped one.
std::optional<Identity> IdentityOf(const struct stat& info) {
  Identity id;
  id.device = static_cast<uint64_t>(info.st_dev);
  id.inode = static_cast<uint64_t>(info.st_ino);
  id.size = static_cast<int64_t>(info.st_size);
  if (!ToNs(info.st_mtim, id.mtimeNs) || !ToNs(info.st_ctim, id.ctimeNs)) {
    return std::nullopt;
  }
  return id;
}

// paths_ holds all paths back to back and pathEnds_[i] is where path i ends; with a and bc, paths_
// is abc, the ends are 1 and 3, and PathAt(1) is bc.
std::string_view Cache::PathAt(size_t i) const {
  const uint32_t begin = i == 0 ? 0 : pathEnds_[i - 1];
  return std::string_view(paths_).substr(begin, pathEnds_[i] - begin);
}

// Lower-bound binary search; it needs paths sorted and unique, which Build and Parse both ensure.
const Entry* Cache::Find(std::string_view path) const {
  size_t lo = 0;
  size_t hi = entries_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (PathAt(mid) < path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < entries_.size() && PathAt(lo) == path ? &entries_[lo] : nullptr;
}

// next is a cursor for lookups in path order: when the wanted path sits at next it is found
// without a search, any hit moves next just past it, and a miss leaves next alone.
const Entry* Cache::Find(std::string_view path, size_t& next) const {
  if (next < entries_.size() && PathAt(next) == path) {
    return &entries_[next++];
  }
  const Entry* found = Find(path);
  if (found != nullptr) {
    next = static_cast<size_t>(found - entries_.data()) + 1;
  }
  return found;
}

Cache::Builder::Builder(size_t records) {
  // A guess for the shared path buffer; longer paths only make it grow.
  constexpr size_t kTypicalPathBytes = 32;
  paths_.reserve(records * kTypicalPathBytes);
  spans_.reserve(records);
  entries_.reserve(records);
}

bool Cache::Builder::Add(std::string_view path, const Entry& entry) {
  // Refuses a record that could push the serialized file past kMaxFileBytes, counting the root at
  // its largest allowed size so that any valid root still fits.
  const size_t bytes = kRecordFixedBytes + path.size();
  if (!ValidName(path, kMaxPathBytes) ||
      kHeaderBytes + kMaxRootBytes + bytes_ + bytes + kTrailerBytes > kMaxFileBytes) {
    return false;
  }
  spans_.emplace_back(static_cast<uint32_t>(paths_.size()), static_cast<uint32_t>(path.size()));
  paths_.append(path);
  entries_.push_back(entry);
  bytes_ += bytes;
  return true;
}

// The && qualifier means only a builder being discarded can build.
Cache Cache::Builder::Build() && {
  auto pathOf = [this](size_t i) {
    return std::string_view(paths_).substr(spans_[i].first, spans_[i].second);
  };
  std::vector<uint32_t> order(entries_.size());
  // Sorts indices rather than records; stable_sort keeps equal paths in the order they were added,
  // and the loop below keeps the first of them.
  std::iota(order.begin(), order.end(), 0U);
  const auto byPath = [&](uint32_t a, uint32_t b) { return pathOf(a) < pathOf(b); };
  // The walk's order mostly is path order already.
  if (!std::is_sorted(order.begin(), order.end(), byPath)) {
    std::stable_sort(order.begin(), order.end(), byPath);
  }
  Cache cache;
  cache.paths_.reserve(paths_.size());
  cache.pathEnds_.reserve(order.size());
  cache.entries_.reserve(order.size());
  for (const uint32_t i : order) {
    if (!cache.entries_.empty() && cache.PathAt(cache.entries_.size() - 1) == pathOf(i)) {
      continue;
    }
    cache.paths_.append(pathOf(i));
    cache.pathEnds_.push_back(static_cast<uint32_t>(cache.paths_.size()));
    cache.entries_.push_back(entries_[i]);
    // The first kept entry sets the latest time outright; later ones can only raise it.
    cache.latestComputedAtNs_ = cache.entries_.size() == 1
                                    ? entries_[i].computedAtNs
                                    : std::max(cache.latestComputedAtNs_, entries_[i].computedAtNs);
  }
  return cache;
}

// After the header and root, each record is its path length, the path, six fields and the digest,
// and the CRC of all preceding bytes closes the file.
std::string Serialize(std::string_view walkRoot, const Cache& cache) {
  std::string out;
  // Reserves for an assumed 64 path bytes per record.
  out.reserve(kHeaderBytes + walkRoot.size() + cache.size() * (kRecordFixedBytes + 64) +
              kTrailerBytes);
  out.append(kMagic);
  PutLe(out, kVersion, 4);
  PutLe(out, walkRoot.size(), 4);
  PutLe(out, cache.size(), 4);
  out.append(walkRoot);
  for (size_t i = 0; i < cache.size(); ++i) {
    const std::string_view path = cache.PathAt(i);
    const Entry& e = cache.EntryAt(i);
    PutLe(out, path.size(), 2);
    out.append(path);
    PutLe(out, e.identity.device, 8);
    PutLe(out, e.identity.inode, 8);
    PutLe(out, static_cast<uint64_t>(e.identity.size), 8);
    PutLe(out, static_cast<uint64_t>(e.identity.mtimeNs), 8);
    PutLe(out, static_cast<uint64_t>(e.identity.ctimeNs), 8);
    PutLe(out, static_cast<uint64_t>(e.computedAtNs), 8);
    out.append(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());  // NOLINT: bytes
  }
  PutLe(out, Crc(out), 4);
  return out;
}

std::optional<Parsed> Parse(std::string_view bytes) {
  // Input too short for a header and trailer, or longer than any file Save could write, is refused
  // before any other work.
  if (bytes.size() < kHeaderBytes + kTrailerBytes || bytes.size() > kMaxFileBytes) {
    return std::nullopt;
  }
  const std::string_view body = bytes.substr(0, bytes.size() - kTrailerBytes);
  // The checksum is checked first, so the fields below are read only from intact bytes.
  if (Reader(bytes.substr(body.size())).Le(kTrailerBytes) != Crc(body)) {
    return std::nullopt;
  }
  Reader in(body);
  if (in.Bytes(kMagic.size()) != kMagic || in.Le(4) != kVersion) {
    return std::nullopt;
  }
  const size_t rootSize = in.Le(4);
  const size_t count = in.Le(4);
  const std::string_view root = in.Bytes(rootSize);
  // Each record takes at least one path byte, so the count is bounded by what is left.
  if (!in.ok() || !ValidName(root, kMaxRootBytes) || count > in.Left() / (kRecordFixedBytes + 1)) {
    return std::nullopt;
  }
  Parsed parsed{std::string(root), Cache{}};
  Cache& cache = parsed.cache;
  // With count times (kRecordFixedBytes + 1) within Left, the reserves stay within the file's size
  // and the path reservation cannot underflow.
  cache.pathEnds_.reserve(count);
  cache.entries_.reserve(count);
  cache.paths_.reserve(in.Left() - count * kRecordFixedBytes);
  for (size_t i = 0; i < count; ++i) {
    // A failed length read yields zero and leaves ok false, so the whole record is refused below.
    const std::string_view path = in.Bytes(in.Le(2));
    Entry e;
    e.identity.device = in.Le(8);
    e.identity.inode = in.Le(8);
    e.identity.size = in.I64();
    e.identity.mtimeNs = in.I64();
    e.identity.ctimeNs = in.I64();
    e.computedAtNs = in.I64();
    const std::string_view digest = in.Bytes(e.digest.size());
    // Each path must be strictly greater than the one before, which keeps the result sorted and
    // free of duplicates, as Find needs.
    if (!in.ok() || !ValidName(path, kMaxPathBytes) || (i > 0 && path <= cache.PathAt(i - 1))) {
      return std::nullopt;
    }
    std::copy(digest.begin(), digest.end(), e.digest.begin());
    cache.paths_.append(path);
    cache.pathEnds_.push_back(static_cast<uint32_t>(cache.paths_.size()));
    cache.entries_.push_back(e);
    cache.latestComputedAtNs_ =
        i == 0 ? e.computedAtNs : std::max(cache.latestComputedAtNs_, e.computedAtNs);
  }
  // Bytes left after the last record mean the count did not match the contents.
  if (in.Left() != 0) {
    return std::nullopt;
  }
  return parsed;
}

// Each refusal returns an empty, untrusted cache with a reason. A cache is trusted only when it is
// a regular file with a single link, owned by the effective user, not writable by group or others,
// read whole, parsed and made for this walk root.
Loaded Load(const std::string& folder, std::string_view walkRoot) {
  const std::string path = folder + "/" + std::string(kFileName);
  // O_NONBLOCK: a FIFO planted at the name must not hold the request.
  const io::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int code = errno;
    if (code == ENOENT) {
      return Ignored("absent");
    }
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, which is reported by name.
    return Ignored(code == ELOOP ? "a symbolic link" : errors::Text(io::Errno("open", path, code)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return Ignored(errors::Text(io::Errno("stat", path, errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return Ignored("not a regular file");
  }
  if (info.st_nlink != 1) {
    return Ignored("more than one link");
  }
  if (info.st_uid != ::geteuid()) {
    return Ignored("owned by another user");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Ignored("writable by group or others");
  }
  // A negative size, or one above the format's limit, is refused before any buffer is allocated.
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kMaxFileBytes) {
    return Ignored("too large");
  }
  // One byte more than the status tells, to see a file that grew meanwhile.
  // Not cleared first: read fills it, and clearing a large buffer costs as
  // much again.
  const size_t room = static_cast<size_t>(info.st_size) + 1;
  const auto buffer = std::make_unique_for_overwrite<char[]>(room);
  size_t got = 0;
  // Reads until end of file or until room is full, retrying on EINTR.
  while (got < room) {
    const ssize_t n = ::read(fd.get(), buffer.get() + got, room - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Ignored(errors::Text(io::Errno("read", path, errno)));
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  // A file that grew fills the extra byte and one that shrank ends short; either way the count
  // differs from the status.
  if (got != static_cast<size_t>(info.st_size)) {
    return Ignored("changed while read");
  }
  auto parsed = Parse(std::string_view(buffer.get(), got));
  if (!parsed) {
    return Ignored("damaged");
  }
  // A cache made for another walk root is ignored even when it is intact.
  if (parsed->walkRoot != walkRoot) {
    return Ignored("of another folder");
  }
  return {std::move(parsed->cache), true, ""};
}

// An untrusted load always counts as changed, even against an empty fresh cache.
bool Changed(const Loaded& loaded, const Cache& fresh) {
  return !loaded.trusted || loaded.cache != fresh;
}

errors::Error Save(const std::string& folder, std::string_view walkRoot, const Cache& cache) {
  // Serialized before any file is opened.
  const std::string data = Serialize(walkRoot, cache);
  const io::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    return io::Errno("open", folder, errno);
  }
  std::string name;
  io::Fd file;
  // A clash of names is a concurrent run's temporary file: take another name.
  for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
    name = TempName();
    file.Reset(::openat(dir.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Any error other than EEXIST ends the loop at once; after 8 clashes errno is still EEXIST for
    // the report below.
    if (!file.valid() && errno != EEXIST) {
      break;
    }
  }
  const std::string tempPath = folder + "/" + name;
  if (!file.valid()) {
    return io::Errno("open", tempPath, errno);
  }
  // From here on, every early return unlinks the temporary file.
  TempFile temp(dir.get(), name);
  // The umask may have taken bits from 0600; group and others get none either way.
  if (::fchmod(file.get(), 0600) != 0) {
    return io::Errno("chmod", tempPath, errno);
  }
  // writeHook is the write seam the tests replace; an error carrying an errno is reported as a
  // write on the temporary path, and any other error is annotated with that path.
  if (auto err = io::writeHook(file.get(), data)) {
    const int code = io::ErrnoOf(err);
    return code != 0 ? io::Errno("write", tempPath, code)
                     : errors::Annotate(err, "write " + tempPath);
  }
  // release hands the descriptor over so Fd does not close it a second time, and an error from
  // close is reported.
  if (::close(file.release()) != 0) {
    return io::Errno("close", tempPath, errno);
  }
  // rename replaces whatever has the name, a link included, and never writes through it.
  if (::renameat(dir.get(), name.c_str(), dir.get(), std::string(kFileName).c_str()) != 0) {
    return io::Errno("rename", tempPath, errno);
  }
  // Marked kept only once renamed; any earlier failure leaves TempFile to remove the temporary
  // name.
  temp.Keep();
  return nullptr;
}

// Wall-clock nanoseconds since the epoch.
int64_t SystemClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file system's type word, or nothing if fstatfs fails.
std::optional<int64_t> FstatfsType(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(info.f_type);
}

// Only the listed file system types count as keeping change times; any other type turns reuse off.
bool KeepsChangeTimes(int64_t fileSystemType) {
  // f_type is a signed word: on 32-bit systems the larger marks come out negative.
  if (fileSystemType < std::numeric_limits<int32_t>::min() ||
      fileSystemType > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  switch (static_cast<uint32_t>(fileSystemType)) {
    case 0xEF53U:      // ext2, ext3, ext4
    case 0x58465342U:  // xfs
    case 0x9123683EU:  // btrfs
    case 0x01021994U:  // tmpfs
      return true;
    default:
      return false;
  }
}

// Reuse needs a positive recheck period, a file system that keeps change times, an identical
// identity and a clock that is not behind the record.
bool MayReuse(const Entry& record, const Identity& file, bool keepsChangeTimes, int64_t nowNs,
              int64_t recheckHours) {
  if (recheckHours <= 0 || !keepsChangeTimes || record.identity != file ||
      nowNs < record.computedAtNs) {
    return false;
  }
  int64_t age = 0;
  int64_t racyLimit = 0;
  // An overflow on either subtraction refuses reuse.
  if (__builtin_sub_overflow(nowNs, record.computedAtNs, &age) ||
      __builtin_sub_overflow(record.computedAtNs, kRacyNs, &racyLimit)) {
    return false;
  }
  // A recheck age beyond what nanoseconds can count never expires.
  const bool young =
      recheckHours > std::numeric_limits<int64_t>::max() / kHourNs || age < recheckHours * kHourNs;
  // The file's last change must lie at least kRacyNs before the digest was computed: for a digest
  // computed at 100 s, a ctime of 99 s is past the 98 s limit and forces a recompute, while 97 s
  // passes; separately, with recheckHours 24, a record 25 h old has expired.
  return young && file.ctimeNs <= racyLimit;
}

// Takes the time once for the whole Lookup, which keeps a pointer to the caller's cache. If that
// time is earlier than the newest record, every record is dropped by pointing at a static empty
// cache and setting dropped_.
Lookup::Lookup(const Cache& cache, int64_t recheckHours, const Clock& clock)
    : cache_(&cache), recheckHours_(recheckHours), nowNs_(clock()) {
  if (!cache_->empty() && nowNs_ < cache_->LatestComputedAtNs()) {
    static const Cache kNone;
    cache_ = &kNone;
    dropped_ = true;
  }
}

const Entry* Lookup::FindRecord(std::string_view path, const Identity& file,
                                const FileSystemType& type) {
  // Uses the cursor next_, so lookups in path order skip the binary search.
  const Entry* record = cache_->Find(path, next_);
  if (record == nullptr || record->identity != file ||
      !MayReuse(*record, file, Keeps(file.device, type), nowNs_, recheckHours_)) {
    return nullptr;
  }
  return record;
}

std::optional<Digest> Lookup::Find(std::string_view path, const Identity& file,
                                   const FileSystemType& type) {
  if (const Entry* record = FindRecord(path, file, type)) {
    return record->digest;
  }
  return std::nullopt;
}

// Remembers the answer per device in a small list searched in order, so the type callback runs at
// most once per device; an empty callback or a failed query marks that device as not keeping
// change times.
bool Lookup::Keeps(uint64_t device, const FileSystemType& type) {
  for (const auto& [dev, keeps] : devices_) {
    if (dev == device) {
      return keeps;
    }
  }
  const std::optional<int64_t> t = type ? type() : std::nullopt;
  const bool keeps = t.has_value() && KeepsChangeTimes(*t);
  devices_.emplace_back(device, keeps);
  return keeps;
}

}  // namespace ferncastle::handler::version::cache
