// On a host without "dpkg-query" the installed packages come from the real
// rpm tool. Its database is a private one made here: rpm reads the database
// path from ~/.rpmmacros, so HOME points the plugin's rpm at it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/e2e/harness.h"

namespace ferncastle::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs a shell command of the test's own set-up and tells whether it succeeded.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

class RpmFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "these tests need a private mount namespace";
    agent_ = MakeAgent(dir_);

    // One empty package, built and recorded in a private database.
    const std::string db = dir_.MakeDir("rpmdb");
    dir_.Write("rpm/fern-probe.rpmbuild",
               "Name: fern-probe\nVersion: 4.2.1\nRelease: 1\nSummary: probe\nLicense: none\n"
               "BuildArch: noarch\n%description\nprobe\n%files\n");
    const std::string top = dir_.path() + "/rpm";
    ASSERT_TRUE(Shell("rpmbuild --quiet --define '_topdir " + top + "' -bb " + top +
                      "/fern-probe.rpmbuild >/dev/null 2>&1"));
    ASSERT_TRUE(Shell("rpm --dbpath " + db + " --initdb && rpm --dbpath " + db +
                      " -i --justdb --nodeps " + top +
                      "/RPMS/noarch/fern-probe-4.2.1-1.noarch.rpm 2>/dev/null"));
    dir_.Write("home/.rpmmacros", "%_dbpath " + db + "\n");

    // Only rpm can be found on the search path.
    const std::string tools = dir_.MakeDir("tools");
    std::filesystem::create_symlink("/usr/bin/rpm", tools + "/rpm");
  }

  RunResult Request(const std::string& vendorPackages) {
    const std::string config = dir_.Write(
        "cfg/version_agent_plugin_cfg.json",
        R"({"PluginName": "version", "PluginType": "agent", "LocalAgentManifestLocation": ")" +
            dir_.path() + R"(/manifest.json", "vendorPackages": )" + vendorPackages + "}");
    RunOptions options = AgentRun(agent_, dir_.path(), config,
                                  "GET /version HTTP/1.1\r\nX-Request-Id: rpm-1\r\n\r\n");
    options.env = {{"PATH", dir_.path() + "/tools"}, {"HOME", dir_.path() + "/home"}};
    return RunPlugin(options);
  }

  TempDir dir_;
  std::string agent_;
};

TEST_F(RpmFallbackTest, InstalledPackageVersionComesFromRpm) {
  const RunResult run =
      Request(R"([{"name": "Probe package", "installedSoftware": "fern-probe"},)"
              R"( {"name": "Absent package", "installedSoftware": "fern-absent"}])");
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_THAT(run.out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // Both entries follow the plugin's own component; the absent one carries its failure.
  EXPECT_THAT(run.out, HasSubstr("      },\n"
                                 "      {\n"
                                 "         \"name\": \"Probe package\",\n"
                                 "         \"version\": \"4.2.1\",\n"
                                 "         \"isVendorComponent\": true,\n"
                                 "         \"lastModifiedOn\": \"0001-01-01T00:00:00Z\"\n"
                                 "      },\n"
                                 "      {\n"
                                 "         \"name\": \"Absent package\",\n"
                                 "         \"version\": \"\",\n"
                                 "         \"isVendorComponent\": true,\n"
                                 "         \"status\": \"Failed to fetch version for Vendor "
                                 "Package : Absent package  from InstalledSoftware\",\n"
                                 "         \"lastModifiedOn\": \"0001-01-01T00:00:00Z\"\n"
                                 "      }\n"
                                 "   ],\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("dpkg-query")));
}

}  // namespace
}  // namespace ferncastle::e2e
