/*
 * Tests the version handler end to end over a temporary agent folder. A shell script that prints
 * JSON stands for a discovered component, a fake collector supplies vendor components, and mocks
 * stand for the configuration and manifest services. HandlerTest builds that fixture and makes a
 * fresh Handler for each request through Make, then checks the response status, headers, body and
 * log lines. DedupTest puts a real status file behind the configuration mock and records the sleep
 * and clock hooks, so each case of the de-duplication gate can be checked without waiting.
 * DigestTest fixes the report digest with no handler at all.
 */
#include "src/handler/version/handler.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/checksum/interface.h"
#include "common/clar/service_init.h"
#include "common/exception/exception.h"
#include "common/io/file.h"
#include "common/runtime/util/scoped_override.h"
#include "common/unicode/unicode.h"
#include "src/system/system_linux.h"
#include "tests/support/fake_log.h"
#include "tests/support/mock_config_service.h"
#include "tests/support/temp_dir.h"

namespace ferncastle::handler::version {
namespace {

namespace protocol = plugin::protocol;
using resource_model::agent::autoupdate::GlobalManifest;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Vendor collector that hands back a fixed component list, so reports do not depend on the
// packages installed on the test machine.
class FakeVendor final : public vendorpackage::VendorPackage {
 public:
  explicit FakeVendor(std::vector<Component> components) : components_(std::move(components)) {}
  // Replaces the record's components with the fixed list and marks its part of the wait group
  // done, the way the handler's collector call is expected to finish.
  void GetVersionForAllVendorPackages(vendorpackage::WaitGroup& wg, AgentVersion& vendorRecord,
                                      const std::string& /*transactionID*/) override {
    vendorRecord.Components = components_;
    wg.Done();
  }
  // Reports success at once; the handler's wait for per-package lookups is not exercised here.
  void GetVersion(std::promise<bool>& done, vendorpackage::Inventory /*inventory*/,
                  const conf::VendorPackage& /*entry*/, vendorpackage::LookupRecord& /*record*/,
                  const std::string& /*transactionID*/) override {
    done.set_value(true);
  }

