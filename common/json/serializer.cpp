/*
 * Implements the JSON serializer. Each method first encodes the given Value with kFileEncoding and
 * wraps any encode failure with the code ErrJSONFailedToSerialize. Write sends the text to a
 * writer, WriteByteStream returns it, and WriteFile hands it to io::ReplaceFile, giving a failure
 * to open the file its own code.
 */
#include "common/json/serializer.h"

#include "common/exception/exception.h"
#include "common/io/file.h"

namespace ferncastle::json {

errors::Error serializerJSONImpl::Write(io::Writer& writer, const Value& value) {
  auto [text, err] = value.Encode(kFileEncoding);
  if (err) {
    return exception::New("ErrJSONFailedToSerialize", err);
  }
  // A writer failure gets the same code as an encode failure, so only the inner error tells them
  // apart.
  if (auto werr = writer.Write(text)) {
    return exception::New("ErrJSONFailedToSerialize", werr);
  }
  return nullptr;
}

errors::Result<std::string> serializerJSONImpl::WriteByteStream(const Value& value) {
  auto [text, err] = value.Encode(kFileEncoding);
  if (err) {
    return {"", exception::New("ErrJSONFailedToSerialize", err)};
  }
  return {std::move(text), nullptr};
}

errors::Error serializerJSONImpl::WriteFile(const std::string& path, const Value& value) {
  if (path.empty()) {
    return exception::New("JSONEmptyFilePath");
  }
  // Encoded completely before the file is touched, so a failure leaves it intact.
  auto [text, err] = value.Encode(kFileEncoding);
  if (err) {
    return exception::New("ErrJSONFailedToSerialize", err);
  }
  if (auto werr = io::ReplaceFile(path, text)) {
    const auto* sys = dynamic_cast<const io::SystemError*>(werr.get());
    // Only a system error whose text begins with "open " counts as a create failure (rfind at 0
    // tests the prefix); every other error keeps the serialize code.
    const bool create = sys != nullptr && sys->Text().rfind("open ", 0) == 0;
    return exception::New(create ? "ErrJSONFileCreateError" : "ErrJSONFailedToSerialize", werr);
  }
  return nullptr;
}

std::shared_ptr<SerializerJSON> NewSerializer() { return std::make_shared<serializerJSONImpl>(); }

}  // namespace ferncastle::json
