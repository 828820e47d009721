// The walk with the checksum cache and the hashing workers: what it reports
// must be what the one-by-one walk reports, whatever the cache holds.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/checksum/interface.h"
#include "common/io/io.h"
#include "common/json/encode.h"
#include "src/handler/version/component_version.h"
#include "tests/support/fake_log.h"
#include "tests/support/mock_config_service.h"
#include "tests/support/scoped_override.h"
#include "tests/support/temp_dir.h"

namespace ferncastle::handler::version {
namespace {

using ::testing::NiceMock;
using ::testing::Return;

// Checks that the folder walk run with a checksum cache and hashing workers reports exactly what
// the one-by-one walk reports, including when the cache is stale, distrusted or damaged. A fixture
// builds a temporary tree with an "agent" folder to walk and a "state" folder for the cache. Its
// WalkSettings read the clock and the file-system type from fixture fields that tests move between
// requests. Each request runs componentVersion and then saveCache, so one walk's cache is what the
// next walk reads. Tests override the readFileContent seam for a scope to count the bytes hashed,
// prove reuse, or make chosen reads fail.
constexpr const char* kRecord =
    R"({"name":"tool","file_version":"1.2.3.4","product_version":"1.2.3",)"
    R"("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"abc",)"
    R"("compiled_on":"2024-01-02T03:04:05Z","running_since":"2024-01-02T03:04:05Z"})";
// The file-system type the fixture reports by default, so cached digests may be trusted.
// CacheCases switches to another value to show that reuse then stops.
constexpr int64_t kExt4 = 0xEF53;
constexpr int64_t kSecondNs = 1'000'000'000;
// 3600 × 10^9 ns. CacheCases adds 25 of these to pass the 24-hour recheck age that Settings uses.
constexpr int64_t kHourNs = 3600 * kSecondNs;

// A shell line that prints kRecord unchanged: printf '%s' keeps % and backslashes literal, and
// single quotes stop the shell from expanding anything. This works only while kRecord contains no
// single quote.
std::string printRecord() { return std::string("printf '%s' '") + kRecord + "'\n"; }

// Computes the expected digest apart from the walk, through the same checksum service. Both
// `.value` lookups assume the service exists and the calculation succeeds.
std::string sha256(const std::string& content) {
  io::StringReader reader{content};
  return checksum::GetChecksumService(checksum::kSHA256).value->Calculate(reader).value;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The change time in nanoseconds, the unit of the fixture clock, so tests can place nowNs relative
// to a file's last change. It uses EXPECT because ASSERT cannot be used in a function that returns
// a value.
int64_t ctimeNs(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<int64_t>(info.st_ctim.tv_sec) * kSecondNs + info.st_ctim.tv_nsec;
}

// The path of an open descriptor, for hooks that pick files by name.
std::string pathOf(int fd) {
  // Reading /proc/self/fd/N gives the path the descriptor was opened with. The error_code overload
  // gives an empty path instead of throwing, and an empty path matches no hooked name.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Components and files are encoded and joined, so two walks compare byte for byte, order included.
std::string encode(const std::pair<std::vector<Component>, std::vector<File>>& lists) {
  return json::Encode(lists.first).value + json::Encode(lists.second).value;
}

// Counts the bytes read for digests, and files read.
struct ReadCounter {
  // Atomic because several hashing workers may call the hook at once.
  std::atomic<size_t> bytes{0};
  std::mutex mu;
  std::vector<std::string> files;
  // For as long as the counter lives, every content read goes through this lambda. Each test
  // declares a fresh ReadCounter just before the walk it measures.
  testkit::ScopedOverride<decltype(readFileContent)> hook{
      readFileContent, [this](int fd, char* buffer, size_t size) {
        const ssize_t n = ::read(fd, buffer, size);
        // Only positive results are added: end of file (0) and errors (-1) count nothing. So for
        // "content", bytes ends at 7.
        if (n > 0) {
          bytes += static_cast<size_t>(n);
        }
        return n;
      }};
};

// Each test gets its own temporary tree, log, config mock and componentDiscovery. The same
// discovery object serves every request in a test, so lastCache and cachePending describe the
// latest request.
class CachedWalkTest : public ::testing::Test {
 protected:
  // Makes the walked and cache folders and installs a default Config. NiceMock keeps calls to the
  // config's unstubbed methods quiet.
  CachedWalkTest()
      : log(std::make_shared<testkit::FakeLog>()),
        config(std::make_shared<NiceMock<testkit::MockConfigService>>()),
        discovery(log, config, json::NewDeserializer()) {
    top.MakeDir("agent");
    top.MakeDir("state");
    SetConfig({});
  }

  // Only walks that run after this call see the new configuration.
  void SetConfig(const conf::Config& cfg) { ON_CALL(*config, Get()).WillByDefault(Return(cfg)); }

  // Public: the case tables change the fixture through it.
 public:
  [[nodiscard]] std::string agent() const { return top.Path("agent"); }
  [[nodiscard]] std::string state() const { return top.Path("state"); }
  // This names the cache only while cacheFolder is state(). ThePluginsOwnFilesAreLeftOut moves the
  // cache elsewhere and does not use this path.
  [[nodiscard]] std::string cacheFile() const {
    return state() + "/" + std::string(cache::kFileName);
  }

  // Settings with the cache in "state", a clock the test sets and a file
  // system that keeps change times.
  WalkSettings Settings(bool withCache = true) {
    // Four workers, as in most tests. An empty cacheFolder turns the cache off;
    // TurnedOffNeitherReadsNorWritesTheCache expects state "off" then.
    WalkSettings s;
    s.workers = 4;
    s.cacheFolder = withCache ? state() : "";
    s.recheckHours = 24;
    // The hooks capture `this` and read nowNs and fsType on every call. Changes made after
    // Settings() still reach later walks that use the same settings.
    s.clock = [this] { return nowNs; };
    s.fileSystemType = [this](int) { return std::optional<int64_t>(fsType); };
    // The state folder is the plugin's own, so it never appears in the walked files.
    s.ownFolders = {state()};
    return s;
  }

  // One request's walk and, as after the response, the cache write.
  std::vector<File> Walk(const WalkSettings& settings) {
    // EXPECT rather than ASSERT: a failed walk is reported and its lists are still returned to the
    // test.
    auto [lists, err] = discovery.componentVersion(agent(), "tx", settings);
    EXPECT_EQ(err, nullptr) << errors::Text(err);
    // The cache is written only here, after the walk, as after a response. Without this call the
    // next request would find no cache.
    EXPECT_EQ(discovery.saveCache(), nullptr);
    return lists.second;
  }

  // Rewrites the cache file with a wrong digest for `rel`, keeping it trusted.
  void PlantWrongDigest(const std::string& rel) {
    // Rebuilds every entry in parsed order, changing only the digest of `rel`. The walk root stays
    // the same, so the file passes every check except content.
    auto parsed = cache::Parse(readAll(cacheFile()));
    ASSERT_TRUE(parsed.has_value());
    cache::Cache::Builder b;
    for (size_t i = 0; i < parsed->cache.size(); ++i) {
      cache::Entry e = parsed->cache.EntryAt(i);
      if (parsed->cache.PathAt(i) == rel) {
        // Every digest byte becomes 0xAB; kPlanted is the hex form of that digest.
        e.digest.fill(0xAB);
      }
      ASSERT_TRUE(b.Add(parsed->cache.PathAt(i), e));
    }
    const std::string bytes = cache::Serialize(parsed->walkRoot, std::move(b).Build());
    // The old file is removed first, so the planted cache is a new regular file with mode 0600 and
    // a single link, whatever changes a case made.
    ASSERT_EQ(::unlink(cacheFile().c_str()), 0);
    testkit::WriteFixture(cacheFile(), bytes, 0600);
  }

  testkit::TempDir top{"cachedwalk"};
  std::shared_ptr<testkit::FakeLog> log;
  std::shared_ptr<NiceMock<testkit::MockConfigService>> config;
  componentDiscovery discovery;
  // Starts at 0; every test sets it from a file's change time before walking.
  int64_t nowNs = 0;
  int64_t fsType = kExt4;
};

// Appearing in a report, this digest proves it came from the cache and not from reading the file.
constexpr const char* kPlanted = "abababababababababababababababababababababababababababababababab";

// Each case starts from fresh folders. A first walk writes the cache, a wrong digest may be
// planted for "f", the case makes its change, and the clock moves one second. Reuse is then judged
// by zero content bytes read in the second walk. A planted case that expects no reuse shows that
// the distrusted cache was ignored, even for files that did not change.
TEST_F(CachedWalkTest, CacheCases) {
  struct Case {
    const char* name;
    // Between the first and the second request; may change the clock and settings.
    std::function<void(CachedWalkTest&, const std::string& file, WalkSettings& s)> change;
    bool reused;           // the second request took the digest from the cache
    bool planted = false;  // a wrong digest is planted in the cache before `change`
  };
  const Case cases[] = {
      {"unchanged: reused, nothing read", [](auto&, const auto&, auto&) {}, true},
      {"a trusted cache is believed (so planted digests below are meaningful)",
       [](auto&, const auto&, auto&) {}, true, true},
      {"content changed, size and modification time put back",
       [](auto&, const std::string& f, auto&) {
         // "CONTENT-one" has the same 11 bytes as "content-one" and gets back the old modification
         // seconds. Size and mtime match, so only other metadata, such as the change time, can
         // reveal the change.
         struct stat before {};
         ::stat(f.c_str(), &before);
         testkit::WriteFixture(f, "CONTENT-one", 0644, before.st_mtim.tv_sec);
       },
       false},
      {"replaced by a file of the same size and times (new inode)",
       [](auto& t, const std::string& f, auto&) {
         struct stat before {};
         ::stat(f.c_str(), &before);
         const std::string other = t.top.Path("other");
         // Same size and time, written elsewhere and renamed over f. Only the inode differs.
         testkit::WriteFixture(other, "content-two", 0644, before.st_mtim.tv_sec);
         ASSERT_EQ(::rename(other.c_str(), f.c_str()), 0);
       },
       false},
      {"record older than the recheck age",
       [](auto& t, const auto&, auto&) { t.nowNs += 25 * kHourNs; }, false},
      {"recheck age 0: never reused", [](auto&, const auto&, auto& s) { s.recheckHours = 0; },
       false},
      {"negative recheck age: never reused",
       [](auto&, const auto&, auto& s) { s.recheckHours = -5; }, false},
      {"clock set back before the record", [](auto& t, const auto&, auto&) { t.nowNs -= kHourNs; },
       false},
      {"file system without change times",
       [](auto& t, const auto&, auto&) {
         // Its comment names nfs; with it, no cached digest may be reused.
         t.fsType = 0x6969; /* nfs */
       },
       false},
      {"cache writable by others, wrong digest planted",
       [](auto& t, const auto&, auto&) { ::chmod(t.cacheFile().c_str(), 0602); }, false, true},
      {"cache writable by group, wrong digest planted",
       [](auto& t, const auto&, auto&) { ::chmod(t.cacheFile().c_str(), 0620); }, false, true},
      {"cache is a link, wrong digest planted",
       [](auto& t, const auto&, auto&) {
         const std::string real = t.top.Path("real-cache");
         // After these lines the cache path is a symbolic link to the real file, which still holds
         // the planted digest.
         ASSERT_EQ(::rename(t.cacheFile().c_str(), real.c_str()), 0);
         ASSERT_EQ(::symlink(real.c_str(), t.cacheFile().c_str()), 0);
       },
       false, true},
      {"cache with two links, wrong digest planted",
       [](auto& t, const auto&, auto&) {
         // The cache file's link count becomes 2.
         ASSERT_EQ(::link(t.cacheFile().c_str(), t.top.Path("second-link").c_str()), 0);
       },
       false, true},
      {"cache of another walk root",
       [](auto& t, const auto&, auto&) {
         // Same entries and planted digest, serialized under another walk root.
         auto parsed = cache::Parse(readAll(t.cacheFile()));
         ASSERT_TRUE(parsed.has_value());
         ::unlink(t.cacheFile().c_str());
         testkit::WriteFixture(t.cacheFile(), cache::Serialize("/elsewhere", parsed->cache), 0600);
       },
       false, true},
      {"truncated cache",
       [](auto& t, const auto&, auto&) { ASSERT_EQ(::truncate(t.cacheFile().c_str(), 40), 0); },
       false},
      {"random bytes",
       [](auto& t, const auto&, auto&) {
         // 300 deterministic bytes that do not form a cache.
         std::string noise(300, '\0');
         for (size_t i = 0; i < noise.size(); ++i) {
           noise[i] = static_cast<char>((i * 7919U + 13U) & 0xFFU);
         }
         ::unlink(t.cacheFile().c_str());
         testkit::WriteFixture(t.cacheFile(), noise, 0600);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders and fixture state are reset so no case sees an earlier case's cache or clock.
    std::filesystem::remove_all(agent());
    std::filesystem::remove_all(state());
    std::filesystem::create_directories(state());
    const std::string file = top.Write("agent/f", "content-one");
    top.Write("agent/g", "other file");
    fsType = kExt4;
    // Well after the files' change times: their digests may be kept.
    nowNs = ctimeNs(file) + kHourNs;
    WalkSettings settings = Settings();
    // The cold walk hashes both files and writes the cache.
    const std::vector<File> first = Walk(settings);
    ASSERT_EQ(first.size(), 2U);
    ASSERT_TRUE(std::filesystem::exists(cacheFile()));
    if (c.planted) {
      PlantWrongDigest("f");
    }
    c.change(*this, file, settings);
    // Keeps the second walk's clock after the first. In "clock set back", now becomes ctime+1s,
    // earlier than the ctime+1h stored by the first walk.
    nowNs += kSecondNs;
    // Created after the change so only the second walk's reads are counted.
    ReadCounter counter;
    const std::vector<File> second = Walk(settings);
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(second[0].Path, "f");
    // Only a reused planted entry reports kPlanted. Every other case must hash the file's current
    // content.
    if (c.reused && c.planted) {
      EXPECT_EQ(second[0].Checksum, kPlanted);
    } else {
      EXPECT_EQ(second[0].Checksum, sha256(readAll(file)));
    }
    // g never changes, so its digest is right whether it came from the cache or from a read.
    EXPECT_EQ(second[1].Checksum, sha256("other file"));
    // Zero bytes means both files were reused. In "content changed" only f is read, and in
    // distrusted cases both are.
    EXPECT_EQ(counter.bytes.load() == 0, c.reused) << counter.bytes.load();
    // A cache that was ignored is replaced by a trusted one of this walk.
    struct stat info {};
    // lstat, so a link left at the cache path would show as a link. After every case the cache is
    // a regular file with mode 0600 and one link.
    ASSERT_EQ(::lstat(cacheFile().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(info.st_nlink, 1U);
  }
}

// Only root can chown the cache to uid 1. Even with a wrong digest planted, the walk must ignore
// that cache and hash the file again.
TEST_F(CachedWalkTest, ACacheOwnedByAnotherUserIsIgnored) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the cache another owner";
  }
  const std::string file = top.Write("agent/f", "content");
  nowNs = ctimeNs(file) + kHourNs;
  Walk(Settings());
  PlantWrongDigest("f");
  ASSERT_EQ(::chown(cacheFile().c_str(), 1, 1), 0);
  ReadCounter counter;
  const std::vector<File> second = Walk(Settings());
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0].Checksum, sha256("content"));
  EXPECT_GT(counter.bytes.load(), 0U);
}

// A file hashed soon after its change time has a digest that is not reused later. Traced: at 2 s −
// 1 ns after the change the second walk reads the file again, and at exactly 2 s it reuses the
// digest.
TEST_F(CachedWalkTest, AFileChangedJustBeforeItWasHashedIsReadAgain) {
  const std::string file = top.Write("agent/f", "content");
  struct Case {
    const char* name;
    int64_t hashedAfterChangeNs;  // how long after the change time the first read began
    bool reused;
  };
  const Case cases[] = {
      {"changed in the same instant", 0, false},
      {"changed a second before", kSecondNs, false},
      {"changed just under two seconds before", 2 * kSecondNs - 1, false},
      {"changed two seconds before", 2 * kSecondNs, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts cold, so the first walk always hashes the file at the chosen moment.
    std::filesystem::remove(cacheFile());
    nowNs = ctimeNs(file) + c.hashedAfterChangeNs;
    Walk(Settings());
    // An hour later the record is still within the 24-hour recheck age. Only the hashing moment
    // decides reuse.
    nowNs = ctimeNs(file) + kHourNs;
    ReadCounter counter;
    const std::vector<File> second = Walk(Settings());
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second[0].Checksum, sha256("content"));
    EXPECT_EQ(counter.bytes.load() == 0, c.reused);
  }
}

TEST_F(CachedWalkTest, TurnedOffNeitherReadsNorWritesTheCache) {
  const std::string file = top.Write("agent/f", "content");
  nowNs = ctimeNs(file) + kHourNs;
  // Two runs: even a second request with the cache off reads the 7 bytes again and leaves no cache
  // file.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ReadCounter counter;
    const std::vector<File> files = Walk(Settings(false));
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].Checksum, sha256("content"));
    EXPECT_EQ(counter.bytes.load(), 7U);
    EXPECT_FALSE(std::filesystem::exists(cacheFile()));
    EXPECT_EQ(discovery.lastCache().state, "off");
  }
}