 private:
  std::vector<Component> components_;
};

class MockManifest : public manifest::Handler {
 public:
  MOCK_METHOD(errors::Error, CreateManifestIfNotExist,
              (const AgentVersion& agentVersion, const std::string& transactionID), (override));
  MOCK_METHOD(errors::Result<GlobalManifest>, GetAgentManifest,
              (const std::string& path, const std::string& transactionID), (override));
};

// A vendor component as the collector would give it, with IsVendorComponent set so it is listed
// that way in the report.
Component Vendor(const std::string& name, const std::string& version) {
  Component c;
  c.Name = name;
  c.Version = version;
  c.IsVendorComponent = true;
  return c;
}

// Each fixture file gets this fixed modification time, so the expected lastModifiedOn text can be
// built from it rather than from the clock.
constexpr int64_t kFileTime = 1733000000;  // the modification time of every fixture file

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name is made unique per test, so parallel runs do not share fixture files.
    char tmpl[] = "/tmp/handler-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/agent/lib");
    // The script prints one JSON record; the report is expected to take its product_version as the
    // component version and to ignore file_version.
    Script("agent/tool",
           R"(printf '%s' '{"name":"tool","file_version":"1.2.3.4","product_version":"1.2.3"}')");
    File("agent/lib/data.txt", "hello\n");
    // The first argument places the program in dir_/agent, so that folder is the one walked and
    // listed, and file paths are reported relative to it.
    paths_->SetupOsArgs("version_agent_plugin_cfg.json", "ferncastle.log",
                        {dir_ + "/agent/ferncastle", "cfg.json"}, 1, 2);
    cfg_.ModelCreatedBy = "creator";
    cfg_.PluginName = "version";
    cfg_.PluginType = "agent";
    cfg_.BrokerPath = "/broker";
    cfg_.LocalAgentManifestLocation = dir_ + "/manifest.json";
    // A 30-minute interval is the default that the dedup cases change per case.
    cfg_.TimeIntervalToInvokePluginInMin = 30;
    // The lambda returns cfg_ at each call, so a change a test makes to cfg_ applies to the next
    // request.
    ON_CALL(*config_, Get()).WillByDefault([this] { return cfg_; });
    // By default no manifest file is found, so the manifest version falls back to the platform
    // version.
    ON_CALL(*manifest_, GetAgentManifest(_, _))
        .WillByDefault(Return(errors::Result<GlobalManifest>{{}, errors::New("JSONFileNotFound")}));
    ON_CALL(*manifest_, CreateManifestIfNotExist(_, _)).WillByDefault(Return(nullptr));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a fixture with the given mode and the fixed modification time.
  void File(const std::string& name, const std::string& content, mode_t mode = 0644) {
    testkit::WriteFixture(dir_ + "/" + name, content, mode, kFileTime);
  }
  // Mode 0755 so the handler can run the file as a program.
  void Script(const std::string& name, const std::string& body) {
    File(name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  // A new Handler for each request, so no state is carried from one request to the next unless a
  // test keeps a handler on purpose.
  Handler Make(std::vector<Component> vendor = {}) {
    return Handler(log_, config_, json::NewSerializer(), json::NewDeserializer(), manifest_,
                   std::make_shared<FakeVendor>(std::move(vendor)), paths_);
  }
  // The transaction id comes from X-Request-Id and is echoed in the response; with no product
  // types given, no Product-Type header is set at all.
  static protocol::Request Request(std::vector<std::string> productTypes = {}) {
    protocol::Request request = protocol::NewRequest();
    request.Path = "/version";
    request.Headers.SetKeyValue("X-Request-Id", "tx-1");
    if (!productTypes.empty()) {
      request.Headers.SetKeyValues("Product-Type", std::move(productTypes));
    }
    return request;
  }
  // The script's digest is computed with the same SHA-256 service instead of being written out, so
  // the expected report does not depend on the exact bytes of the script.
  std::string checksumOfTool() const {
    io::StringReader reader(io::ReadFile(dir_ + "/agent/tool").value);
    return checksum::GetChecksumService(checksum::kSHA256).value->Calculate(reader).value;
  }
  // A response without a body reads as empty text.
  static std::string Body(const protocol::Response& response) {
    return response.Body ? io::ReadAll(*response.Body).value : "";
  }

  std::string dir_;
  std::shared_ptr<clar::ServiceInit> paths_ = clar::newServiceInit();
  conf::Config cfg_;
  std::shared_ptr<testkit::FakeLog> log_ = std::make_shared<testkit::FakeLog>();
  std::shared_ptr<NiceMock<testkit::MockConfigService>> config_ =
      std::make_shared<NiceMock<testkit::MockConfigService>>();
  std::shared_ptr<NiceMock<MockManifest>> manifest_ = std::make_shared<NiceMock<MockManifest>>();
  util::ScopedOverride<decltype(system::GetPlatformVersion)> platform_{
      system::GetPlatformVersion, [](const std::string& product) {
        return errors::Result<std::string>{product == "Kestova" ? "1.0.689.0" : "", nullptr};
      }};
  // Saves the global product type and restores it when the test ends, since handling a request
  // changes it.
  util::ScopedOverride<std::string> productType_{system::ProductType,
                                                 std::string(system::ProductType)};
};

TEST_F(HandlerTest, FullReport) {
  auto [response, err] = Make({Vendor("Bash shell", "5.2.15-2+b2")}).Handle(Request());
  ASSERT_EQ(err, nullptr) << errors::Detailed(err);
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.TransactionID, "tx-1");
  protocol::Headers headers;
  headers.SetKeyValue("Content-Type", "text/json");
  headers.SetKeyValue("Halvorin-Plugin-Broker-Path", "/broker");
  headers.SetKeyValue("X-Request-Id", "tx-1");
  headers.SetKeyValue("Halvorin-Plugin-Persist-Data", "true");
  headers.SetKeyValue("Halvorin-Batch-Send", "true");
  headers.SetKeyValue("Halvorin-Platform-Message", "true");
  EXPECT_EQ(response.Headers, headers);

  std::string body = Body(response);
  // The report's own time stamp is the one value not fixed by the fixture.
  const std::string key = "\"agentTimestampUTC\": \"";
  const size_t at = body.find(key);
  ASSERT_NE(at, std::string::npos);
  const size_t end = body.find('"', at + key.size());
  const std::string stamp = body.substr(at + key.size(), end - at - key.size());
  EXPECT_TRUE(stamp.ends_with("Z")) << stamp;
  EXPECT_EQ(timeutil::ParseRFC3339(stamp).err, nullptr);
  body.replace(at + key.size(), end - at - key.size(), "T");
  // lastModifiedOn is written in local time, so the expected text is built the same way to pass in
  // any time zone.
  const std::string modified = timeutil::Time::FromUnix(kFileTime).Local().FormatRFC3339Nano();
  EXPECT_EQ(body,
            "{\n"
            "   \"createdBy\": \"creator\",\n"
            "   \"name\": \"version\",\n"
            "   \"type\": \"agent\",\n"
            "   \"productVersion\": \"1.0.689\",\n"
            "   \"manifestVersion\": \"1.0.689.0\",\n"
            "   \"agentTimestampUTC\": \"T\",\n"
            "   \"dcTimestampUTC\": \"0001-01-01T00:00:00Z\",\n"
            "   \"components\": [\n"
            "      {\n"
            "         \"name\": \"tool\",\n"
            "         \"version\": \"1.2.3\",\n"
            "         \"isVendorComponent\": false,\n"
            "         \"lastModifiedOn\": \"" +
                modified +
                "\"\n"
                "      },\n"
                "      {\n"
                "         \"name\": \"Bash shell\",\n"
                "         \"version\": \"5.2.15-2+b2\",\n"
                "         \"isVendorComponent\": true,\n"
                "         \"lastModifiedOn\": \"0001-01-01T00:00:00Z\"\n"
                "      }\n"
                "   ],\n"
                "   \"files\": [\n"
                "      {\n"
                "         \"path\": \"lib/data.txt\",\n"
                "         \"checksum\": "
                "\"5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03\"\n"
                "      },\n"
                "      {\n"
                "         \"path\": \"tool\",\n"
                "         \"checksum\": \"" +
                checksumOfTool() +
                "\"\n"
                "      }\n"
                "   ]\n"
                "}\n");
}

TEST_F(HandlerTest, EmptyFolderStillListsComponentsAndFiles) {
  // An empty plugin folder and empty configuration names: createdBy is left out when empty, while
  // name and type are kept as empty text and both lists are written as empty arrays.
  std::filesystem::remove_all(dir_ + "/agent");
  std::filesystem::create_directories(dir_ + "/agent");
  cfg_.ModelCreatedBy.clear();
  cfg_.PluginName.clear();
  cfg_.PluginType.clear();
  auto [response, err] = Make().Handle(Request());
  ASSERT_EQ(err, nullptr);
  const std::string body = Body(response);
  EXPECT_EQ(body.find("createdBy"), std::string::npos);
  EXPECT_NE(body.find("   \"name\": \"\",\n   \"type\": \"\",\n"), std::string::npos);
  EXPECT_NE(body.find("   \"components\": [],\n   \"files\": []\n}\n"), std::string::npos);
  // None of these identity fields are filled in by this handler, so none appear in the body.
  for (const char* key : {"partnerId", "clientId", "siteId", "agentId", "endpointId"}) {
    EXPECT_EQ(body.find(key), std::string::npos) << key;
  }
}

TEST_F(HandlerTest, ProductTypeFromTheRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::string want;
  };
  // The first Product-Type value wins; an absent header or an empty first value falls back to
  // Kestova.
  const Case cases[] = {
      {"absent", {}, "Kestova"},
      {"empty value", {""}, "Kestova"},
      {"two values", {"A", "B"}, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system::ProductType = "before";
    protocol::Request request = Request(c.values);
    (void)Make().Handle(request);
    EXPECT_EQ(system::ProductType, c.want);
  }
  // A header that is present but has no values behaves like an absent one.
  protocol::Request emptyList = Request();
  emptyList.Headers.SetKeyValues("Product-Type", {});
  (void)Make().Handle(emptyList);
  EXPECT_EQ(system::ProductType, "Kestova");
}

TEST_F(HandlerTest, ManifestVersionCases) {
  struct Case {
    const char* name;
    std::string platform;
    std::string manifestVersion;
    bool manifestFails;
    std::string wantManifest;
    std::string wantProduct;  // empty: member left out
  };
  // A manifest version, when read without error and not empty, takes precedence; otherwise the
  // platform version is used. productVersion always comes from the platform version and is left
  // out when that is empty.
  const Case cases[] = {
      {"manifest version wins", "1.0.689.0", "2.0.1.7", false, "2.0.1.7", "1.0.689"},
      {"missing manifest", "1.0.689.0", "", true, "1.0.689.0", "1.0.689"},
      {"empty manifest version", "1.0.689.0", "", false, "1.0.689.0", "1.0.689"},
      {"empty platform version", "", "", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the platform hook; the fixture's ScopedOverride restores it afterwards.
    system::GetPlatformVersion = [v = c.platform](const std::string&) {
      return errors::Result<std::string>{v, nullptr};
    };
    GlobalManifest m;
    m.Version = c.manifestVersion;
    // The manifest is read from the configured local manifest location, under the request's
    // transaction id.
    EXPECT_CALL(*manifest_, GetAgentManifest(dir_ + "/manifest.json", "tx-1"))
        .WillOnce(Return(errors::Result<GlobalManifest>{
            m, c.manifestFails ? errors::New("JSONFileNotFound") : nullptr}));
    auto [response, err] = Make().Handle(Request());
    ASSERT_EQ(err, nullptr);
    const std::string body = Body(response);
    EXPECT_NE(body.find("\"manifestVersion\": \"" + c.wantManifest + "\""), std::string::npos);
    if (c.wantProduct.empty()) {
      EXPECT_EQ(body.find("productVersion"), std::string::npos);
    } else {
      EXPECT_NE(body.find("\"productVersion\": \"" + c.wantProduct + "\""), std::string::npos);
    }
  }
}

TEST_F(HandlerTest, UnreadablePlatformVersionFailsTheRequest) {
  // A failed platform version read is wrapped twice and fails the request with status 500, unlike
  // a failed manifest read.
  system::GetPlatformVersion = [](const std::string&) {
    return errors::Result<std::string>{
        "", errors::New("open /opt/Kestova/tmptools/.KestovaVersionFile: permission denied")};
  };
  auto [response, err] = Make().Handle(Request());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(),
            "ReadAgentVersionError: ReadManifestVersionFailed: open "
            "/opt/Kestova/tmptools/.KestovaVersionFile: permission denied");
  EXPECT_EQ(response.Status, 500);
}

TEST_F(HandlerTest, WalkFailureIsReturnedAsItIs) {
  // A link to nothing inside the walked folder makes the walk fail, and its error comes back
  // unwrapped.
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/agent/dangling");
  auto [response, err] = Make().Handle(Request());
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Text().starts_with("PathWalkFailed: ")) << err->Text();
  EXPECT_EQ(response.Status, 500);
}

