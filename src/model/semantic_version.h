#pragma once

#include <string>

namespace ferncastle::model {

// The first three dot-separated parts of a version text, or all of them when
// there are fewer: 1.2.3.4 gives 1.2.3, 10.1 gives 10.1.
std::string GetSemanticVersion(const std::string& version);

}  // namespace ferncastle::model
