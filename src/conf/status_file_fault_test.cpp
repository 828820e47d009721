// The status file under faults: a write interrupted at any byte leaves the
// old content, and configuration or status files of random bytes give a
// coded error or a value, never a crash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "common/exception/exception.h"
#include "common/io/file.h"
#include "common/runtime/util/scoped_override.h"
#include "src/conf/config_impl.h"

namespace ferncastle::conf {
namespace {

// `size` bytes from a fixed-seed generator; every third case is a valid
// configuration text with a few bytes changed or cut short instead.
std::string RandomText(std::mt19937& gen, const std::string& valid) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> size(0, 300);
  std::string out;
  // One case in three starts from the valid text, so many inputs get past the first bytes and
  // reach deeper into the reader.
  if (gen() % 3 == 0) {
    out = valid;
    // valid must not be empty, or out.size() - 1 wraps around.
    std::uniform_int_distribution<size_t> at(0, out.size() - 1);
    for (int i = 0; i < 3; ++i) {
      out[at(gen)] = static_cast<char>(byte(gen));
    }
    // The cut keeps at most size() - 1 bytes, so the changed text is always shortened.
    out.resize(at(gen));
  } else {
    // Otherwise the text is 0 to 300 random bytes, so a zero-length file is among the cases.
    out.resize(size(gen));
    for (auto& c : out) {
      c = static_cast<char>(byte(gen));
    }
  }
  return out;
}

class StatusFileFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/status-fault-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    config_ = dir_ + "/version_agent_plugin_cfg.json";
    status_ = dir_ + "/version_agent_plugin_status.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<configImpl> Service() {
    auto init = std::make_shared<clar::serviceInit>();
    init->SetupOsArgs("version_agent_plugin_cfg.json", "ferncastle.log", {"ferncastle", config_}, 1,
                      2);
    stores_.push_back(std::make_unique<ConfigStore>());
    return std::make_shared<configImpl>(init, json::NewDeserializer(), json::NewSerializer(),
                                        *stores_.back());
  }
  void Put(const std::string& path, const std::string& text) const {
    // Binary mode and trunc write the bytes exactly as given and replace any earlier content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // The names in the folder, to see that no temporary file is left.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  std::string dir_;
  std::string config_;
  std::string status_;
  std::vector<std::unique_ptr<ConfigStore>> stores_;
};

const StatusMap kOld{{"versionMD5", "0cc175b9c0f1b6a831c399e269772661"},
                     {"lastVersionInvocation", "2024-05-01T10:00:00Z"}};
const StatusMap kNew{{"versionMD5", "92eb5ffee6ae2fec3ad71c777531578f"},
                     {"lastVersionInvocation", "2024-05-02T11:30:00Z"},
                     {"note", "a longer member so the new text differs in length"}};

TEST_F(StatusFileFaultTest, AWriteThatFailsAtAnyByteLeavesTheOldContent) {
  auto service = Service();
  ASSERT_EQ(service->SetVersionPluginStatusMap(kOld), nullptr);
  const std::string old = io::ReadFile(status_).value;
  const std::string fresh = json::Encode(kNew, json::kFileEncoding).value;
  // k runs up to and including the full length. At the full length every byte is written and the
  // write still reports ENOSPC.
  for (size_t k = 0; k <= fresh.size(); ++k) {
    SCOPED_TRACE(k);
    {
      // The hook really writes the first k bytes, then reports ENOSPC as a full disk would.
      // ScopedOverride restores the default hook when the block ends.
      util::ScopedOverride hook(io::writeHook, [k](int fd, std::string_view data) {
        (void)io::WriteAllDefault(fd, data.substr(0, k));
        return io::Errno("write", "", ENOSPC);
      });
      const errors::Error err = service->SetVersionPluginStatusMap(kNew);
      // The write error comes back wrapped under ErrJSONFailedToSerialize, with the errno text
      // inside.
      EXPECT_EQ(exception::Code(err), "ErrJSONFailedToSerialize");
      EXPECT_EQ(errors::Text(exception::As(err)->GetInnerError()),
                "write: no space left on device");
    }
    EXPECT_EQ(io::ReadFile(status_).value, old);
    // Only the status file remains, so the failed write left no temporary file behind.
    EXPECT_EQ(Names(), std::set<std::string>{"version_agent_plugin_status.json"});
  }
  ASSERT_EQ(service->SetVersionPluginStatusMap(kNew), nullptr);
  EXPECT_EQ(io::ReadFile(status_).value, fresh);
}