TEST_F(HandlerTest, ManifestFailureStillAnswersWithTheReport) {
  // Failing to create the local manifest is only logged: the report still goes out with status
  // 200, and the error is the last line logged.
  EXPECT_CALL(*manifest_, CreateManifestIfNotExist(_, "tx-1"))
      .WillOnce(Return(errors::New("disk full")));
  auto [response, err] = Make().Handle(Request());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(response.Status, 200);
  EXPECT_FALSE(Body(response).empty());
  EXPECT_EQ(log_->Messages().back(),
            "ERROR ErrCreateLocalManifest Error while creating the Local Agent Manifest, Error: "
            "disk full\n");
}

// The checksum cache beside the status file, here in the walked folder as in
// the sample layout: written after the response, only when the walk
// succeeded; never listed; one Debug line per request.
TEST_F(HandlerTest, ChecksumCacheIsWrittenAfterTheResponse) {
  // The cache file sits in the walked folder, yet the second request checks that it is never
  // listed among the files.
  const std::string cache = dir_ + "/agent/version_agent_plugin_checksums";
  struct Case {
    const char* name;
    bool enabled;
    // The 2 files read in every line are the script and data.txt, so a failed walk still reads
    // both files before it fails.
    bool dangling;  // a link to nothing fails the walk
    bool written;
    std::string line;
  };
  // With the cache on and no cache file the line says absent, and with it off it says off; in
  // every case nothing is reused on a first run.
  const Case cases[] = {
      {"on", true, false, true, "DEBUG Checksum cache absent : 0 digests reused, 2 files read"},
      {"off", false, false, false, "DEBUG Checksum cache off : 0 digests reused, 2 files read"},
      {"failed walk", true, true, false,
       "DEBUG Checksum cache absent : 0 digests reused, 2 files read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both leftovers of the previous case are removed first, so each case starts from the same
    // folder.
    std::filesystem::remove(cache);
    std::filesystem::remove(dir_ + "/agent/zz-dangling");
    if (c.dangling) {
      ASSERT_EQ(::symlink("absent", (dir_ + "/agent/zz-dangling").c_str()), 0);
    }
    // The configuration file path is moved into the walked folder, which is where the cache is
    // placed.
    paths_->SetupOsArgs("version_agent_plugin_cfg.json", "ferncastle.log",
                        {dir_ + "/agent/ferncastle", dir_ + "/agent/version_agent_plugin_cfg.json"},
                        1, 2);
    cfg_.EnableChecksumCache = c.enabled;
    // A new log for each case, so only this case's lines are counted.
    log_ = std::make_shared<testkit::FakeLog>();
    Handler handler = Make();
    auto [response, err] = handler.Handle(Request());
    EXPECT_EQ(err != nullptr, c.dangling);
    // Before AfterResponse the cache must not exist, whatever the result of the walk.
    EXPECT_FALSE(std::filesystem::exists(cache));
    handler.AfterResponse();
    EXPECT_EQ(std::filesystem::exists(cache), c.written);
    std::vector<std::string> lines;
    for (const std::string& m : log_->Messages()) {
      if (m.find("Checksum cache") != std::string::npos) {
        lines.push_back(m);
      }
    }
    // Exactly one cache line is logged for each request.
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    if (c.written) {
      // The next request does not list the cache and reports the same files.
      const std::string first = Body(response);
      // A second handler reads the cache written by the first and must report the same file list.
      auto [again, againErr] = Make().Handle(Request());
      ASSERT_EQ(againErr, nullptr);
      const std::string second = Body(again);
      EXPECT_EQ(second.substr(second.find("\"files\"")), first.substr(first.find("\"files\"")));
      EXPECT_EQ(second.find("version_agent_plugin_checksums"), std::string::npos);
    }
  }
}

// The report de-duplication gate, over a real status file.
class DedupTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // Validation on, so every request reads the status file and may stop the report.
    cfg_.EnableCkSumValidation = true;
    statusPath_ = dir_ + "/version_agent_plugin_status.json";
    // Backs the status map with a real JSON file, so the handler's reads and writes go through
    // real files.
    ON_CALL(*config_, GetVersionPluginStatusMap()).WillByDefault([this] {
      conf::StatusMap status;
      auto err = json::NewDeserializer()->ReadFile(json::Into(status), statusPath_);
      return errors::Result<conf::StatusMap>{status, err};
    });
    ON_CALL(*config_, SetVersionPluginStatusMap(_)).WillByDefault([this](const conf::StatusMap& s) {
      return json::NewSerializer()->WriteFile(statusPath_, json::Of(s));
    });
  }
  // The digest this fixture's report has.
  std::string Digest() {
    // The report is produced once with validation off, so its digest can be computed without
    // touching the status file; this works because the digest ignores the report's time stamp.
    cfg_.EnableCkSumValidation = false;
    auto [response, err] = Make().Handle(Request());
    cfg_.EnableCkSumValidation = true;
    AgentVersion report;
    EXPECT_EQ(json::NewDeserializer()->ReadString(json::Into(report), Body(response)), nullptr);
    return ReportDigest(report);
  }
  // Writes raw text, so a case can store any value, including ones with the wrong type.
  void Status(const std::string& text) const { std::ofstream(statusPath_) << text; }
  std::string Status() const { return io::ReadFile(statusPath_).value; }

  std::string statusPath_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  // Records each wait instead of sleeping, so retries can be counted without delay.
  util::ScopedOverride<decltype(sleep)> sleep_{
      sleep, [this](std::chrono::nanoseconds d) { sleeps_.push_back(d); }};
  // Local time at +01:00, 2026-12-15T10:00:00.
  util::ScopedOverride<decltype(now)> now_{
      now, [] { return timeutil::Time::FromUnix(1797325200, 0, 3600); }};
};

