/*
 * Exercises the manifest handler against real files in a fresh temporary directory. A fake log
 * records each message, and a mock configuration service points the handler at that directory.
 * UpdaterSpy swaps the global platform version updater for a recorder, so tests see which versions
 * would be applied without touching the system. The cases cover creation from a report, each
 * branch for an existing manifest, the exact log lines, updater failures, reading and
 * configuration, and removeExtension on its own.
 */
#include "src/handler/manifest/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/exception/exception.h"
#include "common/io/file.h"
#include "src/system/system_linux.h"
#include "tests/support/fake_log.h"
#include "tests/support/mock_config_service.h"

namespace ferncastle::handler::manifest {
namespace {

using resource_model::agent::version::Component;
using ::testing::Return;

// Replaces the platform version updater for one test and records its calls.
class UpdaterSpy {
 public:
  // Saves the current updater and installs a lambda that records the product and version as one
  // string, then returns the given failure, or the version when there is none.
  explicit UpdaterSpy(errors::Error result = nullptr) : saved_(system::UpdatePlatformVersion) {
    system::UpdatePlatformVersion = [this, result](const std::string& product,
                                                   const std::string& /*tx*/,
                                                   const std::string& version) {
      calls.push_back(product + " " + version);
      // On failure the value is empty, so callers see only the error.
      return errors::Result<std::string>{result ? "" : version, result};
    };
  }
  // The installed lambda captures this, so the spy cannot be copied and must outlive every call
  // made while it is installed.
  UpdaterSpy(const UpdaterSpy&) = delete;
  UpdaterSpy& operator=(const UpdaterSpy&) = delete;
  // Puts the saved updater back, so each test or loop iteration leaves the global as it found it.
  ~UpdaterSpy() { system::UpdatePlatformVersion = saved_; }
  std::vector<std::string> calls;

