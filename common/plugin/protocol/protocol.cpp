#include "common/plugin/protocol/protocol.h"

#include <uuid/uuid.h>

#include <array>
#include <utility>

#include "common/base64/base64.h"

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
      text_ += "\nContent (Base64 Encoded):\n" + base64::Encode(old);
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

}  // namespace ferncastle::plugin::protocol