TEST_F(DedupTest, FirstRunCreatesTheStatusFile) {
  const std::string digest = Digest();
  log_ = std::make_shared<testkit::FakeLog>();
  // With no status file the request still succeeds: it reads the status twice, and each read fails
  // once and is retried after two seconds, giving two recorded waits and two error lines.
  auto [response, err] = Make().Handle(Request());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{kStatusRetryWait, kStatusRetryWait}));
  EXPECT_EQ(kStatusRetryWait.count(), 2000000000);
  // The new file holds the current local time with its offset and the digest, with the keys in
  // sorted order.
  EXPECT_EQ(Status(),
            "{\n   \"LastVersionInvocation\": \"2026-12-15T10:00:00+01:00\",\n"
            "   \"VersionMD5\": \"" +
                digest + "\"\n}\n");
  std::vector<std::string> errorsLogged;
  for (const auto& m : log_->Messages()) {
    if (m.starts_with("ERROR")) {
      errorsLogged.push_back(m);
    }
  }
  EXPECT_EQ(errorsLogged,
            (std::vector<std::string>{
                "ERROR ErrFileOperation Error while fetching  version_agent_plugin_status.json "
                "retrying after 2 seconds : JSONFileNotFound",
                "ERROR ErrFileOperation Error while reading version_agent_plugin_status.json "
                "file. Retrying to read file after two seconds  : JSONFileNotFound"}));
}

