#include "common/json/deserializer.h"

#include <fmt/format.h>

#include <cerrno>
#include <sstream>

#include "common/exception/exception.h"
#include "common/io/file.h"
#include "common/io/io.h"

namespace ferncastle::json {
namespace {

// Deeper documents are refused before they are built: copying, printing and
// freeing a value all recurse once per level.
constexpr int kMaxDepth = 512;
// Larger files are refused before they fill the memory.
constexpr size_t kMaxFileSize = size_t{16} << 20;

// True when the first value of the text nests deeper than kMaxDepth.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        return true;
      }
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) {
        return false;
      }
    }
  }
  return false;
}

errors::Error Decode(const Target& target, std::string_view text) {
  if (target.IsNull()) {
    return exception::New("JSONNotAPointerOrNil");
  }
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] == ']' || text[first] == '}') {
    return exception::New("JSONInvalidStream");
  }
  if (TooDeep(text)) {
    return exception::New("JSONFailedToDeserialize",
                          errors::New(fmt::format("json: exceeded max depth {}", kMaxDepth)));
  }
  // One value from the start; whatever follows it is not looked at.
  Any document;
  try {
    std::istringstream in{std::string(text)};
    in >> document;
  } catch (const nlohmann::json::exception& e) {  // parse_error, and out_of_range for 1e400
    return exception::New("JSONFailedToDeserialize", errors::New(e.what()));
  }
  if (auto err = target.Decode(document)) {
    return exception::New("JSONFailedToDeserialize", err);
  }
  return nullptr;
}

}  // namespace

errors::Error deserializerJSONImpl::ReadFile(const Target& target, const std::string& path) {
  if (path.empty()) {
    return exception::New("JSONEmptyFilePath");
  }
  auto [text, err] = io::ReadFile(path, kMaxFileSize);
  if (err) {
    switch (io::ErrnoOf(err)) {
      case ENOENT:
        return exception::New("JSONFileNotFound", err);
      case EACCES:
      case EPERM:
        return exception::New("JSONFilePermissionDenied", err);
      default:
        return exception::New("JSONInvalidFilePathOrUnableToRead", err);
    }
  }
  if (text.empty()) {
    // An empty file is an empty stream, not a blank string.
    if (target.IsNull()) {
      return exception::New("JSONNotAPointerOrNil");
    }
    return exception::New("JSONInvalidStream");
  }
  return Decode(target, text);
}

errors::Error deserializerJSONImpl::ReadString(const Target& target, std::string_view text) {
  if (text.empty()) {
    return exception::New("JSONBlankString");
  }
  return Decode(target, text);
}

std::shared_ptr<DeserializerJSON> NewDeserializer() {
  return std::make_shared<deserializerJSONImpl>();
}

}  // namespace ferncastle::json