TEST_F(CachedWalkTest, AnUnchangedSecondRequestReadsNoContentAndWritesNothing) {
  // 50 files in d0..d4, of 1000 to 1049 bytes: 50 × 1000 + (0 + … + 49) = 51,225 bytes, above the
  // 50,000 checked.
  for (int i = 0; i < 50; ++i) {
    top.Write("agent/d" + std::to_string(i % 5) + "/f" + std::to_string(i),
              std::string(static_cast<size_t>(1000 + i), static_cast<char>('a' + i % 26)));
  }
  nowNs = ctimeNs(agent() + "/d0/f0") + kHourNs;
  ReadCounter first;
  const std::vector<File> cold = Walk(Settings());
  EXPECT_GT(first.bytes.load(), 50'000U);
  EXPECT_EQ(discovery.lastCache().read, 50U);
  struct stat written {};
  ASSERT_EQ(::stat(cacheFile().c_str(), &written), 0);

  nowNs += kSecondNs;
  ReadCounter second;
  const std::vector<File> warm = Walk(Settings());
  EXPECT_EQ(second.bytes.load(), 0U);
  EXPECT_EQ(discovery.lastCache().reused, 50U);
  EXPECT_EQ(discovery.lastCache().read, 0U);
  EXPECT_EQ(discovery.lastCache().state, "trusted");
  // The warm report must equal the cold one byte for byte.
  EXPECT_EQ(json::Encode(warm).value, json::Encode(cold).value);
  // Nothing changed: the cache file was not rewritten.
  EXPECT_FALSE(discovery.cachePending());
  struct stat after {};
  ASSERT_EQ(::stat(cacheFile().c_str(), &after), 0);
  // An equal inode means the cache file was not replaced.
  EXPECT_EQ(after.st_ino, written.st_ino);
}

// The cache holds exactly the files of the last walk: a file gone or added
// rewrites it, even when every listed file was answered from it.
TEST_F(CachedWalkTest, TheCacheHoldsExactlyTheFilesOfTheLastWalk) {
  top.Write("agent/f", "first");
  top.Write("agent/g", "second");
  nowNs = ctimeNs(agent() + "/g") + kHourNs;
  // Returns the cached paths in stored order, or none when the file does not parse.
  auto cachedPaths = [&] {
    auto parsed = cache::Parse(readAll(cacheFile()));
    std::vector<std::string> paths;
    for (size_t i = 0; parsed && i < parsed->cache.size(); ++i) {
      paths.emplace_back(parsed->cache.PathAt(i));
    }
    return paths;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> cached;
    bool rewritten;
  };
  const Step steps[] = {
      {"first walk", [] {}, {"f", "g"}, true},
      {"a file gone, the other answered from the cache",
       [&] { ASSERT_EQ(::unlink((agent() + "/g").c_str()), 0); },
       {"f"},
       true},
      {"a file added", [&] { top.Write("agent/h", "third"); }, {"f", "h"}, true},
      {"nothing changed", [] {}, {"f", "h"}, false},
  };
  // Starting at 0, the first walk always counts as a rewrite.
  ino_t inode = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Each step moves one hour, within the 24-hour recheck age, so unchanged files can be answered
    // from the cache.
    nowNs += kHourNs;
    Walk(Settings());
    EXPECT_EQ(cachedPaths(), step.cached);
    struct stat info {};
    ASSERT_EQ(::stat(cacheFile().c_str(), &info), 0);
    // A new inode means the cache file was replaced.
    EXPECT_EQ(info.st_ino != inode, step.rewritten);
    inode = info.st_ino;
  }
}

