/*
 * Turns the JSON text of a checksum type into one of four constant types, and builds a fresh
 * service object for each known type.
 */
#include "common/checksum/interface.h"

#include "common/checksum/md5.h"
#include "common/checksum/none.h"
#include "common/checksum/sha1.h"
#include "common/checksum/sha256.h"
#include "common/unicode/unicode.h"

namespace ferncastle::checksum {

Type TypeFromJSON(std::string_view raw) {
  // The whole raw text is trimmed and upper-cased with its quotes, so " \"sha1\"\n" matches
  // kSHA1.value, while a blank inside the quotes stays and gives NONE.
  const std::string text = unicode::ToUpper(unicode::TrimSpace(raw));
  for (const Type* type : {&kMD5, &kSHA1, &kSHA256}) {
    if (text == type->value) {
      return *type;
    }
  }
  return kNONE;
}

errors::Error Type::UnmarshalJSON(std::string_view raw) {
  *this = TypeFromJSON(raw);
  return nullptr;
}

// Uses Type's all-field equality, so a Type with MD5's name but another order is unsupported.
errors::Result<std::shared_ptr<Service>> GetChecksumService(const Type& type) {
  if (type == kMD5) {
    return {std::make_shared<md5Impl>(), nullptr};
  }
  if (type == kSHA1) {
    return {std::make_shared<sha1Impl>(), nullptr};
  }
  if (type == kSHA256) {
    return {std::make_shared<sha256Impl>(), nullptr};
  }
  if (type == kNONE) {
    return {std::make_shared<none>(), nullptr};
  }
  return {nullptr, errors::New("ErrUnsupportedChecksumType")};
}

}  // namespace ferncastle::checksum
