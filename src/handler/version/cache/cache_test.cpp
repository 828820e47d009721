/*
 * Tests the checksum cache from record building to files on disk: sorting and lookup in the
 * builder, the Serialize and Parse round trip, refusal of damaged bytes, the identity and
 * file-system rules, MayReuse, Lookup's clock and per-device answers, and Save and Load in real
 * folders. TempFolder gives each case a fresh folder that is removed when the case ends. Make and
 * At build caches whose records differ in every field. Raw writes the file format one field at a
 * time and recomputes the checksum, so each damaged case fails on only the check it targets. The
 * Load tests plant a digest that is not the content's hash and check that a Lookup hands it out
 * only when Load kept the records.
 */
#include "src/handler/version/cache/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/io/fd.h"
#include "common/io/file.h"
#include "common/io/io.h"

namespace ferncastle::handler::version::cache {
namespace {

// Durations in nanoseconds, matching the time fields of Identity and Entry.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSecond;
// Only the names of these file-system types matter here: ext4 is among those KeepsChangeTimes
// accepts and nfs is not.
constexpr int64_t kExt4 = 0xEF53;
constexpr int64_t kNfs = 0x6969;
// The walk root passed to Serialize, Save and Load. It only has to be the same string on the
// writing and reading side.
constexpr std::string_view kRoot = "/opt/agent/components";

// A digest made of 32 equal bytes, so cases can tell digests apart by a single byte value.
Digest Filled(uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

// A fresh folder for each test or case, so identities, names and leftovers never carry over
// between cases.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's buffer is handed over and
    // then holds the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "cache_test.XXXXXX").string();
    // ADD_FAILURE records the failure without leaving the constructor, so path_ still gets the
    // pattern and the later steps of the test fail visibly.
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    // The error_code form of remove_all keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string At(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }
  // Opening with trunc rewrites an existing file through the same inode. The content-change case
  // depends on this: only the change time moves, not the identity.
  void Write(std::string_view name, std::string_view content) const {
    std::ofstream(At(name), std::ios::binary | std::ios::trunc) << content;
  }
  [[nodiscard]] std::string Read(std::string_view name) const {
    std::ifstream in(At(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Does not follow links, so tests see what the cache's own name is (a link, a FIFO, a regular
  // file).
  [[nodiscard]] struct stat Lstat(std::string_view name) const {
    struct stat info {};
    EXPECT_EQ(::lstat(At(name).c_str(), &info), 0) << name;
    return info;
  }
  // Follows links, as the walk would. The value() call throws if a time does not fit, which a
  // freshly written file does not hit.
  [[nodiscard]] Identity IdentityAt(std::string_view name) const {
    struct stat info {};
    EXPECT_EQ(::stat(At(name).c_str(), &info), 0) << name;
    return IdentityOf(info).value();
  }
  // Every entry name in the folder, used to check that no temporary file is left behind.
  [[nodiscard]] std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

// A cache of the given records, built through the builder.
Cache Make(const std::vector<std::pair<std::string, Entry>>& records) {
  // Make goes through the builder so tests cover the same path the walk uses. A repeated path
  // still returns true from Add; Build drops the later duplicate.
  Cache::Builder b;
  for (const auto& [path, entry] : records) {
    EXPECT_TRUE(b.Add(path, entry)) << path;
  }
  return std::move(b).Build();
}

// Every field is derived from n, so records differ everywhere. For example, At(1, 1) has device 1,
// inode 2, size 3, mtime 4, ctime 5 and computed-at 6.
Entry At(int64_t n, uint8_t digest) {
  return {{static_cast<uint64_t>(n), static_cast<uint64_t>(n + 1), n + 2, n + 3, n + 4},
          Filled(digest),
          n + 5};
}

// Hand-made file bytes, so that each damage can be made with a correct checksum.
struct Raw {
  // Each optional field left empty means the true value is written, so a case overrides only the
  // field it damages.
  std::string magic = "VAPCSUMS";
  uint32_t version = 1;
  std::string root = std::string(kRoot);
  std::optional<uint32_t> count;  // the records' number when absent
  std::vector<std::string> paths = {"a", "b/c"};
  std::string extra;                  // bytes after the records
  std::optional<uint32_t> crcXor;     // damages the checksum
  std::optional<uint32_t> rootSize;   // the root's size when absent
  std::optional<uint16_t> firstSize;  // the first path's size when absent

  // Writes the n low bytes of v, lowest first (little-endian), shifting one byte per step.
  static void Le(std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i, v >>= 8U) {
      out.push_back(static_cast<char>(v & 0xFFU));
    }
  }
  [[nodiscard]] std::string Bytes() const {
    std::string out = magic;
    Le(out, version, 4);
    // An override here lets the header claim more root bytes than actually follow.
    Le(out, rootSize.value_or(static_cast<uint32_t>(root.size())), 4);
    Le(out, count.value_or(static_cast<uint32_t>(paths.size())), 4);
    out += root;
    for (size_t i = 0; i < paths.size(); ++i) {
      // Only the first record's size prefix can be overridden. Its path bytes are still written at
      // their real length.
      Le(out, i == 0 && firstSize ? *firstSize : paths[i].size(), 2);
      out += paths[i];
      // The six 8-byte fields in order: device, inode, size, mtime, ctime, computed-at. Each is
      // i*10+f, so record 1 carries 10 through 15.
      for (int f = 0; f < 6; ++f) {
        Le(out, i * 10 + static_cast<uint64_t>(f), 8);
      }
      // The digest of record i is 32 copies of the character '0'+i, so record 1's digest is all
      // '1'.
      out += std::string(32, static_cast<char>('0' + i));
    }
    out += extra;
    // The checksum covers the extra bytes too. A trailing byte is therefore refused for length
    // alone, not for the checksum.
    const auto crc = static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()));  // NOLINT: zlib
    // XOR flips bits only in the stored checksum, leaving the covered bytes valid.
    Le(out, crc ^ crcXor.value_or(0), 4);
    return out;
  }
};

TEST(CacheTest, BuilderSortsByBytesAndFindsEveryPath) {
  // The walk's order ("a/b" before "a-c") is not byte order; a repeated path keeps its first
  // record.
  const std::string longPath(kMaxPathBytes, 'x');
  // Six adds with one repeat. The second "a/b" carries At(4, 4) and must lose to the first.
  const Cache cache = Make({{"z", At(1, 1)},
                            {"a/b", At(2, 2)},
                            {"a-c", At(3, 3)},
                            {"a/b", At(4, 4)},
                            {"caf\xc3\xa9 d", At(5, 5)},
                            {longPath, At(6, 6)}});
  // Five records, because the repeated path was dropped.
  ASSERT_EQ(cache.size(), 5U);
  // Byte order puts "a-c" before "a/b" because '-' is below '/'. The UTF-8 bytes of the accented
  // path follow its ASCII "caf" prefix, and "z" sorts after the 'x' run.
  const std::vector<std::string_view> order = {"a-c", "a/b", "caf\xc3\xa9 d", longPath, "z"};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(cache.PathAt(i), order[i]);
  }
  const struct {
    std::string_view path;
    std::optional<Entry> entry;
  } kCases[] = {
      {"z", At(1, 1)},      {"a/b", At(2, 2)},   {"a-c", At(3, 3)},  {"caf\xc3\xa9 d", At(5, 5)},
      {longPath, At(6, 6)}, {"a", std::nullopt}, {"", std::nullopt}, {"zz", std::nullopt},
      {"a/", std::nullopt}, {"0", std::nullopt},
  };
  // The misses sit before the first path ("0"), after the last ("zz"), are prefixes of a stored
  // path ("a", "a/"), or are the empty path the builder never stores.
  for (const auto& c : kCases) {
    // The trace is cut to 20 bytes because one path is kMaxPathBytes long.
    SCOPED_TRACE(std::string(c.path.substr(0, 20)));
    const Entry* found = cache.Find(c.path);
    ASSERT_EQ(found != nullptr, c.entry.has_value());
    if (found != nullptr) {
      EXPECT_EQ(*found, *c.entry);
    }
  }
  // The maximum over kept records only. At(6, 6) gives 11, and the dropped At(4, 4) with its 9
  // does not count.
  EXPECT_EQ(cache.LatestComputedAtNs(), 6 + 5);
}

// kMaxPathBytes itself was accepted in the test above; one byte more is the first refused size.
TEST(CacheTest, BuilderRefusesPathsItCannotStore) {
  const struct {
    const char* name;
    std::string path;
  } kCases[] = {
      {"empty", ""},
      {"NUL byte", std::string("a\0b", 3)},
      {"too long", std::string(kMaxPathBytes + 1, 'x')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Cache::Builder b;
    EXPECT_FALSE(b.Add(c.path, At(1, 1)));
    // A refused Add leaves nothing behind, so the built cache is empty.
    EXPECT_TRUE(std::move(b).Build().empty());
  }
}

TEST(CacheTest, SerializeParsesBackToTheSameCacheAndRoot) {
  const struct {
    const char* name;
    Cache cache;
  } kCases[] = {
      {"empty", Cache{}},
      {"one", Make({{"f", At(7, 7)}})},
      {"extremes", Make({{"n", {{~0ULL, 0, -1, INT64_MIN, INT64_MAX}, Filled(0xFF), INT64_MIN}},
                         {"m", {{0, ~0ULL, INT64_MAX, 0, -1}, Filled(0), INT64_MAX}}})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Serialize(kRoot, c.cache);
    auto parsed = Parse(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->walkRoot, kRoot);
    EXPECT_EQ(parsed->cache, c.cache);
    // Parse recomputes the latest computed-at from the records: 0 for the empty cache, INT64_MAX
    // for the extremes.
    EXPECT_EQ(parsed->cache.LatestComputedAtNs(), c.cache.LatestComputedAtNs());
    // Serialize is deterministic: re-encoding the parsed cache gives the same bytes.
    EXPECT_EQ(Serialize(kRoot, parsed->cache), bytes);
  }
}

TEST(CacheTest, TheHandMadeLayoutIsWhatSerializeWrites) {
  // Keeps the table below honest: its undamaged bytes are a valid cache.
  auto parsed = Parse(Raw{}.Bytes());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->walkRoot, kRoot);
  ASSERT_EQ(parsed->cache.size(), 2U);
  EXPECT_EQ(parsed->cache.PathAt(1), "b/c");
  // Record 1 of the undamaged Raw: fields 10 through 15 and a digest of '1' bytes.
  const Entry expected{{10, 11, 12, 13, 14}, Filled('1'), 15};
  EXPECT_EQ(parsed->cache.EntryAt(1), expected);
}

TEST(CacheTest, ParseRefusesDamage) {
  static constexpr char kNoise[] =
      "\x8f\x12\xa0"
      "VAPCSUMS\x01\x00\x00\x00\x17\xee\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b";
  // Starts from the valid layout and applies one change. The checksum is recomputed afterwards, so
  // only the targeted check can refuse the bytes.
  auto with = [](auto change) {
    Raw r;
    change(r);
    return r.Bytes();
  };
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"nothing", ""},
      {"bad mark", with([](Raw& r) { r.magic = "VAPCSUMZ"; })},
      {"other version", with([](Raw& r) { r.version = 2; })},
      {"bad checksum", with([](Raw& r) { r.crcXor = 1; })},
      {"empty root", with([](Raw& r) { r.root.clear(); })},
      {"root with NUL", with([](Raw& r) { r.root = std::string("/a\0b", 4); })},
      {"root size past the end", with([](Raw& r) { r.rootSize = 0xFFFFFFFF; })},
      {"more records than bytes", with([](Raw& r) { r.count = 0xFFFFFFFF; })},
      {"one record more", with([](Raw& r) { r.count = 3; })},
      {"one record less", with([](Raw& r) { r.count = 1; })},
      {"extra byte", with([](Raw& r) { r.extra = "x"; })},
      {"unsorted", with([](Raw& r) {
         r.paths = {"b", "a"};
       })},
      {"repeated", with([](Raw& r) {
         r.paths = {"a", "a"};
       })},
      {"empty path", with([](Raw& r) {
         r.paths = {"", "a"};
       })},
      {"path with NUL", with([](Raw& r) { r.paths = {std::string("a\0", 2)}; })},
      {"path size past the end", with([](Raw& r) { r.firstSize = 0xFFFF; })},
      {"random bytes", std::string(kNoise, sizeof kNoise - 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Parse(c.bytes).has_value());
  }
}

// Every proper prefix, from zero bytes up to one byte short, must be refused.
TEST(CacheTest, ParseRefusesEveryTruncation) {
  const std::string bytes = Serialize(kRoot, Make({{"a", At(1, 1)}, {"b", At(2, 2)}}));
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(Parse(std::string_view(bytes).substr(0, n)).has_value());
  }
}

TEST(CacheTest, SeedOfTheFuzzTargetIsAValidCache) {
  // Reads the valid seed under the source folder, so the fuzz corpus starts from input that gets
  // past the checksum.
  std::ifstream in(std::string(FERNCASTLE_SOURCE_DIR) + "/fuzz/corpus/checksum_cache/valid",
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  auto parsed = Parse(s.str());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->cache.size(), 3U);
}

TEST(CacheTest, IsCacheFileNameMatchesTheCacheAndItsTemporaries) {
  const struct {
    std::string_view name;
    bool match;
  } kCases[] = {
      {"version_agent_plugin_checksums", true},
      {"version_agent_plugin_checksums.tmp-123-0123456789abcdef", true},
      {"version_agent_plugin_checksums.tmp-1-ffffffffffffffff", true},
      {"version_agent_plugin_status", false},
      {"version_agent_plugin_checksums2", false},
      {"version_agent_plugin_checksum", false},
      {"version_agent_plugin_checksums.tmp-", false},
      {"version_agent_plugin_checksums.tmp--0123456789abcdef", false},
      {"version_agent_plugin_checksums.tmp-12-0123456789abcde", false},
      {"version_agent_plugin_checksums.tmp-12-0123456789abcdef0", false},
      {"version_agent_plugin_checksums.tmp-12-0123456789ABCDEF", false},
      {"version_agent_plugin_checksums.tmp-1x-0123456789abcdef", false},
      {"version_agent_plugin_checksums.bak", false},
      {"x/version_agent_plugin_checksums", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(IsCacheFileName(c.name), c.match);
  }
}

TEST(CacheTest, IdentityIsTheStatusInNanoseconds) {
  struct stat info {};
  info.st_dev = 7;
  info.st_ino = 8;
  info.st_size = 9;
  // A timespec of {seconds, nanoseconds} becomes seconds*1e9 + nanoseconds.
  info.st_mtim = {1'700'000'000, 123};
  info.st_ctim = {1'700'000'001, 999'999'999};
  EXPECT_EQ(IdentityOf(info), (Identity{7, 8, 9, 1'700'000'000 * kSecond + 123,
                                        1'700'000'001 * kSecond + 999'999'999}));
  // Beyond the year 2262 nanoseconds overflow: such a file is always read.
  info.st_mtim = {INT64_MAX / 1000, 0};
  EXPECT_FALSE(IdentityOf(info).has_value());
}

TEST(CacheTest, KeepsChangeTimesOnlyOnLocalFileSystemsThatDo) {
  const struct {
    const char* name;
    int64_t type;
    bool keeps;
  } kCases[] = {
      {"ext4", 0xEF53, true},
      {"xfs", 0x58465342, true},
      {"btrfs", 0x9123683E, true},
      {"btrfs as a 32-bit word", static_cast<int32_t>(0x9123683EU), true},
      {"tmpfs", 0x01021994, true},
      {"nfs", kNfs, false},
      {"overlayfs", 0x794C7630, false},
      {"fuse", 0x65735546, false},
      {"ext4 in the high word", int64_t{0xEF53} << 32U, false},
      {"zero", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeepsChangeTimes(c.type), c.keeps);
  }
  TempFolder folder;
  // The folder is opened as a directory only to get a descriptor for fstatfs. A descriptor of -1
  // makes fstatfs fail, which gives none.
  io::Fd fd(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(FstatfsType(fd.get()).has_value());
  EXPECT_FALSE(FstatfsType(-1).has_value());
}

TEST(CacheTest, MayReuseNeedsEveryCondition) {
  // Change time 100 s and computed-at 102 s: exactly the two-second gap, the smallest gap that
  // still allows reuse.
  const Identity id{1, 2, 3, 100 * kSecond, 100 * kSecond};
  const Entry record{id, Filled(1), 102 * kSecond};
  // One hour after computation, well inside the 24-hour recheck age used by most cases.
  const int64_t now = record.computedAtNs + kHour;
  auto changed = [&](auto change) {
    Identity other = id;
    change(other);
    return other;
  };
  const struct {
    const char* name;
    Entry record;
    Identity file;
    bool keeps;
    int64_t now;
    int64_t recheckHours;
    bool reuse;
  } kCases[] = {
      {"all hold", record, id, true, now, 24, true},
      {"other device", record, changed([](Identity& i) { i.device++; }), true, now, 24, false},
      {"other inode", record, changed([](Identity& i) { i.inode++; }), true, now, 24, false},
      {"other size", record, changed([](Identity& i) { i.size++; }), true, now, 24, false},
      {"other mtime", record, changed([](Identity& i) { i.mtimeNs++; }), true, now, 24, false},
      {"other ctime", record, changed([](Identity& i) { i.ctimeNs--; }), true, now, 24, false},
      {"file system without change times", record, id, false, now, 24, false},
      {"one nanosecond younger than the recheck age", record, id, true,
       record.computedAtNs + 24 * kHour - 1, 24, true},
      {"as old as the recheck age", record, id, true, record.computedAtNs + 24 * kHour, 24, false},
      {"recheck age 0", record, id, true, now, 0, false},
      {"recheck age negative", record, id, true, now, -1, false},
      {"recheck age beyond what nanoseconds count", record, id, true, now, INT64_MAX, true},
      {"computed after now", record, id, true, record.computedAtNs - 1, 24, false},
      {"changed 2 s before it was computed",
       {id, Filled(1), id.ctimeNs + 2 * kSecond},
       id,
       true,
       now,
       24,
       true},
      {"changed less than 2 s before it was computed",
       {id, Filled(1), id.ctimeNs + 2 * kSecond - 1},
       id,
       true,
       now,
       24,
       false},
      {"computed at the oldest time", {id, Filled(1), INT64_MIN}, id, true, 0, INT64_MAX, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayReuse(c.record, c.file, c.keeps, c.now, c.recheckHours), c.reuse);
  }
}

// A file hashed at the fake clock's time, then perhaps changed; the lookup
// must hand back the recorded digest only when the content cannot have moved.
TEST(CacheTest, LookupReusesOnlyWhatCannotHaveChanged) {
  // Times are set relative to the real change time of the written file, so the two-second and
  // recheck bounds are hit exactly whatever the real clock reads.
  struct Case {
    const char* name;
    int64_t hashedAfterChange;  // computed-at minus the file's change time
    std::function<void(TempFolder&)> change;
    int64_t askedAfterHash;  // the clock at the lookup minus computed-at
    int64_t recheckHours;
    int64_t type;
    bool reuse;
  };
  auto nothing = [](TempFolder&) {};
  const Case kCases[] = {
      {"unchanged, hashed 2 s after its last change", 2 * kSecond, nothing, kHour, 24, kExt4, true},
      {"content changed with size and mtime put back", 2 * kSecond,
       [](TempFolder& f) {
         // The same five-byte length as "hello", so the size stays equal. Only content and change
         // time differ.
         const struct stat before = f.Lstat("file");
         // The change time moves with the kernel's clock tick: rewrite until it has.
         for (int i = 0; i < 5000; ++i) {
           f.Write("file", "other");
           // times[0] is the access time and times[1] the modification time, both put back to
           // their values before the write.
           const struct timespec times[2] = {before.st_atim, before.st_mtim};
           ASSERT_EQ(::utimensat(AT_FDCWD, f.At("file").c_str(), times, 0), 0);
           const struct stat after = f.Lstat("file");
           ASSERT_EQ(after.st_size, before.st_size);
           ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
           if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
               after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
             // Returns from the lambda once the change time has moved, leaving an identity that
             // differs from the recorded one only in ctime.
             return;
           }
           ::usleep(1000);
         }
         // FAIL returns from this lambda only, so the case then goes on to its lookup.
         FAIL() << "the change time never moved";
       },
       kHour, 24, kExt4, false},
      {"replaced by a file of the same size and times", 2 * kSecond,
       [](TempFolder& f) {
         const struct stat before = f.Lstat("file");
         // A different inode given the old size and times. The inode and change time then differ
         // from the record after the rename.
         f.Write("new", "other");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.At("new").c_str(), times, 0), 0);
         ASSERT_EQ(::rename(f.At("new").c_str(), f.At("file").c_str()), 0);
       },
       kHour, 24, kExt4, false},
      {"changed less than 2 s before it was hashed", 2 * kSecond - 1, nothing, kHour, 24, kExt4,
       false},
      {"changed as it was hashed", 0, nothing, kHour, 24, kExt4, false},
      {"record as old as the recheck age", 2 * kSecond, nothing, 24 * kHour, 24, kExt4, false},
      {"record older than a short recheck age", 2 * kSecond, nothing, 2 * kHour, 1, kExt4, false},
      {"recheck age 0", 2 * kSecond, nothing, kHour, 0, kExt4, false},
      {"recheck age negative", 2 * kSecond, nothing, kHour, -24, kExt4, false},
      {"network file system", 2 * kSecond, nothing, kHour, 24, kNfs, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    folder.Write("file", "hello");
    folder.Write("sibling", "world");
    const Identity hashed = folder.IdentityAt("file");
    // Computed-at is placed hashedAfterChange after the file's real change time.
    const int64_t computedAt = hashed.ctimeNs + c.hashedAfterChange;
    // The sibling's computed-at of 0 keeps the latest computed-at equal to the file's, so a clock
    // at or after computed-at never drops the cache (checked below).
    const Cache cache = Make({{"file", {hashed, Filled(0xAB), computedAt}},
                              {"sibling", {folder.IdentityAt("sibling"), Filled(0xCD), 0}}});
    c.change(folder);
    int64_t clock = computedAt + c.askedAfterHash;
    // The clock lambda reads the local by reference, so it returns the value set just above.
    Lookup lookup(cache, c.recheckHours, [&] { return clock; });
    // The identity is read after the change, as the walk would see the file.
    auto digest = lookup.Find("file", folder.IdentityAt("file"), [&] { return c.type; });
    EXPECT_FALSE(lookup.Dropped());
    EXPECT_EQ(digest.has_value(), c.reuse);
    if (digest) {
      EXPECT_EQ(*digest, Filled(0xAB));
    }
  }
}

TEST(CacheTest, ClockSetBackDropsTheWholeCache) {
  // Change time 0 with computed-at 10 s meets the two-second rule, so "old" is reusable whenever
  // the cache is not dropped.
  const Identity id{1, 2, 3, 0, 0};
  const Cache cache = Make({{"old", {id, Filled(1), 10 * kSecond}},
                            {"new", {{4, 5, 6, 0, 0}, Filled(2), 20 * kSecond}}});
  const struct {
    const char* name;
    int64_t now;
    bool dropped;
  } kCases[] = {
      {"clock after every record", 20 * kSecond, false},
      {"clock before the latest record only", 20 * kSecond - 1, true},
      {"clock before every record", 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Lookup lookup(cache, 24, [&] { return c.now; });
    EXPECT_EQ(lookup.Dropped(), c.dropped);
    // "old" on its own would be reusable at this time; a dropped cache still gives nothing.
    EXPECT_EQ(lookup.Find("old", id, [] { return kExt4; }).has_value(), !c.dropped);
  }
}

TEST(CacheTest, LookupAsksTheFileSystemTypeOncePerDeviceAndOnlyForAMatch) {
  // a and b share device 1; c lies on device 2.
  const Identity a{1, 10, 3, 0, 0};
  const Identity b{1, 11, 3, 0, 0};
  const Identity c{2, 12, 3, 0, 0};
  const Cache cache = Make({{"a", {a, Filled(1), 10 * kSecond}},
                            {"b", {b, Filled(2), 10 * kSecond}},
                            {"c", {c, Filled(3), 10 * kSecond}}});
  Lookup lookup(cache, 24, [] { return 11 * kSecond; });
  std::vector<int> asked;
  // Each type function records its number when called and answers t. Unused numbers in asked prove
  // a call never happened.
  auto type = [&](int n, int64_t t) {
    return [&asked, n, t]() -> std::optional<int64_t> {
      asked.push_back(n);
      return t;
    };
  };
  // A missing path or a mismatched identity answers without asking the file system.
  EXPECT_FALSE(lookup.Find("missing", a, type(0, kExt4)).has_value());
  EXPECT_FALSE(lookup.Find("a", b, type(0, kExt4)).has_value());  // identity differs
  EXPECT_TRUE(lookup.Find("a", a, type(1, kExt4)).has_value());
  // This function would answer nfs, but device 1 is already known as ext4. The record is reused
  // and the function is not called.
  EXPECT_TRUE(lookup.Find("b", b, type(2, kNfs)).has_value());  // device 1 already known
  EXPECT_FALSE(lookup.Find("c", c, type(3, kNfs)).has_value());
  // Device 2 was remembered as nfs, so the ext4 answer is never asked for.
  EXPECT_FALSE(lookup.Find("c", c, type(4, kExt4)).has_value());  // device 2 already known
  EXPECT_EQ(asked, (std::vector<int>{1, 3}));
  Lookup unknown(cache, 24, [] { return 11 * kSecond; });
  // A fresh lookup whose type cannot be told: an unknown type is treated as not keeping change
  // times.
  EXPECT_FALSE(unknown.Find("a", a, [] { return std::nullopt; }).has_value());
}

TEST(CacheTest, SaveThenLoadGivesTheRecordsBack) {
  TempFolder folder;
  // Added out of order, so the saved file's sorted order is compared against the builder's.
  const Cache cache = Make({{"b", At(1, 1)}, {"a", At(2, 2)}});
  // Save signals success with a null error.
  ASSERT_EQ(Save(folder.path(), kRoot, cache), nullptr);
  const Loaded loaded = Load(folder.path(), kRoot);
  EXPECT_TRUE(loaded.trusted);
  EXPECT_EQ(loaded.reason, "");
  EXPECT_EQ(loaded.cache, cache);
  EXPECT_FALSE(Changed(loaded, cache));
  // One record fewer, or one digest byte different (At(2, 3)), each counts as a change.
  EXPECT_TRUE(Changed(loaded, Make({{"a", At(2, 2)}})));
  EXPECT_TRUE(Changed(loaded, Make({{"b", At(1, 1)}, {"a", At(2, 3)}})));
  // Loading under another root gives an empty, ignored cache. The same records then count as
  // changed, so they get written for this root.
  EXPECT_TRUE(Changed(Load(folder.path(), "/elsewhere"), cache));
}

// Each folder holds a cache whose record for "file" matches the file but
// carries a planted digest; only the trusted one may hand it out.
TEST(CacheTest, LoadIgnoresCachesItCannotTrust) {
  // Each prepare step spoils one condition Load checks, and reason is the exact text Load must
  // give. An empty reason means the records are kept.
  struct Case {
    const char* name;
    std::function<void(TempFolder&)> prepare;
    const char* reason;
  };
  const std::string name(kFileName);
  // Builds a per-case step that sets the cache file's mode.
  auto chmod = [name](mode_t mode) {
    return [name, mode](TempFolder& f) { ASSERT_EQ(::chmod(f.At(name).c_str(), mode), 0); };
  };
  // Builds a per-case step that shortens the cache file by the given number of bytes.
  auto cut = [name](off_t less) {
    return [name, less](TempFolder& f) {
      ASSERT_EQ(::truncate(f.At(name).c_str(), f.Lstat(name).st_size - less), 0);
    };
  };
  const Case kCases[] = {
      {"trusted", [](TempFolder&) {}, ""},
      {"group-writable", chmod(0620), "writable by group or others"},
      {"writable by others", chmod(0602), "writable by group or others"},
      {"owned by another user",
       [name](TempFolder& f) {
         // Changes owner and group to 1000 through a descriptor. The expected reason assumes the
         // test runs as a different effective user.
         io::Fd fd(::open(f.At(name).c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::fchown(fd.get(), 1000, 1000), 0);
       },
       "owned by another user"},
      {"a symbolic link to a valid cache",
       [name](TempFolder& f) {
         ASSERT_EQ(::rename(f.At(name).c_str(), f.At("real").c_str()), 0);
         ASSERT_EQ(::symlink("real", f.At(name).c_str()), 0);
       },
       "a symbolic link"},
      {"two links",
       [name](TempFolder& f) { ASSERT_EQ(::link(f.At(name).c_str(), f.At("other").c_str()), 0); },
       "more than one link"},
      {"truncated by one byte", cut(1), "damaged"},
      {"truncated to its header", cut(86), "damaged"},
      {"empty", [name](TempFolder& f) { ASSERT_EQ(::truncate(f.At(name).c_str(), 0), 0); },
       "damaged"},
      {"random bytes",
       [name](TempFolder& f) {
         std::string bytes;
         // A fixed-seed xorshift generator, so the same 300 bytes are written on every run.
         uint32_t x = 2463534242U;
         for (int i = 0; i < 300; ++i) {
           x ^= x << 13U;
           x ^= x >> 17U;
           x ^= x << 5U;
           bytes.push_back(static_cast<char>(x & 0xFFU));
         }
         f.Write(name, bytes);
         // The mode is set back to 0600 so that damaged content is the only reason left for
         // refusal.
         ASSERT_EQ(::chmod(f.At(name).c_str(), 0600), 0);
       },
       "damaged"},
      {"of another walk root",
       [name](TempFolder& f) {
         // Loads the planted records under this root, then saves them under another root in the
         // same folder.
         const Loaded mine = Load(f.path(), kRoot);
         ASSERT_TRUE(mine.trusted);
         ASSERT_EQ(Save(f.path(), "/opt/agent/other", mine.cache), nullptr);
       },
       "of another folder"},
      {"a folder",
       [name](TempFolder& f) {
         ASSERT_EQ(::unlink(f.At(name).c_str()), 0);
         ASSERT_EQ(::mkdir(f.At(name).c_str(), 0700), 0);
       },
       "not a regular file"},
      {"a FIFO nobody writes to",
       [name](TempFolder& f) {
         ASSERT_EQ(::unlink(f.At(name).c_str()), 0);
         ASSERT_EQ(::mkfifo(f.At(name).c_str(), 0600), 0);
       },
       "not a regular file"},
      {"absent", [name](TempFolder& f) { ASSERT_EQ(::unlink(f.At(name).c_str()), 0); }, "absent"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    folder.Write("file", "real content");
    const Identity id = folder.IdentityAt("file");
    // The record matches the file's identity and the two-second rule, but its digest is not the
    // hash of the content.
    const Cache planted = Make({{"file", {id, Filled(0xEE), id.ctimeNs + 2 * kSecond}}});
    ASSERT_EQ(Save(folder.path(), kRoot, planted), nullptr);
    c.prepare(folder);
    const Loaded loaded = Load(folder.path(), kRoot);
    // An empty expected reason marks the one case whose records Load keeps.
    const bool trusted = std::string_view(c.reason).empty();
    EXPECT_EQ(loaded.trusted, trusted);
    EXPECT_EQ(loaded.reason, c.reason);
    EXPECT_EQ(loaded.cache.size(), trusted ? 1U : 0U);
    // One hour after the change, inside the 24-hour recheck age, so only Load's decision can keep
    // the planted digest from being handed out.
    Lookup lookup(loaded.cache, 24, [&] { return id.ctimeNs + kHour; });
    EXPECT_EQ(lookup.Find("file", id, [] { return kExt4; }).has_value(), trusted);
  }
}

TEST(CacheTest, SaveWritesMode0600WhateverTheUmask) {
  // Umask 0 would allow extra mode bits, while 0277 would strip the owner's write bit on a plain
  // create. The mode must be exactly 0600 either way.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempFolder folder;
    // The umask is restored straight after Save, so later steps and tests run with the old mask.
    const mode_t old = ::umask(mask);
    const errors::Error err = Save(folder.path(), kRoot, Make({{"a", At(1, 1)}}));
    ::umask(old);
    ASSERT_EQ(err, nullptr);
    const struct stat info = folder.Lstat(kFileName);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(info.st_uid, ::geteuid());
    // Only the cache name remains: the temporary was renamed onto it.
    EXPECT_EQ(folder.Names(), std::set<std::string>{std::string(kFileName)});
    EXPECT_TRUE(Load(folder.path(), kRoot).trusted);
  }
}

TEST(CacheTest, SaveReplacesWhatHasTheNameAndNeverWritesThroughIt) {
  const std::string name(kFileName);
  const struct {
    const char* name;
    std::function<void(TempFolder&)> plant;
    std::string other;  // a file that must keep its content
  } kCases[] = {
      {"symbolic link",
       [name](TempFolder& f) {
         f.Write("target", "keep");
         ASSERT_EQ(::symlink("target", f.At(name).c_str()), 0);
       },
       "target"},
      {"dangling symbolic link",
       [name](TempFolder& f) { ASSERT_EQ(::symlink("missing", f.At(name).c_str()), 0); }, ""},
      {"hard link",
       [name](TempFolder& f) {
         f.Write("target", "keep");
         ASSERT_EQ(::link(f.At("target").c_str(), f.At(name).c_str()), 0);
       },
       "target"},
      {"older cache", [name](TempFolder& f) { f.Write(name, "old"); }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    c.plant(folder);
    const Cache cache = Make({{"a", At(1, 1)}});
    ASSERT_EQ(Save(folder.path(), kRoot, cache), nullptr);
    const struct stat info = folder.Lstat(kFileName);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // One link: the saved cache never shares an inode with what was planted.
    EXPECT_EQ(info.st_nlink, 1U);
    EXPECT_EQ(folder.Read(kFileName), Serialize(kRoot, cache));
    if (!c.other.empty()) {
      EXPECT_EQ(folder.Read(c.other), "keep");
    }
    EXPECT_FALSE(folder.Names().contains("missing"));
    // The cache alone, plus the kept target when the case has one.
    EXPECT_EQ(folder.Names().size(), c.other.empty() ? 1U : 2U);
  }
}

TEST(CacheTest, FailedSaveLeavesTheOldCacheAndNoTemporary) {
  TempFolder folder;
  const Cache old = Make({{"a", At(1, 1)}});
  ASSERT_EQ(Save(folder.path(), kRoot, old), nullptr);
  const auto saved = io::writeHook;
  std::string tempName;
  // The hook writes the first 10 bytes to disk and then reports a full disk, so a partial
  // temporary exists and must be removed.
  io::writeHook = [&](int fd, std::string_view data) {
    std::error_code ec;
    // Linux procfs shows the descriptor's file path, which gives the temporary's name.
    tempName = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec)
                   .filename()
                   .string();
    EXPECT_EQ(io::WriteAllDefault(fd, data.substr(0, 10)), nullptr);
    return io::Errno("write", "", ENOSPC);
  };
  const errors::Error err = Save(folder.path(), kRoot, Make({{"b", At(2, 2)}}));
  // The hook is restored before Load and the checks, so they write and read normally.
  io::writeHook = saved;
  // The error names the temporary's full path and the errno text.
  EXPECT_EQ(errors::Text(err), "write " + folder.At(tempName) + ": no space left on device");
  // The temporary file was one the walk leaves out.
  EXPECT_TRUE(IsCacheFileName(tempName)) << tempName;
  EXPECT_NE(tempName, kFileName);
  EXPECT_EQ(folder.Names(), std::set<std::string>{std::string(kFileName)});
  // The earlier cache is still in place and loads with its records.
  EXPECT_EQ(Load(folder.path(), kRoot).cache, old);
}

TEST(CacheTest, SaveIntoAMissingFolderFails) {
  TempFolder folder;
  const std::string missing = folder.At("missing");
  // The error names the folder itself, with no file name attached.
  EXPECT_EQ(errors::Text(Save(missing, kRoot, Cache{})),
            "open " + missing + ": no such file or directory");
}

TEST(CacheTest, TenThousandRecordsAreAllFound) {
  Cache::Builder b;
  // Added in descending order across 20 component folders, far from byte order, to exercise the
  // sort at scale.
  for (int i = 9999; i >= 0; --i) {
    ASSERT_TRUE(b.Add("component" + std::to_string(i % 20) + "/file" + std::to_string(i),
                      At(i, static_cast<uint8_t>(i))));
  }
  const Cache cache = std::move(b).Build();
  ASSERT_EQ(cache.size(), 10000U);
  for (int i = 0; i < 10000; ++i) {
    const Entry* e = cache.Find("component" + std::to_string(i % 20) + "/file" + std::to_string(i));
    ASSERT_NE(e, nullptr) << i;
    // The device of At(i, ...) is i, which ties each found entry to its path.
    EXPECT_EQ(e->identity.device, static_cast<uint64_t>(i));
  }
  // The round trip must hold at this size too.
  auto parsed = Parse(Serialize(kRoot, cache));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->cache, cache);
}

// Looking up with a hint finds what a plain look-up finds, in any order of
// asking, and the hint then points after what was found.
TEST(CacheTest, AHintedLookUpFindsWhatAPlainOneFinds) {
  // Paths are added in an order that interleaves seven folders, so the builder must reorder them.
  Cache::Builder b;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
    ASSERT_TRUE(b.Add(paths.back(), At(i, static_cast<uint8_t>(i))));
  }
  const Cache cache = std::move(b).Build();
  std::vector<std::string> inOrder;
  for (size_t i = 0; i < cache.size(); ++i) {
    inOrder.emplace_back(cache.PathAt(i));
  }
  // Reversed order defeats the hint on every call, so it measures correctness, not speed.
  std::vector<std::string> reversed(inOrder.rbegin(), inOrder.rend());
  std::vector<std::string> mixed = paths;  // the order they were added in
  // Inserts a missing path and the empty path into the middle, and an absent path past the end, so
  // misses hit the hinted look-up between hits.
  mixed.insert(mixed.begin() + 100, "d0/none");
  mixed.insert(mixed.begin() + 50, "");
  mixed.push_back("zzz");
  for (const auto& [name, asked] :
       {std::pair{"path order", inOrder}, std::pair{"reversed", reversed},
        std::pair{"mixed, with missing paths", mixed}}) {
    SCOPED_TRACE(name);
    // Each asking order starts with its own hint at the first record.
    size_t next = 0;
    for (const std::string& path : asked) {
      const Entry* plain = cache.Find(path);
      const size_t before = next;
      const Entry* hinted = cache.Find(path, next);
      // The same pointer, not just an equal entry: both look-ups land on the same record.
      ASSERT_EQ(hinted, plain) << path;
      if (plain != nullptr) {
        // After a hit the hint points one past the record found.
        EXPECT_EQ(cache.PathAt(next - 1), path);
      } else {
        // A miss leaves the hint where it was.
        EXPECT_EQ(next, before);
      }
    }
  }
}

}  // namespace
}  // namespace ferncastle::handler::version::cache
