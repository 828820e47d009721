#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/io/io.h"

namespace ferncastle::checksum {

// A checksum algorithm. Equal only when all three fields are equal.
struct Type {
  int order = 0;
  std::string Name;
  std::string value;  // the JSON text: the name in double quotes

  // Written as its JSON text unchanged.
  [[nodiscard]] std::string MarshalJSON() const { return value; }
  // Never fails: anything but "MD5", "SHA1" or "SHA256" (any letter case)
  // gives NONE.
  errors::Error UnmarshalJSON(std::string_view raw);
  friend bool operator==(const Type&, const Type&) = default;
};

inline const Type kNONE{1, "NONE", "\"NONE\""};
inline const Type kMD5{2, "MD5", "\"MD5\""};
inline const Type kSHA1{3, "SHA1", "\"SHA1\""};
inline const Type kSHA256{4, "SHA256", "\"SHA256\""};

// The type of a raw JSON text, with the rule above.
Type TypeFromJSON(std::string_view raw);

// A digest service: computes the digest of a stream or checks a stream
// against an expected digest.
class Service {
 public:
  virtual ~Service() = default;
  // The digest in lower-case hexadecimal, read to the end of the stream.
  virtual errors::Result<std::string> Calculate(io::Reader& reader) = 0;
  // True and no error when the stream's digest matches.
  virtual errors::Result<bool> Validate(io::Reader& reader, std::string_view checksum) = 0;
};

// The service of a type; "ErrUnsupportedChecksumType" for any other value.
errors::Result<std::shared_ptr<Service>> GetChecksumService(const Type& type);

}  // namespace ferncastle::checksum