// A folder with links, skipped names, probes and failing probes: the report
// with cache and workers is byte for byte the one-by-one walk's.
TEST_F(CachedWalkTest, SameReportAsTheOneByOneWalk) {
  // Links, skipped names, probes that succeed or fail, a large file, empty files and an empty
  // folder, all in one layout.
  const std::string outside = top.Write("outside/tool", "#!/bin/sh\n" + printRecord(), 0755);
  top.Script("agent/a-tool", "#!/bin/sh\n" + printRecord());
  top.Script("agent/b-fails", "#!/bin/sh\nexit 3\n");
  top.Write("agent/c-plain-exec", "echo no interpreter\n", 0755);
  top.Write("agent/data.bin", std::string(300'000, 'x'));
  top.Write("agent/Logs/skipped.txt", "s");
  top.Write("agent/notes.TMP.txt", "skipped by fragment");
  top.Write("agent/sub/deeper/z.txt", "z");
  top.Write("agent/sub/empty", "");
  top.MakeDir("agent/emptydir");
  ASSERT_EQ(::symlink(outside.c_str(), (agent() + "/l-link-tool").c_str()), 0);
  ASSERT_EQ(::symlink("data.bin", (agent() + "/m-link-data").c_str()), 0);
  conf::Config cfg;
  // "Logs" and "notes.TMP.txt" are expected to be left out by these lowercase entries. With them
  // gone, 8 files remain.
  cfg.FoldersToSkip = {"logs"};
  cfg.FilesToSkip = {"tmp"};
  SetConfig(cfg);
  nowNs = ctimeNs(agent() + "/data.bin") + kHourNs;

  WalkSettings oneByOne;
  // Zero workers and no cache folder: the one-by-one walk whose report is the reference.
  oneByOne.workers = 0;
  auto [want, wantErr] = discovery.componentVersion(agent(), "tx", oneByOne);
  ASSERT_EQ(wantErr, nullptr);
  const std::string expected = encode(want);
  ASSERT_EQ(want.first.size(), 5U);
  ASSERT_EQ(want.second.size(), 8U);

  struct Case {
    const char* name;
    WalkSettings settings;
  };
  WalkSettings one = Settings(false);
  one.workers = 1;
  // A single worker and a queue limit of one.
  one.queueLimit = 1;
  const Case cases[] = {
      {"workers, no cache", Settings(false)},
      {"one worker, a queue of one", one},
      {"workers, cold cache", Settings()},
      {"workers, warm cache", Settings()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, err] = discovery.componentVersion(agent(), "tx", c.settings);
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    EXPECT_EQ(encode(got), expected);
    EXPECT_EQ(discovery.saveCache(), nullptr);
  }
  // After the warm case, all 8 files were answered from the cache.
  EXPECT_EQ(discovery.lastCache().reused, 8U);
}

// Reads fail through the reader seam for the files named "*-bad".
struct FailingReads {
  testkit::ScopedOverride<decltype(readFileContent)> hook{
      readFileContent, [](int fd, char* buffer, size_t size) -> ssize_t {
        const std::string name = std::filesystem::path(pathOf(fd)).filename().string();
        // Names of more than four characters ending in "-bad" fail with EIO. Every other read goes
        // through unchanged.
        if (name.size() > 4 && name.substr(name.size() - 4) == "-bad") {
          errno = EIO;
          return -1;
        }
        return ::read(fd, buffer, size);
      }};
};

// Whatever the worker count, and however long the 8 MiB files take, the reported error is the
// first failing entry in walk order. Nothing is left pending and no cache is written.
TEST_F(CachedWalkTest, TheFirstFailureInWalkOrderWins) {
  struct Case {
    const char* name;
    // In walk order: "*-bad" fail on reading, "*-dirlink" are links to a
    // folder, "*-dangling" links to nothing, "*-large" hold 8 MiB.
    std::vector<std::string> files;
    std::string failing;
  };
  const Case cases[] = {
      {"a large file before a failing one", {"a-large", "b-bad"}, "b-bad"},
      {"a failing one before a large one", {"a-bad", "b-large"}, "a-bad"},
      {"two failures: the first", {"a-bad", "b-bad", "c-large"}, "a-bad"},
      {"a link to a folder after a large file", {"a-large", "b-dirlink"}, "b-dirlink"},
      {"a link to a folder before a failing read", {"a-dirlink", "b-bad"}, "a-dirlink"},
      {"a failing read before a link to a folder", {"a-bad", "b-dirlink"}, "a-bad"},
      {"a failing read before a file that cannot be opened", {"a-bad", "b-dangling"}, "a-bad"},
  };
  const std::string folder = top.MakeDir("folder");
  FailingReads failing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(agent());
    std::filesystem::create_directories(agent());
    for (const std::string& name : c.files) {
      const std::string path = agent() + "/" + name;
      // Links to a folder fail with "is a directory", and dangling links point to a missing
      // "absent".
      if (name.find("dirlink") != std::string::npos) {
        ASSERT_EQ(::symlink(folder.c_str(), path.c_str()), 0);
      } else if (name.find("dangling") != std::string::npos) {
        ASSERT_EQ(::symlink("absent", path.c_str()), 0);
      } else {
        top.Write(
            "agent/" + name,
            std::string(name.find("large") != std::string::npos ? size_t{8} << 20U : size_t{10},
                        'x'));
      }
    }
    const std::string path = agent() + "/" + c.failing;
    const std::string cause =
        c.failing.find("bad") != std::string::npos ? ": input/output error" : ": is a directory";
    for (const size_t workers : {size_t{0}, size_t{1}, size_t{4}}) {
      SCOPED_TRACE(workers);
      WalkSettings settings = Settings();
      settings.workers = workers;
      auto [lists, err] = discovery.componentVersion(agent(), "tx", settings);
      EXPECT_EQ(errors::Text(err),
                "PathWalkFailed: calculating checksum for " + path + ": read " + path + cause);
      // A failed walk must leave no cache write pending.
      EXPECT_FALSE(discovery.cachePending());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(cacheFile()));
}

// Probes log their start and end to one file; the walk runs them one at a
// time, in walk order, while workers hash large files.
TEST_F(CachedWalkTest, ProbesNeverOverlap) {
  const std::string journal = top.Path("journal");
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "p" + std::to_string(i);
    // 2 MiB data files keep the workers busy while the probes run.
    top.Write("agent/" + name + "-data", std::string(size_t{2} << 20U, 'd'));
    top.Script("agent/" + name + "-probe", "#!/bin/sh\necho start " + name + " >> " + journal +
                                               "\n" + printRecord() + "echo end " + name + " >> " +
                                               journal + "\n");
    want.push_back("start " + name);
    want.push_back("end " + name);
  }
  auto [lists, err] = discovery.componentVersion(agent(), "tx", Settings());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(lists.first.size(), 6U);
  std::vector<std::string> seen;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) {
    seen.push_back(line);
  }
  EXPECT_EQ(seen, want);
}