 private:
  decltype(system::UpdatePlatformVersion) saved_;
};

Component Comp(const std::string& name, const std::string& version) {
  Component c;
  c.Name = name;
  c.Version = version;
  return c;
}

class ManifestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/manifest-test-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl and returns it, giving each test its own directory.
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/manifest.json";
    log_ = std::make_shared<testkit::FakeLog>();
    config_ = std::make_shared<testkit::MockConfigService>();
    conf::Config cfg;
    cfg.LocalAgentManifestLocation = path_;
    // Every Get returns a config whose manifest location is the temporary file, unless a test sets
    // its own expectation.
    ON_CALL(*config_, Get()).WillByDefault(Return(cfg));
    handler_ =
        std::make_shared<handler>(log_, config_, json::NewDeserializer(), json::NewSerializer());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before the handler reads it.
  void Put(const std::string& text) const { std::ofstream(path_) << text; }
  std::string Get() const { return io::ReadFile(path_).value; }
  static AgentVersion Report(const std::string& manifestVersion,
                             std::vector<Component> components = {}) {
    AgentVersion report;
    report.ManifestVersion = manifestVersion;
    report.Components = std::move(components);
    return report;
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<testkit::FakeLog> log_;
  std::shared_ptr<testkit::MockConfigService> config_;
  std::shared_ptr<handler> handler_;
};

TEST_F(ManifestHandlerTest, AbsentManifestIsCreatedFromTheReport) {
  UpdaterSpy updater;
  // Two of the four components are dropped: monitor has no version and the last has no name; the
  // other two lose their extensions.
  const auto report = Report("2.1.0.5", {Comp("agent.bin", "2.1.0"), Comp("monitor", ""),
                                         Comp("tool.sh", "1.0"), Comp("", "9")});
  ASSERT_EQ(handler_->CreateManifestIfNotExist(report, "tx"), nullptr);
  // The file is pretty-printed with three-space indents and a final newline, while the log line
  // below holds the compact form.
  EXPECT_EQ(Get(),
            "{\n"
            "   \"version\": \"2.1.0.5\",\n"
            "   \"packages\": [\n"
            "      {\n"
            "         \"name\": \"agent\",\n"
            "         \"version\": \"2.1.0\",\n"
            "         \"operation\": \"install\"\n"
            "      },\n"
            "      {\n"
            "         \"name\": \"tool\",\n"
            "         \"version\": \"1.0\",\n"
            "         \"operation\": \"install\"\n"
            "      }\n"
            "   ]\n"
            "}\n");
  // Creating a manifest never reaches the platform updater.
  EXPECT_TRUE(updater.calls.empty());
  const auto messages = log_->Messages();
  // Exactly four lines: the entry message, the absence notice, the compact manifest and the
  // absolute location.
  ASSERT_EQ(messages.size(), 4U);
  EXPECT_EQ(messages[0],
            "DEBUG Came to create agent Manifest if it does not exist with version : 2.1.0.5");
  // rfind with position 0 returning 0 is a starts-with test; only the prefix is fixed because the
  // encoded report follows it.
  EXPECT_EQ(messages[1].rfind("DEBUG Manifest does not exist, so creating new with version : {", 0),
            0U);
  EXPECT_EQ(
      messages[2],
      "DEBUG Writing Manifest "
      R"({"version":"2.1.0.5","packages":[{"name":"agent","version":"2.1.0","operation":"install"},{"name":"tool","version":"1.0","operation":"install"}]})");
  EXPECT_EQ(messages[3], "INFO Writing Agent Manifest @Location: " + path_);
}

TEST_F(ManifestHandlerTest, EmptyReportVersionWritesAnEmptyObject) {
  ASSERT_EQ(handler_->CreateManifestIfNotExist(Report("", {Comp("a", "1")}), "tx"), nullptr);
  // An empty report version ignores the components and yields an empty JSON object.
  EXPECT_EQ(Get(), "{}\n");
}

TEST_F(ManifestHandlerTest, ExistingManifestCases) {
  struct Case {
    const char* name;
    std::string file;
    std::string reportVersion;
    std::vector<std::string> updates;  // calls of the platform updater
    bool rewritten;                    // the file was replaced from the report
  };
  const Case cases[] = {
      {"same three-part version",
       R"({"version": "3.4.5", "packages": [{"name": "a", "operation": "install"}]})",
       "3.4.5",
       {},
       false},
      {"four parts in both", R"({"version": "3.4.5.6"})", "3.4.5.6", {"Kestova 3.4.5"}, false},
      {"differing version",
       R"({"version": "4.0.0.1", "packages": []})",
       "3.4.5",
       {"Kestova 4.0.0"},
       false},
      {"no packages and no version", R"({"supportedArch": ["x"]})", "1.2.3", {}, false},
      {"only the first operation counts",
       R"({"version": "1.2.3", "packages": [{"operation": "install"}, {"name": "b"}]})",
       "1.2.3",
       {},
       false},
      {"old layout",
       R"({"version": "1.2.3", "supportedOS": [{"name": "l"}], "packages": [{"name": "a"}]})",
       "9.9.9",
       {},
       true},
      {"invalid JSON", "{not json", "9.9.9", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.file);
    // A fresh spy per case, so calls from one case never show in the next.
    UpdaterSpy updater;
    ASSERT_EQ(
        handler_->CreateManifestIfNotExist(Report(c.reportVersion, {Comp("x.bin", "1")}), "tx"),
        nullptr);
    EXPECT_EQ(updater.calls, c.updates);
    // A rewritten file is what the report makes: x.bin becomes x with version 1, under manifest
    // version 9.9.9.
    if (c.rewritten) {
      EXPECT_EQ(Get(),
                "{\n   \"version\": \"9.9.9\",\n   \"packages\": [\n      {\n         "
                "\"name\": \"x\",\n         \"version\": \"1\",\n         \"operation\": "
                "\"install\"\n      }\n   ]\n}\n");
    } else {
      // A kept file must match what Put wrote byte for byte, spacing included, which shows the
      // handler did not rewrite it.
      EXPECT_EQ(Get(), c.file);
    }
  }
}

TEST_F(ManifestHandlerTest, InvalidJsonIsLoggedBeforeItIsReplaced) {
  Put("{not json");
  ASSERT_EQ(handler_->CreateManifestIfNotExist(Report("1.0"), "tx"), nullptr);
  bool logged = false;
  // Lines gives level and message apart; the detailed error must start with the deserializer's
  // code and a source location and end with the annotation added by GetAgentManifest.
  for (const auto& line : log_->Lines()) {
    if (line.level == "ERROR") {
      EXPECT_EQ(line.message.rfind(
                    "ErrJSONDeserialize Error Deserializing Json, filePath: " + path_ +
                        ", Error: (JSONFailedToDeserialize\nsrc/handler/manifest/handler.cpp:",
                    0),
                0U)
          << line.message;
      const std::string tail = ": DeserializationFailed for Manifest " + path_ + ")";
      EXPECT_TRUE(line.message.ends_with(tail)) << line.message;
      logged = true;
    }
  }
  // Fails if no ERROR line was logged at all, which the checks inside the loop alone would not
  // catch.
  EXPECT_TRUE(logged);
}

TEST_F(ManifestHandlerTest, FailingUpdateIsReturnedAndTheManifestKept) {
  Put(R"({"version": "5.0.0.0"})");
  // The spy returns this error for every update.
  UpdaterSpy updater(errors::New("exit status 1"));
  const errors::Error err = handler_->CreateManifestIfNotExist(Report("4.0.0"), "tx");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "exit status 1");
  // The update failed after the manifest was read, so the file is unchanged.
  EXPECT_EQ(Get(), R"({"version": "5.0.0.0"})");
  EXPECT_EQ(log_->Messages().back(),
            "DEBUG Error while updating Kestova version 5.0.0, Error : exit status 1");
}

TEST_F(ManifestHandlerTest, OtherProductTypeLeavesThePlatformAlone) {
  const auto savedFile = system::platformVersionFile;
  const auto savedType = system::ProductType;
  // No spy here: the real updater runs with its version file moved into the test directory and the
  // product type set to Other, and both globals are restored before the checks.
  system::platformVersionFile = dir_ + "/.KestovaVersionFile";
  system::ProductType = "Other";
  Put(R"({"version": "5.0.0.0"})");
  const errors::Error err = handler_->CreateManifestIfNotExist(Report("4.0.0"), "tx");
  system::platformVersionFile = savedFile;
  system::ProductType = savedType;
  EXPECT_EQ(err, nullptr);
  // With that product type the test expects no error and no version file.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.KestovaVersionFile"));
  // The handler still reached the update step, as its debug line is the last one logged.
  EXPECT_EQ(
      log_->Messages().back(),
      "DEBUG Updating Kestova version with platform version : 4.0.0 and MAnifest version : 5.0.0");
}

TEST_F(ManifestHandlerTest, UnconfiguredLocationFailsWithTheCreateError) {
  conf::Config cfg;
  // An empty config has no manifest location; stat on the empty path reports ENOENT, so the create
  // path runs and its error comes back.
  EXPECT_CALL(*config_, Get()).WillRepeatedly(Return(cfg));
  const errors::Error err = handler_->CreateManifestIfNotExist(Report("1.0"), "tx");
  EXPECT_EQ(exception::Code(err), "ErrJSONFileCreateError");
}

TEST_F(ManifestHandlerTest, ReadingAMissingManifestIsAnnotated) {
  // Nothing was written in this test, so the read fails.
  auto [manifest, err] = handler_->GetAgentManifest(path_, "tx");
  ASSERT_NE(err, nullptr);
  // The annotation comes first, then a colon and the deserializer's own text.
  EXPECT_EQ(err->Text(), "DeserializationFailed for Manifest " + path_ + ": JSONFileNotFound");
  // GetAgentManifest logs only its entry line, even when the read fails.
  EXPECT_EQ(log_->Messages(),
            std::vector<std::string>{"DEBUG Came to Read agent manifest @location : " + path_});
}

TEST(RemoveExtensionTest, LastExtensionOfTheLastElement) {
  // Covers a double extension, a dot in a directory name, a leading dot, no dot, a plain extension
  // and dots in both a directory and the file.
  const std::pair<const char*, const char*> cases[] = {
      {"archive.tar.gz", "archive.tar"},
      {"bin.d/agent", "bin.d/agent"},
      {".hidden", ""},
      {"agent", "agent"},
      {"tool.sh", "tool"},
      {"a/b.c/d.e", "a/b.c/d"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(removeExtension(in), out);
  }
}

}  // namespace
}  // namespace ferncastle::handler::manifest
