#include "common/clar/service_init.h"

#include <gtest/gtest.h>

namespace ferncastle::clar {
namespace {

TEST(ServiceInitTest, PathsFromArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    std::string log;
    std::string exe;
  };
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
      {"program on the search path", {"ferncastle", "c.json"}, "c.json", "ferncastle.log", "."},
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
      {"empty list", {}, "version_agent_plugin_cfg.json", "ferncastle.log", ""},
      {"empty program", {""}, "version_agent_plugin_cfg.json", "ferncastle.log", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serviceInit s;
    s.SetupOsArgs("version_agent_plugin_cfg.json", "ferncastle.log", c.args, 1, 2);
    EXPECT_EQ(s.GetConfigPath(), c.config);
    EXPECT_EQ(s.GetLogFilePath(), c.log);
    EXPECT_EQ(s.GetExecutablePath(), c.exe);
  }
}

TEST(ServiceInitTest, FactoryReturnsOneInstance) {
  ServiceInitFactoryImpl factory;
  EXPECT_EQ(factory.GetServiceInit(), factory.GetServiceInit());
}

}  // namespace
}  // namespace ferncastle::clar
