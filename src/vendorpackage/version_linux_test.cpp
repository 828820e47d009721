/*
 * Tests the package inventory in four ways: against fake dpkg-query and rpm scripts placed on a
 * private PATH, with the tool deadline shortened, with the reader and parser hooks replaced, and
 * against the host's real dpkg-query. Each fake script records its arguments NUL-separated, prints
 * fixture output, and exits as told. The tests then check the components returned, the error text,
 * which tools ran with which exact arguments, and that nothing was logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "common/io/file.h"
#include "src/vendorpackage/test_helpers.h"
#include "src/vendorpackage/vendorpackage.h"
#include "tests/support/fake_log.h"

namespace ferncastle::vendorpackage {
namespace {

using ::testing::ElementsAre;
using testing::ScopedOverride;
using testing::ScopedPath;
using ::testing::StartsWith;
using testing::TempDir;

// "name version", and whether the rest of the component is as the inventory makes it.
std::vector<std::string> Describe(const std::vector<Component>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    EXPECT_TRUE(c.IsVendorComponent) << c.Name;
    EXPECT_EQ(c.Status, "") << c.Name;
    EXPECT_EQ(c.LastModifiedOn, timeutil::Time{}) << c.Name;
    out.push_back(c.Name + " " + c.Version);
  }
  return out;
}

// Output as the package tools print it: every record between single quotes.
const std::string kDpkgOutput =
    "'bash\t5.1-6\tGuillem Jover <g@example.org>\t6400\n'"
    "'coreutils\t8.32-4.1\tMichael Stone <m@example.org>\t17000\n'"
    "'quiet\t1.0\t\t10\n'"
    "'libfoo\t1:2.3-4\tJane Roe <j@example.org>\t120\n'"
    "'libc6\t2.36-9\tGNU Libc Maintainers\t12000\n'"
    "'libc6\t2.36-9\tGNU Libc Maintainers\t12001\n'";
const std::string kRpmOutput = "'bash\t5.2.15\tFedora Project\t8000\n''zlib\t1.2.13\t\t200\n'";

// The fake script writes each argument followed by a NUL, so the expected text ends every argument
// with '\0'. The single quotes appear literally because no shell strips them.
const std::string kDpkgArgs = std::string("-W") + '\0' +
                              "-f='${Package}\t${Version}\t${Maintainer}\t${Installed-Size}\n'" +
                              '\0';
const std::string kRpmArgs = std::string("-qa") + '\0' + "--queryformat" + '\0' +
                             "'%{NAME}\t%{VERSION}\t%{DISTRIBUTION}\t%{Size}\n'" + '\0';

// A fake package tool: records its arguments, prints its fixture output to
// stdout and `err` to stderr, then runs `tail` (a shell command line).
struct Tool {
  std::string out{};
  std::string err{};
  std::string tail{"exit 0"};
};

void Install(const TempDir& dir, const std::string& name, const Tool& tool) {
  std::ofstream(dir.path() + "/" + name + ".out") << tool.out;
  std::ofstream(dir.path() + "/" + name + ".err") << tool.err;
  // The script prints stdout before stderr and then runs tail, so a case can pair any output with
  // any exit, or with a hang.
  dir.Script(name, "#!/bin/bash\nprintf '%s\\0' \"$@\" > '" + dir.path() + "/" + name +
                       ".args'\n/bin/cat '" + dir.path() + "/" + name + ".out'\n/bin/cat '" +
                       dir.path() + "/" + name + ".err' >&2\n" + tool.tail + "\n");
}

std::string ArgsOf(const TempDir& dir, const std::string& name) {
  auto [text, err] = io::ReadFile(dir.path() + "/" + name + ".args");
  // The arguments file exists only if the script actually ran.
  return err ? "<not run>" : text;
}

TEST(InventoryTest, FromThePackageTools) {
  struct Case {
    const char* name;
    std::optional<Tool> dpkg;
    std::optional<Tool> rpm;
    std::vector<std::string> want;
    std::string err;
    bool rpmRun;
  };
  // The libc6 record appears twice, so duplicates are kept. The "quiet" record, whose maintainer
  // is empty, is expected to be absent.
  const std::vector<std::string> fromDpkg = {"bash 5.1-6", "coreutils 8.32-4.1", "libfoo 1:2.3-4",
                                             "libc6 2.36-9", "libc6 2.36-9"};
  // The zlib record has an empty distribution field and, like "quiet", is expected to be dropped.
  const std::vector<std::string> fromRpm = {"bash 5.2.15"};
  const Case cases[] = {
      {"dpkg-query answers: quotes removed, empty maintainer skipped, epoch kept",
       Tool{kDpkgOutput}, Tool{kRpmOutput}, fromDpkg, "", false},
      {"dpkg-query output with exit 1 still counts", Tool{kDpkgOutput, "", "exit 1"}, std::nullopt,
       fromDpkg, "", false},
      {"no dpkg-query: rpm", std::nullopt, Tool{kRpmOutput}, fromRpm, "", true},
      {"dpkg-query fails on stderr: rpm",
       Tool{"", "dpkg-query: error: broken database\n", "exit 2"}, Tool{kRpmOutput}, fromRpm, "",
       true},
      {"dpkg-query prints nothing and fails: rpm", Tool{"", "", "exit 1"}, Tool{kRpmOutput},
       fromRpm, "", true},
      {"dpkg-query prints nothing and succeeds: empty list, rpm not asked",
       Tool{},
       Tool{kRpmOutput},
       {},
       "",
       false},
      {"neither tool",
       std::nullopt,
       std::nullopt,
       {},
       "exec: \"rpm\": executable file not found in $PATH",
       false},
      {"both fail: the rpm error",
       Tool{"", "", "exit 1"},
       Tool{"", "rpm: no database\n", "exit 1"},
       {},
       "rpm: no database\n",
       true},
      {"only the lone final quote", Tool{"'"}, std::nullopt, {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.dpkg) {
      Install(dir, "dpkg-query", *c.dpkg);
    }
    if (c.rpm) {
      Install(dir, "rpm", *c.rpm);
    }
    auto log = std::make_shared<testkit::FakeLog>();
    errors::Result<std::optional<std::vector<Component>>> got;
    {
      // While this scope lasts, the tools are looked up in the temporary folder. The "neither
      // tool" case expects a not-found error for rpm.
      const ScopedPath path(dir.path());
      got = vendorPackageInfo(log).GetAllInstalledSoftwares("tx");
    }
    // No case throws, so every result carries a list, even if it is empty.
    ASSERT_TRUE(got.value.has_value());
    EXPECT_EQ(Describe(*got.value), c.want);
    EXPECT_EQ(got.err == nullptr ? "" : errors::Text(got.err), c.err);
    EXPECT_EQ(ArgsOf(dir, "dpkg-query"), c.dpkg ? kDpkgArgs : "<not run>");
    EXPECT_EQ(ArgsOf(dir, "rpm"), c.rpmRun ? kRpmArgs : "<not run>");
    // Tool failures come back as errors, not log lines.
    EXPECT_TRUE(log->Messages().empty());
  }
}

TEST(InventoryTest, AHangingToolIsKilledAtTheDeadlineAndRpmAsked) {
  // Pins the default deadline before the test shortens it.
  EXPECT_EQ(packageToolDeadline, std::chrono::seconds(60));
  ScopedOverride deadline(packageToolDeadline);
  packageToolDeadline = std::chrono::milliseconds(300);
  TempDir dir;
  // The partial record printed before the hang is expected to be discarded: only rpm's list comes
  // back.
  Install(dir, "dpkg-query", Tool{"'partial\t1\tm\t2\n'", "", "exec /bin/sleep 30"});
  Install(dir, "rpm", Tool{kRpmOutput});
  auto log = std::make_shared<testkit::FakeLog>();
  const auto start = std::chrono::steady_clock::now();
  errors::Result<std::optional<std::vector<Component>>> got;
  {
    const ScopedPath path(dir.path());
    got = vendorPackageInfo(log).GetAllInstalledSoftwares("tx");
  }
  // Far under the script's 30 s sleep, so the child must have been killed at the 300 ms deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(got.err, nullptr);
  ASSERT_TRUE(got.value.has_value());
  EXPECT_THAT(Describe(*got.value), ElementsAre("bash 5.2.15"));
}

TEST(InventoryTest, ParseSettingsAndParseFailure) {
  ScopedOverride reader(getCommandReader);
  ScopedOverride parse(parseOutput);
  getCommandReader = [](const std::string& /*name*/, const std::vector<std::string>& /*args*/) {
    return errors::Result<std::unique_ptr<io::ReadCloser>>{
        std::make_unique<io::StringReader>("output"), nullptr};
  };
  procParser::Config seen;
  // Captures the configuration passed to the parser, then fails, to check both the settings and
  // how a parse error comes back.
  parseOutput = [&seen](const procParser::Config& config, io::Reader& /*reader*/) {
    seen = config;
    return errors::Result<procParser::Data>{{}, errors::New("parse failed")};
  };
  auto log = std::make_shared<testkit::FakeLog>();
  auto [list, err] = vendorPackageInfo(log).GetAllInstalledSoftwares("tx");
  EXPECT_EQ(seen.ParserMode, procParser::ModeSeparator);
  EXPECT_FALSE(seen.IgnoreNewLine);
  EXPECT_EQ(seen.KeyField, 0);
  EXPECT_EQ(seen.Separator, "\t");
  EXPECT_EQ(errors::Text(err), "parse failed");
  ASSERT_TRUE(list.has_value());
  // A parse error still returns an empty list, not nullopt.
  EXPECT_TRUE(list->empty());
}

