/*
 * Keeps the text before its third dot, searching past the first two; with fewer than three dots
 * the text is returned whole.
 */
#include "src/model/semantic_version.h"

namespace ferncastle::model {

std::string GetSemanticVersion(const std::string& version) {
  size_t end = 0;
  for (int dots = 0; dots < 3; ++dots) {
    end = version.find('.', end);
    if (end == std::string::npos) {
      return version;
    }
    if (dots < 2) {
      ++end;
    }
  }
  return version.substr(0, end);
}

}  // namespace ferncastle::model
