/*
 * Checks the text forms of errors: annotating null stays null, short texts join messages with ":
 * ", detailed texts put the innermost text first and then one "file:line: message" line per
 * annotation, and absent errors print "<nil>".
 */
#include "common/errors/errors.h"

#include <gtest/gtest.h>

namespace ferncastle::errors {
namespace {

TEST(ErrorsTest, AnnotatingNoErrorYieldsNoError) {
  EXPECT_EQ(Annotate(nullptr, "Anything"), nullptr);
}

TEST(ErrorsTest, ShortTexts) {
  const Error base = New("disk full");
  struct Case {
    const char* name;
    Error err;
    std::string text;
  };
  const Case cases[] = {
      {"plain", base, "disk full"},
      {"annotated", Annotate(base, "WriteFailed"), "WriteFailed: disk full"},
      {"twice", Annotate(Annotate(base, "Inner"), "Outer"), "Outer: Inner: disk full"},
      {"empty message", Annotate(base, ""), "disk full"},
      {"located", Located("NoChangeInVersionData"), "NoChangeInVersionData"},
      {"not supported", NotSupported("UnsupportedPluginPath"),
       "UnsupportedPluginPath not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err->Text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.err), c.text);
  }
}

TEST(ErrorsTest, DetailedTextHasOneLinePerLinkInnermostFirst) {
  const Error base = New("EOF");
  // __LINE__ + 1 is the line of the next statement, where SourceLocation::current() records the
  // annotation; the second annotation sits one line lower, hence line + 1.
  const int line = __LINE__ + 1;
  const Error first = Annotate(base, "ReadRequestFailed");
  const Error second = Annotate(first, "ProceesRouteFailed");
  // The location's file name is expected as this repository-relative path, not an absolute one.
  const std::string file = "common/errors/errors_test.cpp";
  EXPECT_EQ(Detailed(first), fmt::format("EOF\n{}:{}: ReadRequestFailed", file, line));
  EXPECT_EQ(Detailed(second), fmt::format("EOF\n{0}:{1}: ReadRequestFailed\n{0}:{2}: "
                                          "ProceesRouteFailed",
                                          file, line, line + 1));
}

TEST(ErrorsTest, LocatedErrorStartsWithItsLocationLine) {
  const int line = __LINE__ + 1;
  // A located error has no inner error, so its detailed text is just its single location line.
  const Error err = NotSupported("UnsupportedPluginPath");
  EXPECT_EQ(Detailed(err), fmt::format("common/errors/errors_test.cpp:{}: UnsupportedPluginPath "
                                       "not supported",
                                       line));
}

TEST(ErrorsTest, AbsentErrorPrintsNil) {
  EXPECT_EQ(fmt::format("{}", Error{}), "<nil>");
  EXPECT_EQ(Detailed(nullptr), "<nil>");
}

}  // namespace
}  // namespace ferncastle::errors
