#include "common/app/version.h"

#include <fmt/format.h>

namespace ferncastle::app {

std::string SymanticVersion::String() const {
  return fmt::format("{}.{}.{}.{}", Major, Minor, Patch, Build);
}

}  // namespace ferncastle::app
