#include "src/main/root.h"

#include <gtest/gtest.h>

#include "common/clar/service_init.h"

namespace ferncastle::mainprogram {
namespace {

// Uninstalls what the root installed, so the accessors build their own again.
struct Uninstall {
  ~Uninstall() {
    conf::SetService(nullptr);
    handler::manifest::SetManifestHandler(nullptr);
    handler::version::SetHandler(nullptr);
  }
};

TEST(RootTest, TheAccessorsReturnWhatTheRootBuilt) {
  const Uninstall guard;
  // Without a root, every call builds a new service.
  EXPECT_NE(conf::GetService(), conf::GetService());
  EXPECT_NE(handler::manifest::GetManifestHandler(), handler::manifest::GetManifestHandler());

  Root root = buildConfiguration(clar::newServiceInit());
  ASSERT_NE(root.config, nullptr);
  EXPECT_EQ(conf::GetService(), root.config);
  // Nothing that logs exists before the logger follows the configuration.
  EXPECT_EQ(root.log, nullptr);
  EXPECT_EQ(root.manifest, nullptr);
  EXPECT_EQ(root.vendor, nullptr);
  EXPECT_EQ(root.versionHandler, nullptr);

  buildServices(root);
  ASSERT_NE(root.log, nullptr);
  ASSERT_NE(root.vendor, nullptr);
  EXPECT_EQ(handler::manifest::GetManifestHandler(), root.manifest);
  EXPECT_EQ(handler::version::GetHandler(), root.versionHandler);
  EXPECT_EQ(conf::GetService(), root.config);
}

}  // namespace
}  // namespace ferncastle::mainprogram
