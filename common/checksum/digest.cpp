/*
 * Computes MD5, SHA-1 or SHA-256 digests of a reader's data as lower-case hexadecimal and checks
 * one against an expected checksum. Digest picks the table of one-shot OpenSSL functions for the
 * algorithm, and Compute streams the reader through them using a caller's buffer. ValidateSHA
 * compares the result without regard to case and logs a mismatch.
 */
#include "common/checksum/digest.h"

#include <fmt/format.h>
// The one-shot digest functions link only their own block code: the EVP
// interface drags OpenSSL's whole provider tables into the executable, and
// relocating them cost the start of every run, "Version" included.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <array>

#include "common/runtime/logger/logger.h"
#include "common/unicode/unicode.h"

namespace ferncastle::checksum {
namespace {

// The init, update and final functions of one OpenSSL digest; kSize carries that digest's length,
// which sizes the result array.
template <typename Context, size_t kSize>
struct Functions {
  int (*init)(Context*);
  int (*update)(Context*, const void*, size_t);
  int (*final)(unsigned char*, Context*);
};

constexpr Functions<MD5_CTX, MD5_DIGEST_LENGTH> kMd5{MD5_Init, MD5_Update, MD5_Final};
constexpr Functions<SHA_CTX, SHA_DIGEST_LENGTH> kSha1{SHA1_Init, SHA1_Update, SHA1_Final};
constexpr Functions<SHA256_CTX, SHA256_DIGEST_LENGTH> kSha256{SHA256_Init, SHA256_Update,
                                                              SHA256_Final};

template <typename Context, size_t kSize>
errors::Result<std::string> Compute(const Functions<Context, kSize>& f, io::Reader& reader,
                                    std::span<char> buffer) {
  Context ctx;
  if (f.init(&ctx) != 1) {
    return {"", errors::New("digest cannot be initialised")};
  }
  for (;;) {
    // Data read together with an error is hashed before the error is returned; a read of zero
    // bytes with no error ends the input.
    auto [n, err] = reader.Read(buffer.data(), buffer.size());
    if (n > 0 && f.update(&ctx, buffer.data(), n) != 1) {
      return {"", errors::New("digest cannot be updated")};
    }
    if (err) {
      return {"", err};
    }
    if (n == 0) {
      break;
    }
  }
  std::array<unsigned char, kSize> sum{};
  if (f.final(sum.data(), &ctx) != 1) {
    return {"", errors::New("digest cannot be finished")};
  }
  return {Hex(sum), nullptr};
}

}  // namespace

std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first, in lower case: byte 0xA5 gives "a5".
    hex[2 * i] = kHex[bytes[i] >> 4U];
    hex[2 * i + 1] = kHex[bytes[i] & 0x0FU];
  }
  return hex;
}

errors::Result<std::string> Digest(Algorithm algorithm, io::Reader& reader) {
  std::array<char, kReadBytes> buffer{};
  return Digest(algorithm, reader, buffer);
}

errors::Result<std::string> Digest(Algorithm algorithm, io::Reader& reader,
                                   std::span<char> buffer) {
  // An empty buffer fails at once with the update error text, before any read.
  if (buffer.empty()) {
    return {"", errors::New("digest cannot be updated")};
  }
  switch (algorithm) {
    case Algorithm::kMd5:
      return Compute(kMd5, reader, buffer);
    case Algorithm::kSha1:
      return Compute(kSha1, reader, buffer);
    case Algorithm::kSha256:
      return Compute(kSha256, reader, buffer);
  }
  // Reached only for a value outside the three named algorithms.
  return {"", errors::New("digest cannot be initialised")};
}

errors::Error CannotCalculate(const errors::Error& cause) {
  return errors::New(
      fmt::format("Checksum cannot be Calculated from downloaded component, Err : {}", cause));
}

errors::Result<bool> ValidateSHA(Algorithm algorithm, io::Reader& reader, std::string_view checksum,
                                 const std::shared_ptr<logger::Log>& log) {
  auto [computed, err] = Digest(algorithm, reader);
  if (err) {
    // The reader's or digest's error is wrapped in the calculation message.
    return {false, CannotCalculate(err)};
  }
  // Upper-casing both sides makes the comparison ignore case, so a checksum "AB12" matches a
  // computed "ab12".
  if (unicode::ToUpper(computed) != unicode::ToUpper(checksum)) {
    // With no log given, the mismatch goes to the process logger.
    const std::shared_ptr<logger::Log> out = log ? log : logger::Get();
    out->Trace("", "Invalid CheckSum :- Calculated checksum : {} & downloaded file checksum : {}",
               computed, checksum);
    // A mismatch is reported only through the error text "ErrChecksumInvalid", alongside false.
    return {false, errors::New("ErrChecksumInvalid")};
  }
  return {true, nullptr};
}

}  // namespace ferncastle::checksum