TEST(InventoryTest, AFaultIsLoggedAndGivesNoListAndNoError) {
  ScopedOverride reader(getCommandReader);
  getCommandReader = [](const std::string& name, const std::vector<std::string>& /*args*/)
      -> errors::Result<std::unique_ptr<io::ReadCloser>> {
    // Thrown on the first call, so the log names dpkg-query and rpm is never reached.
    throw std::runtime_error("tool table corrupted while running " + name);
  };
  auto log = std::make_shared<testkit::FakeLog>();
  auto [list, err] = vendorPackageInfo(log).GetAllInstalledSoftwares("tx-7");
  EXPECT_FALSE(list.has_value());
  EXPECT_EQ(err, nullptr);
  const auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].transaction, "tx-7");
  EXPECT_EQ(lines[0].level, "ERROR");
  const std::string prefix =
      "ErrFailedToQueryVendorPackage Error while fetching Install Software information,Error is "
      "tool table corrupted while running dpkg-query, stack trace is ";
  // The stack trace follows the prefix, and its text varies by build.
  EXPECT_THAT(lines[0].message, StartsWith(prefix));
  // The stack text names this test's frames.
  EXPECT_NE(lines[0].message.find("GetAllInstalledSoftwares"), std::string::npos)
      << lines[0].message;
}

// Against the machine's own package database.
TEST(InventoryTest, RealDpkgQueryReportsWhatItPrints) {
  // Skips unless this host's dpkg-query knows bash, so the version to compare against is known.
  const auto probe = process::Run({"dpkg-query", {"-W", "-f=${Version}", "bash"}});
  if (!probe.Success() || probe.out.empty()) {
    GTEST_SKIP() << "no dpkg-query with bash installed here";
  }
  auto log = std::make_shared<testkit::FakeLog>();
  auto [list, err] = vendorPackageInfo(log).GetAllInstalledSoftwares("tx");
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(list.has_value());
  auto found =
      std::find_if(list->begin(), list->end(), [](const Component& c) { return c.Name == "bash"; });
  ASSERT_NE(found, list->end());
  // The probe prints the version with no newline, so it must match exactly.
  EXPECT_EQ(found->Version, probe.out);
}

}  // namespace
}  // namespace ferncastle::vendorpackage
