#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/source_location.h"

namespace ferncastle::logger {

// A source position of the code that logged; unknown when no frame was found.
struct Caller {
  std::string file;
  int line = 0;
  bool known = false;
};

// The code `extra` frames further out than `site` (the statement that called
// the logger). With 0 it is `site` itself; otherwise the call stack is
// captured and searched for the frame of `site`'s file.
Caller ResolveCaller(const errors::SourceLocation& site, int64_t extra);

// The path cut to its last two elements for text lines: separators are
// looked for from the end, a "/" in the first position does not count, and
// with fewer than two the whole path stays (a/b/c/d gives c/d, /d gives /d).
std::string_view ShortFile(std::string_view path);
// The path cut to its last two elements for JSON lines ("/c/d" gives c/d).
std::string_view TrimmedPath(std::string_view path);

}  // namespace ferncastle::logger
