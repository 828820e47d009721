/*
 * Tests configImpl against files in a temporary folder. Each service gets a fresh ConfigStore, so
 * the read-once rule does not carry one case's record into the next. ReadingCases covers key case,
 * null, wrong types, malformed text and a missing file, checking the error codes, the partly read
 * record and that later calls return that record without error. Other tests cover every key,
 * concurrent first calls, Get before Config, the status path rule and a status map round trip.
 */
#include "src/conf/config_impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/exception/exception.h"
#include "common/io/file.h"

namespace ferncastle::conf {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/conf-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A service over its own store, reading `path`.
  std::shared_ptr<configImpl> Service(const std::string& path) {
    // The path goes in as the second program argument, and the tests rely on GetConfigPath
    // returning it.
    auto init = std::make_shared<clar::serviceInit>();
    init->SetupOsArgs("version_agent_plugin_cfg.json", "ferncastle.log", {"ferncastle", path}, 1,
                      2);
    // The fixture keeps the stores alive because configImpl holds only a pointer to its store.
    stores_.push_back(std::make_unique<ConfigStore>());
    return std::make_shared<configImpl>(init, json::NewDeserializer(), json::NewSerializer(),
                                        *stores_.back());
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
  std::vector<std::unique_ptr<ConfigStore>> stores_;
};

TEST_F(ConfigTest, ReadingCases) {
  struct Case {
    const char* name;
    std::string text;  // "-" for no file
    std::string innerCode;
    int64_t timeout;
    std::string pluginName;
    bool cache = true;
    int64_t recheckHours = 24;
  };
  // Keys match regardless of case, and null keeps the default. A text Timeout fails the read with
  // JSONFailedToDeserialize, yet PluginName is still filled. Text after the first value is
  // ignored. A lone [ is a deserialize error, while white space, } or ] alone is an invalid
  // stream.
  const Case cases[] = {
      {"empty object gives defaults", "{}", "", 20, ""},
      {"lower-case key sets Timeout", R"({"timeout": 5})", "", 5, ""},
      {"null keeps 20", R"({"Timeout": null})", "", 20, ""},
      {"text for Timeout fails, others read", R"({"Timeout": "5", "PluginName": "p"})",
       "JSONFailedToDeserialize", 20, "p"},
      {"white space only", "  \n", "JSONInvalidStream", 20, ""},
      {"closing brace", "}", "JSONInvalidStream", 20, ""},
      {"closing bracket", "]", "JSONInvalidStream", 20, ""},
      {"opening bracket", "[", "JSONFailedToDeserialize", 20, ""},
      {"text after the value", R"({"Timeout": 3} and more)", "", 3, ""},
      {"missing file", "-", "JSONFileNotFound", 20, ""},
      {"checksum cache turned off, recheck age set",
       R"({"EnableChecksumCache": false, "ChecksumCacheRecheckInHours": 0})", "", 20, "", false, 0},
      {"checksum cache null keeps its defaults",
       R"({"EnableChecksumCache": null, "ChecksumCacheRecheckInHours": null})", "", 20, ""},
      {"negative recheck age is kept as read", R"({"checksumcacherecheckinhours": -3})", "", 20, "",
       true, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same file name in the same folder, so only a fresh store makes the
    // new text be read.
    const std::string path =
        c.text == "-" ? dir_ + "/missing.json" : Write("version_agent_plugin_cfg.json", c.text);
    auto service = Service(path);
    auto [cfg, err] = service->Config();
    if (c.innerCode.empty()) {
      EXPECT_EQ(err, nullptr);
    } else {
      ASSERT_NE(err, nullptr);
      // The outer code is ErrConfigReading, and the reader's own code sits in the inner error.
      EXPECT_EQ(exception::Code(err), "ErrConfigReading");
      EXPECT_EQ(exception::Code(exception::As(err)->GetInnerError()), c.innerCode);
    }
    EXPECT_EQ(cfg.Timeout, c.timeout);
    EXPECT_EQ(cfg.PluginName, c.pluginName);
    EXPECT_EQ(cfg.EnableChecksumCache, c.cache);
    EXPECT_EQ(cfg.ChecksumCacheRecheckInHours, c.recheckHours);
    // Later calls return the same record and no error.
    auto [again, err2] = service->Config();
    EXPECT_EQ(err2, nullptr);
    EXPECT_EQ(again.Timeout, c.timeout);
    EXPECT_EQ(service->Get().Timeout, c.timeout);
  }
}

TEST_F(ConfigTest, EveryKeyIsRead) {
  // GotoFolderForPlugin and the empty entry in FilesToSkip are stored as written, not changed or
  // dropped.
  const std::string path = Write("version_agent_plugin_cfg.json", R"({
    "Logging": {"LogLevel": "debug", "MaxLogFileSizeInMB": 7, "OldLogFileToKeep": 3},
    "ModelCreatedBy": "c", "PluginName": "n", "PluginType": "t",
    "GotoFolderForPlugin": "/../agent", "BrokerPath": "/b",
    "LocalAgentManifestLocation": "/m.json", "Timeout": 9,
    "FoldersToSkip": ["Logs"], "FilesToSkip": ["tmp", ""],
    "EnableCkSumValidation": true, "TimeIntervalToInvokePluginInMin": 30,
    "vendorPackages": [{"name": "v", "installedSoftware": "bash",
                        "registry": {"key": "k", "path": "p"}, "script": "ZWNobyAx"}],
    "EnableChecksumCache": false, "ChecksumCacheRecheckInHours": 6})");
  auto [cfg, err] = Service(path)->Config();
  ASSERT_EQ(err, nullptr);
  // The level text "debug" maps to logger::kDEBUG.
  EXPECT_EQ(cfg.Logging.LogLevel, logger::kDEBUG);
  EXPECT_EQ(cfg.Logging.MaxLogFileSizeInMB, 7);
  EXPECT_EQ(cfg.Logging.OldLogFileToKeep, 3);
  EXPECT_EQ(cfg.ModelCreatedBy, "c");
  EXPECT_EQ(cfg.PluginType, "t");
  EXPECT_EQ(cfg.GotoFolderForPlugin, "/../agent");
  EXPECT_EQ(cfg.BrokerPath, "/b");
  EXPECT_EQ(cfg.LocalAgentManifestLocation, "/m.json");
  EXPECT_EQ(cfg.Timeout, 9);
  EXPECT_EQ(cfg.FoldersToSkip, std::vector<std::string>{"Logs"});
  EXPECT_EQ(cfg.FilesToSkip, (std::vector<std::string>{"tmp", ""}));
  EXPECT_TRUE(cfg.EnableCkSumValidation);
  EXPECT_EQ(cfg.TimeIntervalToInvokePluginInMin, 30);
  ASSERT_EQ(cfg.VendorPackages.size(), 1U);
  EXPECT_EQ(cfg.VendorPackages[0].Name, "v");
  EXPECT_EQ(cfg.VendorPackages[0].InstalledSoftware, "bash");
  EXPECT_EQ(cfg.VendorPackages[0].Registry.Key, "k");
  EXPECT_EQ(cfg.VendorPackages[0].Registry.Path, "p");
  EXPECT_EQ(cfg.VendorPackages[0].Script, "ZWNobyAx");
  EXPECT_FALSE(cfg.EnableChecksumCache);
  EXPECT_EQ(cfg.ChecksumCacheRecheckInHours, 6);
}

// Eight threads call Config at once on one store. One reads the file while the rest wait, and none
// of them may see an error.
TEST_F(ConfigTest, FirstReadRunsOnceAcrossThreads) {
  const std::string path = Write("version_agent_plugin_cfg.json", R"({"Timeout": 4})");
  auto service = Service(path);
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (service->Config().err) {
        ++errors;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(service->Get().Timeout, 4);
}

TEST_F(ConfigTest, GetBeforeConfigStopsTheProcess) {
  auto service = Service(dir_ + "/x.json");
  // EXPECT_DEATH runs Get in a child process and matches the abort message on stderr.
  EXPECT_DEATH(service->Get(), "Read Configuration before calling Get Config");
}

TEST(StatusPathTest, BesideTheConfiguration) {
  // The last case is a configuration already named like the status file, so .status is appended
  // instead.
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/agent/version_agent_plugin_cfg.json", "/etc/agent/version_agent_plugin_status.json"},
      {"version_agent_plugin_cfg.json", "version_agent_plugin_status.json"},
      {"", "version_agent_plugin_status.json"},
      {"/etc/agent/plugin.json", "/etc/agent/version_agent_plugin_status.json"},
      {"plugin.json", "version_agent_plugin_status.json"},
      {"/etc/version_agent_plugin_status.json", "/etc/version_agent_plugin_status.json.status"},
  };
  for (const auto& [config, status] : cases) {
    SCOPED_TRACE(config);
    EXPECT_EQ(StatusFilePath(config), status);
  }
}

TEST_F(ConfigTest, StatusMapRoundTrip) {
  auto service = Service(dir_ + "/version_agent_plugin_cfg.json");
  auto [empty, err] = service->GetVersionPluginStatusMap();
  // Before any write there is no status file, which gives JSONFileNotFound and an empty map.
  EXPECT_EQ(exception::Code(err), "JSONFileNotFound");
  EXPECT_TRUE(empty.empty());

  StatusMap status{{"b", 1}, {"a", "x"}};
  ASSERT_EQ(service->SetVersionPluginStatusMap(status), nullptr);
  // Keys come out sorted because StatusMap is a std::map, indented with three spaces and ending in
  // a newline.
  EXPECT_EQ(io::ReadFile(dir_ + "/version_agent_plugin_status.json").value,
            "{\n   \"a\": \"x\",\n   \"b\": 1\n}\n");
  auto [back, err2] = service->GetVersionPluginStatusMap();
  ASSERT_EQ(err2, nullptr);
  EXPECT_EQ(back.at("a"), "x");
  // The integer 1 reads back as a floating-point JSON number.
  EXPECT_TRUE(back.at("b").is_number_float());
}

}  // namespace
}  // namespace ferncastle::conf
