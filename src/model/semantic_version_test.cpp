/*
 * Checks GetSemanticVersion over a table of inputs.
 */
#include "src/model/semantic_version.h"

#include <gtest/gtest.h>

namespace ferncastle::model {
namespace {

TEST(SemanticVersionTest, FirstThreeParts) {
  // Empty parts count as parts: in "..." the third dot is the last character, which leaves "..".
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4", "1.2.3"},     {"10.1", "10.1"},   {"7", "7"},         {"", ""},
      {"1.0.689.0", "1.0.689"}, {"1.2.3", "1.2.3"}, {"a..b.c", "a..b"}, {"...", ".."},
      {"4.5.6.7.8", "4.5.6"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(GetSemanticVersion(in), out);
  }
}

}  // namespace
}  // namespace ferncastle::model
