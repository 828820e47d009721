#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/errors.h"

// The checksum cache: the digest of each file of the last walk together with
// the file's identity and times, so that an unchanged file need not be read
// again.
namespace ferncastle::handler::version::cache {

// The cache's name in its folder (beside the status file).
inline constexpr std::string_view kFileName = "version_agent_plugin_checksums";

// True for the cache's name and for the names of its temporary files
// ("version_agent_plugin_checksums.tmp-<pid>-<16 hex digits>"), which the walk
// leaves out.
bool IsCacheFileName(std::string_view name);

// Bounds of what is read and written. A larger file is not read; a record
// that would not fit is not kept.
inline constexpr size_t kMaxFileBytes = size_t{64} << 20U;
inline constexpr size_t kMaxPathBytes = 0xFFFF;
inline constexpr size_t kMaxRootBytes = 0xFFFF;

using Digest = std::array<uint8_t, 32>;

// Who a file is and when it last changed, as `fstat` of the opened file
// reports it; times in nanoseconds since the epoch.
struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity in a status; none when a time does not fit in 64-bit
// nanoseconds (such a file is always read).
std::optional<Identity> IdentityOf(const struct stat& info);

// What is kept per file: its identity, its SHA-256 and when that was computed
// (nanoseconds since the epoch, read before the file was read).
struct Entry {
  Identity identity;
  Digest digest{};
  int64_t computedAtNs = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Parsed;

// The records of one walk, sorted by path bytes; paths are relative to the
// walk root. Paths live in one buffer, so 10,000 records take about 1 MiB.
class Cache {
 public:
  class Builder;

  // The entry of `path`, or null.
  [[nodiscard]] const Entry* Find(std::string_view path) const;
  // The same, trying the entry at `next` first, and setting `next` to the one
  // after what was found: a walk mostly asks for one path after another.
  [[nodiscard]] const Entry* Find(std::string_view path, size_t& next) const;
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  // The i-th path and entry in path order.
  [[nodiscard]] std::string_view PathAt(size_t i) const;
  [[nodiscard]] const Entry& EntryAt(size_t i) const { return entries_[i]; }
  // The latest computed-at of all records; 0 when empty.
  [[nodiscard]] int64_t LatestComputedAtNs() const { return latestComputedAtNs_; }

  friend bool operator==(const Cache&, const Cache&) = default;

 private:
  friend std::optional<Parsed> Parse(std::string_view bytes);

  std::string paths_;               // every path, one after another
  std::vector<uint32_t> pathEnds_;  // end of the i-th path in paths_
  std::vector<Entry> entries_;
  int64_t latestComputedAtNs_ = 0;
};

// Collects records in any order (the walk's order is not byte order).
class Cache::Builder {
 public:
  Builder() = default;
  // Room for `records` records of average path length.
  explicit Builder(size_t records);
  // Adds a record; false, and nothing kept, when the path is empty, holds a
  // NUL byte, is longer than kMaxPathBytes, or the file would grow over
  // kMaxFileBytes.
  bool Add(std::string_view path, const Entry& entry);
  // The cache of the records added, sorted by path; of records with the same
  // path the first added is kept.
  Cache Build() &&;

 private:
  std::string paths_;
  std::vector<std::pair<uint32_t, uint32_t>> spans_;  // offset and size in paths_
  std::vector<Entry> entries_;
  size_t bytes_ = 0;
};

// The file's bytes. Little-endian throughout:
//   magic "VAPCSUMS", u32 version (1), u32 root size, u32 record count, root;
//   per record, in strictly increasing byte order of path:
//     u16 path size, path, u64 device, u64 inode, i64 size, i64 mtime ns,
//     i64 ctime ns, i64 computed-at ns, 32 digest bytes;
//   u32 zlib crc32 of every byte before it.
std::string Serialize(std::string_view walkRoot, const Cache& cache);

struct Parsed {
  std::string walkRoot;
  Cache cache;
};
// Strict reading of Serialize's bytes: none for a wrong mark or version, a
// bad checksum, a size out of bounds, an empty or NUL-holding path or root,
// paths out of order or repeated, missing or extra bytes. Never allocates
// more than the input's size allows.
std::optional<Parsed> Parse(std::string_view bytes);

// A loaded cache; `trusted` false means the file was absent or ignored, and
// `reason` says why ("" when trusted).
struct Loaded {
  Cache cache;
  bool trusted = false;
  std::string reason;
};

// Reads `folder`/kFileName without following a link and keeps its records
// only when it is a regular file with one link, owned by the effective user,
// not writable by group or others, no larger than kMaxFileBytes, its checksum
// holds and it belongs to `walkRoot`. Never fails: anything else is an empty
// cache.
Loaded Load(const std::string& folder, std::string_view walkRoot);

// Whether the walk's records differ from what the folder holds, so Save is
// worth its write.
bool Changed(const Loaded& loaded, const Cache& fresh);

// Writes the cache to a new file in `folder` (mode 0600 whatever the umask,
// created exclusively, no link followed) and renames it over `folder`/kFileName,
// which is replaced and never written through. The temporary file is removed
// when any step fails. No fsync: a lost cache only costs a full read.
errors::Error Save(const std::string& folder, std::string_view walkRoot, const Cache& cache);

// Nanoseconds since the epoch; replaced by tests.
using Clock = std::function<int64_t()>;
int64_t SystemClockNs();

// The statfs type of a file's file system; none when it cannot be told.
using FileSystemType = std::function<std::optional<int64_t>()>;
std::optional<int64_t> FstatfsType(int fd);

// Local file systems that keep change times: ext2/3/4, xfs, btrfs, tmpfs.
bool KeepsChangeTimes(int64_t fileSystemType);

// The reuse rule for one record: the identities are equal, the record is
// younger than `recheckHours` at `nowNs` (0 or less: never), the file's change
// time lies two seconds or more before the record was computed (a file changed
// while it was read may change again without moving its times) and its file
// system keeps change times.
bool MayReuse(const Entry& record, const Identity& file, bool keepsChangeTimes, int64_t nowNs,
              int64_t recheckHours);

// Answers the walk from a loaded cache. Reads the clock once: when it reads
// earlier than any record was computed (the clock was set back) the whole
// cache is dropped. Not for concurrent use: the walk asks from one thread.
class Lookup {
 public:
  // Answers from `cache`, which must outlive the lookup.
  Lookup(const Cache& cache, int64_t recheckHours, const Clock& clock = SystemClockNs);
  Lookup(Cache&& cache, int64_t recheckHours, const Clock& clock = SystemClockNs) = delete;

  // The recorded digest of the file at `path` (relative to the walk root)
  // whose opened descriptor has `file` as identity, when it may stand for
  // the content. `type` is asked once per device, and only when a record
  // matches.
  std::optional<Digest> Find(std::string_view path, const Identity& file,
                             const FileSystemType& type);
  // The same, with the whole record.
  const Entry* FindRecord(std::string_view path, const Identity& file, const FileSystemType& type);
  // Whether the clock was found set back and the records dropped.
  [[nodiscard]] bool Dropped() const { return dropped_; }

 private:
  bool Keeps(uint64_t device, const FileSystemType& type);

  const Cache* cache_;
  size_t next_ = 0;  // where the next path is likely to be
  int64_t recheckHours_;
  int64_t nowNs_;
  bool dropped_ = false;
  std::vector<std::pair<uint64_t, bool>> devices_;  // few: a list beats a map
};

}  // namespace ferncastle::handler::version::cache