TEST_F(StatusFileFaultTest, AProcessKilledAtAnyByteLeavesTheOldContent) {
  auto service = Service();
  ASSERT_EQ(service->SetVersionPluginStatusMap(kOld), nullptr);
  const std::string old = io::ReadFile(status_).value;
  const std::string fresh = json::Encode(kNew, json::kFileEncoding).value;
  // Steps of 7 keep the number of forked children small.
  for (size_t k = 0; k <= fresh.size(); k += 7) {
    SCOPED_TRACE(k);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // After fork the child changes only its own copy of the hook, so the parent's writes keep the
    // default hook.
    if (pid == 0) {
      // The process dies in the middle of its write, with no chance to clean up.
      io::writeHook = [k](int fd, std::string_view data) -> errors::Error {
        (void)io::WriteAllDefault(fd, data.substr(0, k));
        ::_exit(0);
      };
      (void)service->SetVersionPluginStatusMap(kNew);
      ::_exit(1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    // A status of 0 means the child left mid-write through the hook's _exit(0). An exit code of 1
    // would mean the call returned without dying in the hook.
    EXPECT_EQ(wstatus, 0);
    EXPECT_EQ(io::ReadFile(status_).value, old);
    // Only the dead writer's temporary file is left beside it.
    for (const auto& name : Names()) {
      if (name != "version_agent_plugin_status.json") {
        // The leftover must start with .version_agent_plugin_status.json.tmp-. It is removed so
        // the next round starts with only the status file.
        EXPECT_EQ(name.rfind(".version_agent_plugin_status.json.tmp-", 0), 0U) << name;
        std::filesystem::remove(dir_ + "/" + name);
      }
    }
  }
}

TEST_F(StatusFileFaultTest, ConfigurationFilesOfRandomBytesGiveACodedErrorOrAValue) {
  const std::string valid =
      R"({"Logging": {"LogLevel": "DEBUG", "MaxLogFileSizeInMB": 10}, "PluginName": "version",)"
      R"( "Timeout": 5, "FoldersToSkip": ["logs"], "EnableCkSumValidation": true,)"
      R"( "vendorPackages": [{"name": "bash", "registry": {"key": "k"}}]})";
  const std::set<std::string> kCodes = {"JSONInvalidStream", "JSONFailedToDeserialize"};
  // A fixed seed gives the same 48 texts on every run, so a failure can be repeated.
  std::mt19937 gen(20240501);
  for (int i = 0; i < 48; ++i) {
    SCOPED_TRACE(i);
    Put(config_, RandomText(gen, valid));
    auto [cfg, err] = Service()->Config();
    // A value with no error also passes. Only an error has to carry one of the two reader codes
    // inside ErrConfigReading.
    if (err) {
      EXPECT_EQ(exception::Code(err), "ErrConfigReading");
      EXPECT_EQ(kCodes.count(exception::Code(exception::As(err)->GetInnerError())), 1U)
          << errors::Detailed(err);
    }
  }
}

TEST_F(StatusFileFaultTest, StatusFilesOfRandomBytesAreReadOrRefusedAndThenReplaced) {
  const std::string valid = json::Encode(kOld, json::kFileEncoding).value;
  const std::string fresh = json::Encode(kNew, json::kFileEncoding).value;
  const std::set<std::string> kCodes = {"JSONInvalidStream", "JSONFailedToDeserialize"};
  auto service = Service();
  std::mt19937 gen(20240502);
  for (int i = 0; i < 48; ++i) {
    SCOPED_TRACE(i);
    Put(status_, RandomText(gen, valid));
    auto [status, err] = service->GetVersionPluginStatusMap();
    if (err) {
      // Here the reader's code is returned bare, not wrapped as Config wraps it.
      EXPECT_EQ(kCodes.count(exception::Code(err)), 1U) << errors::Detailed(err);
    }
    // Whatever was read or refused, the next write must leave exactly kNew's text.
    ASSERT_EQ(service->SetVersionPluginStatusMap(kNew), nullptr);
    EXPECT_EQ(io::ReadFile(status_).value, fresh);
  }
}

}  // namespace
}  // namespace ferncastle::conf