TEST_F(DedupTest, StatusFileCases) {
  const std::string digest = Digest();
  struct Case {
    const char* name;
    std::string status;
    int64_t interval;
    bool noChange;            // 204 and the file untouched
    std::string elapsedLine;  // the Info line of the elapsed time, when logged
  };
  // Now is 09:00 UTC, so 08:50Z gives 10 minutes and 08:47:15 gives 12.75, both under 30, which
  // stops the report. 08:30Z gives 30, which is not under 30, so the report is sent. A time 60
  // minutes ahead gives -60, which stops it even with interval 0. A digest in upper case, a time
  // or digest that is not usable text, or a different digest lets the report go out.
  const Case cases[] = {
      {"unchanged, 10 of 30 minutes",
       R"({"LastVersionInvocation": "2026-12-15T08:50:00Z")"
       R"(, "VersionMD5": ")" +
           digest + "\"}",
       30, true,
       "10 , minimmum time interval to invoke version plugin - TimeIntervalToInvokePluginInMin, "
       "30"},
      {"fractional minutes",
       R"({"LastVersionInvocation": "2026-12-15T08:47:15+00:00")"
       R"(, "VersionMD5": ")" +
           digest + "\"}",
       30, true,
       "12.75 , minimmum time interval to invoke version plugin - TimeIntervalToInvokePluginInMin, "
       "30"},
      {"interval passed",
       R"({"LastVersionInvocation": "2026-12-15T08:30:00Z", "VersionMD5": ")" + digest + "\"}", 30,
       false,
       "30 , minimmum time interval to invoke version plugin - TimeIntervalToInvokePluginInMin, "
       "30"},
      {"interval 0",
       R"({"LastVersionInvocation": "2026-12-15T08:59:59Z", "VersionMD5": ")" + digest + "\"}", 0,
       false, ""},
      {"time in the future",
       R"({"LastVersionInvocation": "2026-12-15T10:00:00Z", "VersionMD5": ")" + digest + "\"}", 0,
       true,
       "-60 , minimmum time interval to invoke version plugin - TimeIntervalToInvokePluginInMin, "
       "0"},
      {"upper-case digest",
       R"({"LastVersionInvocation": "2026-12-15T08:59:00Z", "VersionMD5": ")" +
           unicode::ToUpper(digest) + "\"}",
       30, false, ""},
      {"unparsable time",
       R"({"LastVersionInvocation": "yesterday", "VersionMD5": ")" + digest + "\"}", 30, false, ""},
      {"time not a text", R"({"LastVersionInvocation": 5, "VersionMD5": ")" + digest + "\"}", 30,
       false, ""},
      {"digest not a text", R"({"LastVersionInvocation": "2026-12-15T08:59:00Z", "VersionMD5": 1})",
       30, false, ""},
      {"changed report",
       R"({"LastVersionInvocation": "2026-12-15T08:59:00Z", "VersionMD5": )"
       R"("0123456789abcdef0123456789abcdef"})",
       30, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.TimeIntervalToInvokePluginInMin = c.interval;
    Status(c.status);
    log_ = std::make_shared<testkit::FakeLog>();
    sleeps_.clear();
    auto [response, err] = Make().Handle(Request());
    // A readable status file is never retried.
    EXPECT_TRUE(sleeps_.empty());
    // Cases with no expected line do not check the elapsed-time line at all.
    if (!c.elapsedLine.empty()) {
      EXPECT_NE(std::find(log_->Messages().begin(), log_->Messages().end(),
                          "INFO elapsed time in minutes since last invoke, " + c.elapsedLine),
                log_->Messages().end());
    }
    if (c.noChange) {
      ASSERT_NE(err, nullptr);
      // The stop shows as an error whose detail starts with its source location; the response is
      // 204 and the file is left exactly as it was.
      EXPECT_EQ(err->Text(), "NoChangeInVersionData");
      EXPECT_TRUE(errors::Detailed(err).starts_with("src/handler/version/handler.cpp:"));
      EXPECT_EQ(response.Status, 204);
      EXPECT_EQ(Status(), c.status);
      EXPECT_EQ(log_->Messages().back(),
                "INFO Version Data is same as reported last time hence data will not be reported "
                "to DC");
    } else {
      ASSERT_EQ(err, nullptr);
      EXPECT_EQ(response.Status, 200);
      // When the report is sent, the file is rewritten with the current time and the new digest.
      EXPECT_EQ(Status(),
                "{\n   \"LastVersionInvocation\": \"2026-12-15T10:00:00+01:00\",\n"
                "   \"VersionMD5\": \"" +
                    digest + "\"\n}\n");
    }
  }
}