// Once a read has failed no further entry is probed: the probe running when
// the failure is found waits for it, and none starts after it.
TEST_F(CachedWalkTest, NoProbeAfterAKnownFailure) {
  const std::string journal = top.Path("journal");
  const std::string failedMark = top.Path("failed");
  testkit::ScopedOverride<decltype(readFileContent)> hook{
      readFileContent, [&](int fd, char* buffer, size_t size) -> ssize_t {
        if (std::filesystem::path(pathOf(fd)).filename() == "a-bad") {
          // Fails only once b's probe runs: known before it starts, the
          // failure would rightly keep every probe from starting.
          for (int i = 0; i < 2000 && readAll(journal).find("start b") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          std::ofstream(failedMark) << "x";
          errno = EIO;
          return -1;
        }
        return ::read(fd, buffer, size);
      }};
  // Large enough to wake a worker at once.
  top.Write("agent/a-bad", std::string(size_t{256} << 10, 'x'));
  // Waits (within its one-second deadline) until the failure is known; it
  // sleeps meanwhile, so the low-priority worker gets a CPU on a busy machine.
  top.Script("agent/b-probe", "#!/bin/sh\necho start b >> " + journal + "\nwhile [ ! -e " +
                                  failedMark + " ]; do sleep 0.01; done\nsleep 0.3\n" +
                                  printRecord());
  for (const char* name : {"c-probe", "d-probe", "e-probe"}) {
    top.Script(std::string("agent/") + name, "#!/bin/sh\necho start " + std::string(name) + " >> " +
                                                 journal + "\n" + printRecord());
  }
  // The walk is expected to fail on a-bad; the journal must show b's start only.
  auto [lists, err] = discovery.componentVersion(agent(), "tx", Settings());
  const std::string bad = agent() + "/a-bad";
  EXPECT_EQ(errors::Text(err), "PathWalkFailed: calculating checksum for " + bad + ": read " + bad +
                                   ": input/output error");
  std::vector<std::string> seen;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) {
    seen.push_back(line);
  }
  EXPECT_EQ(seen, std::vector<std::string>{"start b"});
  // What was collected before the failure comes back: nothing listed after it.
  EXPECT_TRUE(lists.second.empty());
}

