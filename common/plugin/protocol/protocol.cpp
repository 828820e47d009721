#include "common/plugin/protocol/protocol.h"

#include <uuid/uuid.h>

#include <array>
#include <utility>

namespace ferncastle::plugin::protocol {
namespace {

// The error response body: the error's detailed text, then the earlier body
// in Base64. The earlier body is read only when this one is, so its read
// error reaches the writer of the response.
class ErrorBody final : public io::Reader {
 public:
  ErrorBody(std::string text, std::shared_ptr<io::Reader> previous)
      : text_(std::move(text)), previous_(std::move(previous)) {}

  errors::Result<size_t> Read(char* buffer, size_t size) override {
    if (previous_) {
      auto [old, err] = io::ReadAll(*previous_);
      if (err) {
        return {0, err};
      }
      previous_.reset();
      text_ += "\nContent (Base64 Encoded):\n" + Base64(old);
    }
    return reader().Read(buffer, size);
  }

 private:
  io::StringReader& reader() {
    if (!reader_) {
      reader_ = std::make_unique<io::StringReader>(std::move(text_));
    }
    return *reader_;
  }

  std::string text_;
  std::shared_ptr<io::Reader> previous_;
  std::unique_ptr<io::StringReader> reader_;
};

}  // namespace

void Response::SetError(ResponseStatus status, const errors::Error& err) {
  Status = status;
  Headers.SetKeyValue("Halvorin-Plugin-Error-Code", errors::Text(err));
  Headers.SetKeyValue("Content-Type", "text/plain");
  Body = std::make_shared<ErrorBody>(errors::Detailed(err), std::move(Body));
}

Request NewRequest() {
  Request request;
  request.Body = std::make_shared<io::StringReader>("");
  return request;
}

Response NewResponse() { return Response{}; }

std::string TransactionID(const Request& request) {
  std::string id = request.Headers.GetKeyValue("X-Request-Id");
  if (id.empty()) {
    id = request.TransactionID;
  }
  if (id.empty()) {
    // uuid_generate_random falls back to a pseudo-random source of its own
    // and cannot fail.
    uuid_t uuid;
    uuid_generate_random(uuid);
    std::array<char, 37> text{};
    uuid_unparse_lower(uuid, text.data());
    id.assign(text.data(), 36);
  }
  return id;
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const auto n = (static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(data[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) {
      n |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace ferncastle::plugin::protocol
