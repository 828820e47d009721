#include "common/clar/os_args.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/io/io.h"

namespace ferncastle::clar {
namespace {

std::vector<std::string>& Storage() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void SetOsArgs(std::vector<std::string> args) { Storage() = std::move(args); }
const std::vector<std::string>& OsArgs() { return Storage(); }

std::string Clean(const std::string& path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    out += (i > 0 ? "/" : "") + parts[i];
  }
  return out.empty() ? "." : out;
}

std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return Clean(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

errors::Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path[0] == '/') {
    return {Clean(path), nullptr};
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return {"", io::Errno("getwd", "", errno)};
  }
  return {Clean(std::string(cwd) + "/" + path), nullptr};
}

}  // namespace ferncastle::clar
