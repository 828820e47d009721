#include "common/checksum/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "common/runtime/logger/logger.h"
#include "common/unicode/unicode.h"

namespace ferncastle::checksum {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

const EVP_MD* method(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kMd5:
      return EVP_md5();
    case Algorithm::kSha1:
      return EVP_sha1();
    case Algorithm::kSha256:
      return EVP_sha256();
  }
  return nullptr;
}

}  // namespace

errors::Result<std::string> Digest(Algorithm algorithm, io::Reader& reader) {
  const std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), method(algorithm), nullptr) != 1) {
    return {"", errors::New("digest cannot be initialised")};
  }
  std::array<char, 65536> buffer{};
  for (;;) {
    auto [n, err] = reader.Read(buffer.data(), buffer.size());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) {
      return {"", errors::New("digest cannot be updated")};
    }
    if (err) {
      return {"", err};
    }
    if (n == 0) {
      break;
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), sum.data(), &size) != 1) {
    return {"", errors::New("digest cannot be finished")};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size_t{size} * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[sum[i] >> 4U]);
    hex.push_back(kHex[sum[i] & 0x0FU]);
  }
  return {std::move(hex), nullptr};
}

errors::Error CannotCalculate(const errors::Error& cause) {
  return errors::New(
      fmt::format("Checksum cannot be Calculated from downloaded component, Err : {}", cause));
}

errors::Result<bool> ValidateSHA(Algorithm algorithm, io::Reader& reader, std::string_view checksum,
                                 const std::shared_ptr<logger::Log>& log) {
  auto [computed, err] = Digest(algorithm, reader);
  if (err) {
    return {false, CannotCalculate(err)};
  }
  if (unicode::ToUpper(computed) != unicode::ToUpper(checksum)) {
    const std::shared_ptr<logger::Log> out = log ? log : logger::Get();
    out->Trace("", "Invalid CheckSum :- Calculated checksum : {} & downloaded file checksum : {}",
               computed, checksum);
    return {false, errors::New("ErrChecksumInvalid")};
  }
  return {true, nullptr};
}

}  // namespace ferncastle::checksum
