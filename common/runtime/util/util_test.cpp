#include "common/runtime/util/util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/runtime/util/scoped_override.h"

namespace ferncastle::util {
namespace {

// Restores the kept host name state around a test.
class HostnameTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetHostname(); }
  void TearDown() override { ForgetHostname(); }
};

TEST_F(HostnameTest, FallbackWhileLookupFailsThenFirstAnswerKept) {
  std::vector<errors::Result<std::string>> answers = {
      {"", errors::New("no name")},
      {"host-a1", nullptr},
      {"host-b2", nullptr},
  };
  size_t calls = 0;
  const ScopedOverride guard(HostnameLookup,
                             [&]() -> errors::Result<std::string> { return answers.at(calls++); });

  EXPECT_EQ(Hostname("-"), "-");
  EXPECT_EQ(calls, 1U);
  EXPECT_EQ(Hostname("-"), "host-a1");
  EXPECT_EQ(calls, 2U);
  // Kept: the lookup is not asked again.
  EXPECT_EQ(Hostname("filler"), "host-a1");
  EXPECT_EQ(calls, 2U);
}

TEST_F(HostnameTest, RealLookupGivesAName) {
  auto [name, err] = HostnameLookupDefault();
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(Hostname("-"), name);
}

TEST(ProcessNameTest, NameAndDirectoryOfArgumentZero) {
  // The test program is started by its path; its name is the last element.
  const std::string name = ProcessName();
  EXPECT_EQ(name, "common_runtime_util_test");
  EXPECT_EQ(ProcessName(), name);  // kept
  EXPECT_FALSE(InvocationPath().empty());
  EXPECT_EQ(InvocationPath().find(name), std::string::npos);
}

TEST(ScopedOverrideTest, RestoresTheValue) {
  {
    const ScopedOverride guard(ProcessName, [] { return std::string("other"); });
    EXPECT_EQ(ProcessName(), "other");
  }
  EXPECT_EQ(ProcessName(), "common_runtime_util_test");
}

}  // namespace
}  // namespace ferncastle::util