// The cache, its temporary files and the replaced files' temporary files
// lying in the walked folder are the plugin's own: left out. The status file
// itself stays listed.
TEST_F(CachedWalkTest, ThePluginsOwnFilesAreLeftOut) {
  const std::string own[] = {
      std::string(cache::kFileName),
      std::string(cache::kFileName) + ".tmp-123-0123456789abcdef",
      ".version_agent_plugin_status.json.tmp-Ab12Cd",
      ".manifest.json.tmp-zZ09aa",
  };
  const std::string kept[] = {
      "version_agent_plugin_status.json",
      "manifest.json",
      std::string(cache::kFileName) + ".bak",
      ".version_agent_plugin_status.json.tmp-short",
  };
  for (const auto& name : own) {
    top.Write("agent/" + name, "own");
    top.Write("agent/sub/" + name, "elsewhere");
  }
  for (const auto& name : kept) {
    top.Write("agent/" + name, "kept");
  }
  struct Case {
    const char* name;
    bool cache;
    size_t workers;
  };
  const Case cases[] = {{"cache and workers", true, 4}, {"one by one", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WalkSettings settings = Settings(c.cache);
    settings.workers = c.workers;
    // The sample layout: the configuration, and so the cache, in the walked folder.
    settings.cacheFolder = c.cache ? agent() + "/." : "";
    settings.ownFolders = {agent() + "/../agent"};
    auto [lists, err] = discovery.componentVersion(agent(), "tx", settings);
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    std::vector<std::string> paths;
    for (const auto& f : lists.second) {
      paths.push_back(f.Path);
    }
    std::vector<std::string> want;
    for (const auto& name : kept) {
      want.push_back(name);
    }
    for (const auto& name : own) {
      want.push_back("sub/" + name);
    }
    // The expected paths are sorted, so the walk must list files in sorted order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(paths, want);
  }
}

}  // namespace
}  // namespace ferncastle::handler::version
