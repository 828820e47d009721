/*
 * Checks both logger settings through their JSON encoding, so every field is compared at once,
 * including those the functions never set. It also checks that an empty configuration passes an
 * unset level and zero sizes through.
 */
#include "src/main/startup.h"

#include <gtest/gtest.h>

#include "common/json/encode.h"

namespace ferncastle::mainprogram {
namespace {

// The comparison is on exact text, so a renamed, added or reordered field in the encoding fails
// these tests too.
std::string Compact(const logger::Config& config) { return json::Encode(config).value; }

TEST(StartupTest, FirstLoggerConfig) {
  EXPECT_EQ(Compact(firstLoggerConfig("ferncastle", "/var/log/x.log")),
            R"({"name":"ferncastle","filename":"/var/log/x.log","maxsize":10,"maxage":0,)"
            R"("maxbackups":5,"servicename":"FERNCASTLE","serviceversion":"","serviceowner":"",)"
            R"("commitid":"","buildnumber":"","buildversion":"","environment":"","filler":"",)"
            R"("logLevel":"INFO","destination":"STDERR","format":"","RelativeCallDepth":0})");
}

TEST(StartupTest, SecondLoggerConfigTakesTheConfiguredLogging) {
  conf::Config config;
  // The aggregate order is level, file size in MB, then files to keep, which the output shows as
  // maxsize 7 and maxbackups 3.
  config.Logging = {logger::kDEBUG, 7, 3};
  EXPECT_EQ(Compact(secondLoggerConfig("ferncastle", "ferncastle.log", config)),
            R"({"name":"ferncastle","filename":"ferncastle.log","maxsize":7,"maxage":0,)"
            R"("maxbackups":3,"servicename":"FERNCASTLE","serviceversion":"","serviceowner":"",)"
            R"("commitid":"","buildnumber":"","buildversion":"","environment":"","filler":"",)"
            R"("logLevel":"DEBUG","destination":"STDERR","format":"","RelativeCallDepth":0})");
}

TEST(StartupTest, SecondLoggerConfigKeepsAnAbsentLevelUnset) {
  // The logger takes an unset level as INFO.
  const logger::Config out = secondLoggerConfig("ferncastle", "ferncastle.log", conf::Config{});
  EXPECT_TRUE(out.LogLevel.IsUnset());
  EXPECT_EQ(out.MaxSize, 0);
  EXPECT_EQ(out.MaxBackups, 0);
  EXPECT_TRUE(out.Destination == logger::kSTDERR);
  EXPECT_EQ(out.ServiceName, "FERNCASTLE");
}

}  // namespace
}  // namespace ferncastle::mainprogram
