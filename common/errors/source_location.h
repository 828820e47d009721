#pragma once

namespace ferncastle::errors {

// Where a statement sits in the source. Taken as a default argument so the
// caller's position is recorded, the way std::source_location::current() is.
struct SourceLocation {
  const char* file = "";
  int line = 0;
  const char* function = "";

  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return SourceLocation{file, line, function};
  }
};

}  // namespace ferncastle::errors
