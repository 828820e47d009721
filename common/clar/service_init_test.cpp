/*
 * Checks that serviceInit takes the configuration and log paths from arguments one and two and
 * keeps the defaults when those are missing or empty. It also checks that the program folder comes
 * from argument zero, with PATH searched for a bare name and the running test binary used as a
 * fallback, and that the factory returns one shared instance.
 */
#include "common/clar/service_init.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_dir.h"

namespace ferncastle::clar {
namespace {

TEST(ServiceInitTest, PathsFromArguments) {
  // A bare program name is looked up on PATH; this folder holds "ferncastle".
  testkit::TempDir tmp;
  const std::string agent = tmp.MakeDir("agent");
  tmp.Script("agent/ferncastle", "#!/bin/sh\n");
  // PATH is swapped for a missing folder followed by the temp folder, so a bare name is searched
  // past an entry that does not exist.
  const std::string saved = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): tests run alone
  ::setenv("PATH", ("/nonexistent:" + agent).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  // The expected folder when nothing is found: the folder of the test binary itself, read from
  // /proc/self/exe.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    std::string log;
    std::string exe;
  };
  // A name with a slash is used as given and only its folder is taken, so "./ferncastle" gives "."
  // and an unclean path comes back cleaned.
  const Case cases[] = {
      {"no arguments",
       {"/opt/agent/ferncastle"},
       "version_agent_plugin_cfg.json",
       "ferncastle.log",
       "/opt/agent"},
      {"both given",
       {"./ferncastle", "/etc/cfg.json", "/var/log/f.log"},
       "/etc/cfg.json",
       "/var/log/f.log",
       "."},
      {"empty first keeps the default",
       {"bin/ferncastle", "", "x.log"},
       "version_agent_plugin_cfg.json",
       "x.log",
       "bin"},
      {"program on the search path", {"ferncastle", "c.json"}, "c.json", "ferncastle.log", agent},
      {"bare name not on the search path: the running program",
       {"elsewhere", "c.json"},
       "c.json",
       "ferncastle.log",
       self},
      {"program in the root",
       {"/ferncastle"},
       "version_agent_plugin_cfg.json",
       "ferncastle.log",
       "/"},
      {"unclean path",
       {"/opt//agent/./bin/../ferncastle"},
       "version_agent_plugin_cfg.json",
       "ferncastle.log",
       "/opt/agent"},
      {"empty list: the running program",
       {},
       "version_agent_plugin_cfg.json",
       "ferncastle.log",
       self},
      {"empty program: the running program",
       {""},
       "version_agent_plugin_cfg.json",
       "ferncastle.log",
       self},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serviceInit s;
    s.SetupOsArgs("version_agent_plugin_cfg.json", "ferncastle.log", c.args, 1, 2);
    EXPECT_EQ(s.GetConfigPath(), c.config);
    EXPECT_EQ(s.GetLogFilePath(), c.log);
    EXPECT_EQ(s.GetExecutablePath(), c.exe);
  }
  ::setenv("PATH", saved.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

TEST(ServiceInitTest, FactoryReturnsOneInstance) {
  ServiceInitFactoryImpl factory;
  // Compares the shared pointers, so both calls must hand out one object.
  EXPECT_EQ(factory.GetServiceInit(), factory.GetServiceInit());
}

}  // namespace
}  // namespace ferncastle::clar
