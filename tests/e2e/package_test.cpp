// The Debian package of this build: made with cpack into a temporary folder,
// read with dpkg-deb and unpacked, never installed on the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a shell command prints on standard output; the test fails when it fails.
std::string Capture(const std::string& command) {
  // Runs the command through the harness with no input. A failing command is recorded as a test
  // failure, but its output is still returned.
  RunOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", command};
  const RunResult run = RunPlugin(options);
  EXPECT_TRUE(run.exited && run.exitStatus == 0) << command << "\n" << run.err;
  return run.out;
}

// std::getline splits on line feeds; a final line feed adds no empty last line, and empty text
// gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

class PackageTest : public ::testing::Test {
 protected:
  // Builds the package once for the whole suite. The folder is held by pointer so it outlives each
  // test and is deleted in TearDownTestSuite. If several .deb files appear, the last one listed
  // wins; if none does, deb_ stays empty and every test stops in SetUp.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // FERNCASTLE_BUILD_DIR is a string literal pasted next to the other literals at compile time,
    // so the + with dir_->path() joins std::string values.
    Capture("cpack -G DEB --config " FERNCASTLE_BUILD_DIR "/CPackConfig.cmake -B " + dir_->path() +
            "/out >/dev/null");
    for (const auto& entry : std::filesystem::directory_iterator(dir_->path() + "/out")) {
      if (entry.path().extension() == ".deb") {
        deb_ = entry.path().string();
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Each test stops here with one clear message, not with dpkg-deb errors on an empty package
  // path.
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << "cpack made no package"; }

  // dpkg-deb -f ends the value with a line feed. Only that last line feed is dropped, so a
  // multi-line field such as Description keeps its inner ones.
  static std::string Field(const std::string& name) {
    std::string value = Capture("dpkg-deb -f " + deb_ + " " + name);
    if (!value.empty() && value.back() == '\n') {
      value.pop_back();
    }
    return value;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string deb_;
};

TEST_F(PackageTest, HoldsThePluginItsSampleConfigurationAndCopyright) {
  // awk keeps the permission, owner and path columns of dpkg-deb -c, so sizes and dates stay out
  // of the comparison; the list has to match exactly, order included.
  EXPECT_EQ(
      Lines(Capture("dpkg-deb -c " + deb_ + " | awk '{print $1, $2, $6}'")),
      (std::vector<std::string>{
          "drwxr-xr-x root/root ./opt/",
          "drwxr-xr-x root/root ./opt/Kestova/",
          "drwxr-xr-x root/root ./opt/Kestova/agent/",
          "-rwxr-xr-x root/root ./opt/Kestova/agent/ferncastle",
          "drwxr-xr-x root/root ./usr/",
          "drwxr-xr-x root/root ./usr/share/",
          "drwxr-xr-x root/root ./usr/share/doc/",
          "drwxr-xr-x root/root ./usr/share/doc/ferncastle/",
          "-rw-r--r-- root/root ./usr/share/doc/ferncastle/copyright",
          "drwxr-xr-x root/root ./usr/share/doc/ferncastle/examples/",
          "-rw-r--r-- root/root ./usr/share/doc/ferncastle/examples/version_agent_plugin_cfg.json",
      }));
}

TEST_F(PackageTest, ControlFieldsNameTheVersionAndEveryLinkedLibrary) {
  // The expected version is read from the repository's build metadata, so a version change needs
  // no edit here.
  const auto metadata = nlohmann::json::parse(ReadText(SourceDir() + "/build-metadata.json"));
  EXPECT_EQ(Field("Package"), "ferncastle");
  EXPECT_EQ(Field("Version"), metadata["StringFileInfo"]["ProductVersion"].get<std::string>());
  EXPECT_EQ(Field("Architecture"), Lines(Capture("dpkg --print-architecture")).at(0));
  EXPECT_EQ(Field("Section"), "admin");
  EXPECT_THAT(Field("Maintainer"), HasSubstr("Kestova"));
  EXPECT_THAT(Field("Description"), StartsWith("version report plugin of the Kestova agent\n "));

  // apt-get pulls in what Depends names: the package of every shared library
  // the binary needs must be listed there.
  std::vector<std::string> depends;  // package names without their version bounds
  std::istringstream list(Field("Depends"));
  // std::ws skips the blank after each comma, and substr cuts at the first blank: "libc6 (>=
  // 2.34)" gives "libc6".
  for (std::string item; std::getline(list >> std::ws, item, ',');) {
    depends.push_back(item.substr(0, item.find(' ')));
  }
  // For each NEEDED library, ldd gives its resolved path and dpkg -S names the package owning it.
  // When the path itself is not registered, the target from readlink -f is tried instead. cut
  // keeps the package name before the colon, and sort -u removes duplicates.
  const std::vector<std::string> owners =
      Lines(Capture("bin=" + Binary() +
                    "; for lib in $(objdump -p \"$bin\" | awk '/NEEDED/ {print $2}'); do"
                    " path=$(ldd \"$bin\" | awk -v l=\"$lib\" '$1 == l {print $3}');"
                    " dpkg -S \"$path\" 2>/dev/null || dpkg -S \"$(readlink -f \"$path\")\";"
                    " done | cut -d: -f1 | sort -u"));
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(owners.empty());
  for (const std::string& owner : owners) {
    EXPECT_THAT(depends, Contains(owner)) << Field("Depends");
  }
}

TEST_F(PackageTest, UnpackedPluginAnswersVersionAndARequestWithTheSampleConfiguration) {
  const std::string root = dir_->path() + "/root";
  Capture("dpkg-deb -x " + deb_ + " " + root);
  const std::string plugin = root + "/opt/Kestova/agent/ferncastle";
  const std::string version = Field("Version");

  // The Version command needs no configuration. Its file_version is the package version with ".0"
  // added, and its product_version is the package version itself.
  const std::string record = Capture(plugin + " Version");
  EXPECT_THAT(record, StartsWith(R"({"name":"ferncastle","file_version":")" + version +
                                 R"(.0","product_version":")" + version + "\","));
  EXPECT_TRUE(nlohmann::json::accept(record)) << record;

  // The unpacked tree becomes /opt, so the plugin runs where the package puts it.
  ASSERT_EQ(::geteuid(), 0U) << "this part needs a private mount namespace";
  // The sample configuration is copied beside the binary, because the run below passes that path
  // as it appears under /opt.
  std::filesystem::copy_file(
      root + "/usr/share/doc/ferncastle/examples/version_agent_plugin_cfg.json",
      root + "/opt/Kestova/agent/version_agent_plugin_cfg.json");
  // The run reads this platform version file under /opt; the manifest check at the end expects the
  // same version.
  dir_->Write("root/opt/Kestova/tmptools/.KestovaVersionFile", "1.0.689.0");
  RunOptions options;
  options.program = "/opt/Kestova/agent/ferncastle";
  options.args = {"/opt/Kestova/agent/version_agent_plugin_cfg.json"};
  options.input = "GET /version HTTP/1.1\r\nX-Request-Id: deb-1\r\n\r\n";
  // optDir makes the unpacked opt folder appear as /opt inside the run, which is why the program
  // and its argument use the installed paths.
  options.optDir = root + "/opt";
  options.workDir = root;
  const RunResult run = RunPlugin(options);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_THAT(run.out, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(run.out, HasSubstr("Halvorin-Plugin-Broker-Path: /agent/broker/version\r\n"));
  EXPECT_THAT(run.out, HasSubstr("\"name\": \"OpenSSL library\""));
  // The manifest lands where the sample configuration says, in the agent's folder.
  EXPECT_THAT(ReadText(root + "/opt/Kestova/agent/agent_manifest.json"),
              StartsWith("{\n   \"version\": \"1.0.689.0\",\n"));
}

}  // namespace
}  // namespace ferncastle::e2e
