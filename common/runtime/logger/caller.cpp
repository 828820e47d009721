#include "common/runtime/logger/caller.h"

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <algorithm>
#include <boost/stacktrace.hpp>

namespace ferncastle::logger {
namespace {

// Frames looked at, at most: a logger wrapped that deeply is a mistake.
constexpr int64_t kMaxFrames = 128;

bool sameFile(std::string_view frameFile, std::string_view siteFile) {
  if (frameFile.empty() || siteFile.empty()) {
    return false;
  }
  if (frameFile == siteFile) {
    return true;
  }
  // Debug information may hold the path relative to another directory.
  const auto endsWith = [](std::string_view text, std::string_view tail) {
    return text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail &&
           text[text.size() - tail.size() - 1] == '/';
  };
  return endsWith(frameFile, siteFile) || endsWith(siteFile, frameFile);
}

// The frame of a return address: one byte back is inside the call, so the
// line is that of the call rather than of the next statement.
boost::stacktrace::frame callFrame(const boost::stacktrace::frame& f) {
  const auto address = reinterpret_cast<uintptr_t>(f.address());
  return boost::stacktrace::frame(
      reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address - 1));
}

}  // namespace

Caller ResolveCaller(const errors::SourceLocation& site, int64_t extra) {
  const std::string_view siteFile = site.file != nullptr ? site.file : "";
  if (extra <= 0) {
    if (siteFile.empty()) {
      return {};
    }
    return {std::string(siteFile), site.line, true};
  }
  if (siteFile.empty() || extra >= kMaxFrames) {
    return {};
  }
  const boost::stacktrace::stacktrace trace(0, static_cast<size_t>(kMaxFrames));
  const auto size = static_cast<int64_t>(trace.size());
  for (int64_t i = 0; i < size; ++i) {
    const auto frame = callFrame(trace[static_cast<size_t>(i)]);
    if (!sameFile(frame.source_file(), siteFile)) {
      continue;
    }
    if (i + extra >= size) {
      return {};
    }
    const auto outer = callFrame(trace[static_cast<size_t>(i + extra)]);
    std::string file = outer.source_file();
    if (file.empty()) {
      return {};
    }
    return {std::move(file), static_cast<int>(outer.source_line()), true};
  }
  return {};
}

std::string_view ShortFile(std::string_view path) {
  int separators = 0;
  for (size_t i = path.size(); i > 1; --i) {
    if (path[i - 1] == '/') {
      if (++separators == 2) {
        return path.substr(i);
      }
    }
  }
  return path;
}

std::string_view TrimmedPath(std::string_view path) {
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) {
    return path;
  }
  const size_t previous = path.rfind('/', last - 1);
  if (previous == std::string_view::npos) {
    return path;
  }
  return path.substr(previous + 1);
}

}  // namespace ferncastle::logger
