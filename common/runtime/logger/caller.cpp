#include "common/runtime/logger/caller.h"

#include <backtrace.h>

#include <mutex>
#include <vector>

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

void ignoreError(void* /*data*/, const char* /*message*/, int /*errnum*/) {}

// The symbolizer reads the program's debug information once and keeps it
// (tens of megabytes): one state for the whole process, made on first use.
// libbacktrace never frees a state, so a state per thread would pile up.
struct symbolizer {
  std::mutex mutex;
  backtrace_state* state = nullptr;
  bool made = false;
};

symbolizer& shared() {
  static auto* s = new symbolizer();  // never destroyed: logging goes on at exit
  return *s;
}

struct frame {
  std::string file;
  int line = 0;
};

// Every frame of the stack, innermost first; inlined calls are frames of
// their own, so a wrapper the compiler inlined still counts.
int collect(void* data, uintptr_t /*pc*/, const char* file, int line, const char* /*function*/) {
  auto& frames = *static_cast<std::vector<frame>*>(data);
  frames.push_back({file != nullptr ? file : "", line});
  return static_cast<int64_t>(frames.size()) >= kMaxFrames ? 1 : 0;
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
  std::vector<frame> frames;
  frames.reserve(static_cast<size_t>(kMaxFrames));
  {
    symbolizer& s = shared();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.made) {
      s.made = true;
      s.state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    }
    if (s.state == nullptr) {
      return {};
    }
    // Return addresses are moved into the call by libbacktrace, so each
    // line is that of the call rather than of the next statement.
    (void)backtrace_full(s.state, 0, collect, ignoreError, &frames);
  }
  const auto size = static_cast<int64_t>(frames.size());
  for (int64_t i = 0; i < size; ++i) {
    if (!sameFile(frames[static_cast<size_t>(i)].file, siteFile)) {
      continue;
    }
    if (i + extra >= size) {
      return {};
    }
    frame& outer = frames[static_cast<size_t>(i + extra)];
    if (outer.file.empty()) {
      return {};
    }
    return {std::move(outer.file), outer.line, true};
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
