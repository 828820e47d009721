#include "common/runtime/util/util.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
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

// The host name the lookup gives in a UTS namespace of its own named `name`;
// the namespace lives in a child, so the machine's name is never touched.
std::string lookupInNamespace(const std::string& name) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return "pipe failed";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string answer = "namespace refused";
    if (::unshare(CLONE_NEWUTS) == 0 && ::sethostname(name.data(), name.size()) == 0) {
      auto [found, err] = HostnameLookupDefault();
      answer = err ? "lookup failed: " + errors::Text(err) : found;
    }
    (void)::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return answer;
}

TEST_F(HostnameTest, NamesUpToTheLongestAllowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a UTS namespace needs root";
  }
  const std::string names[] = {"h", std::string(HOST_NAME_MAX - 1, 'b'),
                               std::string(HOST_NAME_MAX, 'c')};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(lookupInNamespace(name), name);
  }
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