TEST_F(DedupTest, OtherKeysSurviveAnUpdate) {
  const std::string digest = Digest();
  // Keys the handler does not know, nested values included, are kept when it rewrites the file;
  // the old digest differs, so the file is rewritten.
  Status(R"({"Other": {"b": [1, 2.5]}, "VersionMD5": "old"})");
  ASSERT_EQ(Make().Handle(Request()).err, nullptr);
  EXPECT_EQ(Status(),
            "{\n   \"LastVersionInvocation\": \"2026-12-15T10:00:00+01:00\",\n"
            "   \"Other\": {\n      \"b\": [\n         1,\n         2.5\n      ]\n   },\n"
            "   \"VersionMD5\": \"" +
                digest + "\"\n}\n");
}

TEST_F(DedupTest, UnwritableStatusFileIsLoggedAndTheReportSent) {
  Status("{}");
  // A failed status write is logged twice, once where it happens and once by its caller, and the
  // report still goes out with status 200.
  ON_CALL(*config_, SetVersionPluginStatusMap(_))
      .WillByDefault(Return(exception::New("ErrJSONFileCreateError")));
  auto [response, err] = Make().Handle(Request());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(response.Status, 200);
  const auto messages = log_->Messages();
  EXPECT_NE(
      std::find(messages.begin(), messages.end(),
                "ERROR ErrFileOperation Error while writing versionMD5 : ErrJSONFileCreateError"),
      messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "ERROR failed to update version checksum in version_agent_plugin_status.json "
                      "file   Error ::, ErrJSONFileCreateError"),
            messages.end());
}

