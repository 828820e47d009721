// The manifest under faults: a rewrite interrupted at any byte leaves the
// old file, and a manifest of random bytes is read or replaced, never a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "common/exception/exception.h"
#include "common/io/file.h"
#include "common/runtime/util/scoped_override.h"
#include "src/handler/manifest/handler.h"
#include "src/system/system_linux.h"
#include "tests/support/fake_log.h"
#include "tests/support/mock_config_service.h"

namespace ferncastle::handler::manifest {
namespace {

using resource_model::agent::version::Component;
using ::testing::Return;

// What a report for "9.9.9" with the one component x.bin 1 makes.
const char* const kFromReport =
    "{\n   \"version\": \"9.9.9\",\n   \"packages\": [\n      {\n         \"name\": \"x\",\n"
    "         \"version\": \"1\",\n         \"operation\": \"install\"\n      }\n   ]\n}\n";

// Runs the handler over a temporary directory with a report for 9.9.9 holding x.bin 1, so every
// rebuilt manifest equals kFromReport.
class ManifestFileFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/manifest-fault-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/manifest.json";
    log_ = std::make_shared<testkit::FakeLog>();
    // NiceMock, since these tests set no expectations on the configuration service and its
    // repeated Get calls should stay quiet.
    config_ = std::make_shared<::testing::NiceMock<testkit::MockConfigService>>();
    conf::Config cfg;
    cfg.LocalAgentManifestLocation = path_;
    ON_CALL(*config_, Get()).WillByDefault(Return(cfg));
    handler_ =
        std::make_shared<handler>(log_, config_, json::NewDeserializer(), json::NewSerializer());
    report_.ManifestVersion = "9.9.9";
    Component c;
    c.Name = "x.bin";
    c.Version = "1";
    report_.Components = {c};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Put(const std::string& text) const {
    // Binary and truncating, so random bytes, NULs and newlines included, land in the file exactly
    // as given.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Get() const { return io::ReadFile(path_).value; }
  // Lists every name in the directory, so a temporary file left behind by a failed write would
  // show.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<testkit::FakeLog> log_;
  std::shared_ptr<::testing::NiceMock<testkit::MockConfigService>> config_;
  std::shared_ptr<handler> handler_;
  AgentVersion report_;
};

TEST_F(ManifestFileFaultTest, ARewriteThatFailsAtAnyByteLeavesTheOldManifest) {
  struct Case {
    const char* name;
    std::string old;
  };
  const Case kCases[] = {
      {"older layout, replaced rather than deleted",
       R"({"version": "1.2.3", "supportedOS": [{"name": "l"}], "packages": [{"name": "a"}]})"},
      {"invalid JSON", "{not json"},
  };
  const std::string fresh = kFromReport;
  for (const auto& c : kCases) {
    // k runs up to the full length, so the last try writes every byte and still reports failure.
    for (size_t k = 0; k <= fresh.size(); ++k) {
      SCOPED_TRACE(std::string(c.name) + " at byte " + std::to_string(k));
      Put(c.old);
      // Each try writes only the first k bytes and then reports EIO; the override is undone when
      // hook leaves scope at the end of the iteration.
      util::ScopedOverride hook(io::writeHook, [k](int fd, std::string_view data) {
        (void)io::WriteAllDefault(fd, data.substr(0, k));
        return io::Errno("write", "", EIO);
      });
      const errors::Error err = handler_->CreateManifestIfNotExist(report_, "tx");
      // The serializer's failure comes back as is, and whatever k was, the old manifest must
      // remain as the only name in the directory.
      EXPECT_EQ(exception::Code(err), "ErrJSONFailedToSerialize");
      EXPECT_EQ(Get(), c.old);
      EXPECT_EQ(Names(), std::set<std::string>{"manifest.json"});
    }
  }
}

TEST_F(ManifestFileFaultTest, AFirstManifestThatFailsToWriteLeavesNoFile) {
  // With no manifest yet, half the data is written before EIO, and afterwards the directory must
  // be empty rather than hold a partial manifest.
  util::ScopedOverride hook(io::writeHook, [](int fd, std::string_view data) {
    (void)io::WriteAllDefault(fd, data.substr(0, data.size() / 2));
    return io::Errno("write", "", EIO);
  });
  const errors::Error err = handler_->CreateManifestIfNotExist(report_, "tx");
  EXPECT_EQ(exception::Code(err), "ErrJSONFailedToSerialize");
  EXPECT_TRUE(Names().empty());
}

TEST_F(ManifestFileFaultTest, ManifestsOfRandomBytesAreReadOrReplaced) {
  const std::string valid =
      R"({"productVersion": "1", "version": "9.9.9.1", "supportedArch": ["amd64"],)"
      R"( "packages": [{"name": "agent", "version": "9.9.9", "operation": "install",)"
      R"( "urls": [{"schemes": ["https"]}], "checksum": [{"type": "sha256"}]}]})";
  // Updates always succeed here, so only what happens to the file is under test.
  util::ScopedOverride update(
      system::UpdatePlatformVersion,
      [](const std::string& /*product*/, const std::string& /*tx*/, const std::string& version) {
        return errors::Result<std::string>{version, nullptr};
      });
  // A fixed seed gives each run the same inputs, so a failure repeats.
  std::mt19937 gen(20240503);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 48; ++i) {
    SCOPED_TRACE(i);
    std::string text;
    // Every third input starts from a valid manifest; the others are up to 300 random bytes.
    if (i % 3 == 0) {
      // A valid manifest with a few bytes changed and cut short.
      text = valid;
      std::uniform_int_distribution<size_t> at(0, text.size() - 1);
      for (int j = 0; j < 3; ++j) {
        text[at(gen)] = static_cast<char>(byte(gen));
      }
      // at yields at most size - 1, so the mutated text is always cut short.
      text.resize(at(gen));
    } else {
      text.resize(std::uniform_int_distribution<size_t>(0, 300)(gen));
      for (auto& c : text) {
        c = static_cast<char>(byte(gen));
      }
    }
    Put(text);
    GlobalManifest read;
    // The expected outcome comes from reading the file with a separate deserializer before the
    // handler touches it.
    const bool readable = json::NewDeserializer()->ReadFile(json::Into(read), path_) == nullptr;
    EXPECT_EQ(handler_->CreateManifestIfNotExist(report_, "tx"), nullptr);
    // Current means readable with no packages or with a first package that names an operation;
    // such a file is kept, though its version may still go to the updater, and anything else is
    // replaced.
    if (readable && (read.Packages.empty() || !read.Packages[0].Operation.empty())) {
      EXPECT_EQ(Get(), text);  // a current manifest is left as it is
    } else {
      EXPECT_EQ(Get(), kFromReport);
    }
  }
}

}  // namespace
}  // namespace ferncastle::handler::manifest
