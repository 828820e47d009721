#include "common/json/deserializer.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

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

// Builds the document from the parser's events, keeping every member of an
// object, repeated keys included, in the order of the text: the fields then
// see each one and apply them in turn, as a hand-edited file reads.
class keepingBuilder final : public nlohmann::json_sax<Any> {
 public:
  explicit keepingBuilder(Any& root) : root_(root) {}

  bool null() override { return put(Any(nullptr)); }
  bool boolean(bool val) override { return put(Any(val)); }
  bool number_integer(number_integer_t val) override { return put(Any(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(Any(val)); }
  bool number_float(number_float_t val, const string_t& /*text*/) override { return put(Any(val)); }
  bool string(string_t& val) override { return put(Any(std::move(val))); }
  bool binary(binary_t& val) override { return put(Any::binary(std::move(val))); }
  bool start_object(std::size_t /*elements*/) override { return open(Any::object()); }
  bool key(string_t& val) override {
    // Appended, never looked up: a repeated key is a member of its own.
    auto& members = static_cast<Any::object_t::Container&>(open_.back()->get_ref<Any::object_t&>());
    members.emplace_back(std::move(val), Any());
    member_ = &members.back().second;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) override { return open(Any::array()); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // Places a value where the text has it; the containers still open stay
  // where they are, as nothing is added to a container while a child is open.
  Any* place(Any value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Any& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(Any value) {
    place(std::move(value));
    return true;
  }
  bool open(Any container) {
    open_.push_back(place(std::move(container)));
    return true;
  }

  Any& root_;
  std::vector<Any*> open_;
  Any* member_ = nullptr;
  std::string error_;
};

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
  keepingBuilder builder(document);
  // Not strict: parsing stops after the first value. A syntax error, a number
  // out of range (1e400) or invalid UTF-8 fails the whole text.
  if (!Any::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      false)) {
    return exception::New("JSONFailedToDeserialize", errors::New(builder.error()));
  }
  if (auto err = target.Decode(document)) {
    return exception::New("JSONFailedToDeserialize", err);
  }
  return nullptr;
}

}  // namespace

errors::Error deserializerJSONImpl::ReadFile(const Target& target, const std::string& path) {
  struct stat opened {};
  return ReadFileOpened(target, path, opened);
}

errors::Error deserializerJSONImpl::ReadFileOpened(const Target& target, const std::string& path,
                                                   struct stat& opened) {
  if (path.empty()) {
    return exception::New("JSONEmptyFilePath");
  }
  auto [text, err] = io::ReadFile(path, kMaxFileSize, &opened);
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