TEST_F(DedupTest, DisabledValidationNeverTouchesTheStatusFile) {
  cfg_.EnableCkSumValidation = false;
  // With validation off the status map is never read or written, so no status file is created.
  EXPECT_CALL(*config_, GetVersionPluginStatusMap()).Times(0);
  EXPECT_CALL(*config_, SetVersionPluginStatusMap(_)).Times(0);
  ASSERT_EQ(Make().Handle(Request()).err, nullptr);
  EXPECT_FALSE(std::filesystem::exists(statusPath_));
}

TEST(DigestTest, GoldenValueAndTheTimeStampIgnored) {
  AgentVersion report;
  report.Name = "version";
  report.Type = "agent";
  report.ManifestVersion = "1.0";
  Component c;
  c.Name = "a<b>";
  c.Version = "1";
  report.Components = {c};
  report.Files = {{"x", "ab"}};
  // The compact encoding, digested independently with md5sum.
  EXPECT_EQ(
      json::Encode(report).value,
      R"({"name":"version","type":"agent","manifestVersion":"1.0","agentTimestampUTC":"0001-01-01T00:00:00Z",)"
      R"("dcTimestampUTC":"0001-01-01T00:00:00Z","components":[{"name":"a\u003cb\u003e","version":"1",)"
      R"("isVendorComponent":false,"lastModifiedOn":"0001-01-01T00:00:00Z"}],"files":[{"path":"x","checksum":"ab"}]})");
  EXPECT_EQ(ReportDigest(report), "d22e2935d5c4c5b98c0cb9347ad1c8f5");
  // Changing only the time stamp keeps the digest, while changing any file checksum changes it.
  AgentVersion later = report;
  later.AgentTimestampUTC = timeutil::NowUTC();
  EXPECT_EQ(ReportDigest(later), ReportDigest(report));
  later.Files[0].Checksum = "ac";
  EXPECT_NE(ReportDigest(later), ReportDigest(report));
}

}  // namespace
}  // namespace ferncastle::handler::version
