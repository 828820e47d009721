/*
 * Checks the checksum services against expected digests, using a reader that hands data over in
 * small pieces and can fail at the end. It also covers how each Validate treats case, white space,
 * mismatch and read failure, and what it logs; which Types GetChecksumService accepts; and how
 * Type reads from and writes to JSON.
 */
#include "common/checksum/interface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/checksum/md5.h"
#include "common/checksum/none.h"
#include "common/checksum/sha1.h"
#include "common/checksum/sha256.h"
#include "common/json/deserializer.h"
#include "common/json/encode.h"
#include "common/json/serializer.h"
#include "tests/support/fake_log.h"

namespace ferncastle::checksum {
namespace {

// Gives its bytes in small pieces, then fails if asked to.
class PieceReader final : public io::Reader {
 public:
  // Takes the bytes by value; `fail` makes the read after the last byte return an error instead of
  // a clean end.
  PieceReader(std::string data, bool fail) : data_(std::move(data)), fail_(fail) {}
  errors::Result<size_t> Read(char* buffer, size_t size) override {
    ++reads_;
    if (pos_ == data_.size()) {
      // At the end of data it returns zero bytes with either no error or the set failure, so a
      // failing reader still delivers all its data first.
      return {0, fail_ ? errors::New("read: input/output error") : nullptr};
    }
    // Returns at most 1000 bytes per call, so the million-byte cases take at least 1000 reads
    // before the end.
    const size_t n = std::min({size, data_.size() - pos_, size_t{1000}});
    data_.copy(buffer, n, pos_);
    pos_ += n;
    return {n, nullptr};
  }
  [[nodiscard]] int reads() const { return reads_; }

 private:
  std::string data_;
  bool fail_;
  size_t pos_ = 0;
  int reads_ = 0;
};

TEST(ChecksumTest, CalculateGivesKnownDigests) {
  const std::string million(1000000, 'a');
  struct Case {
    const char* name;
    std::shared_ptr<Service> service;
    std::string data;
    std::string digest;
  };
  // Each algorithm is checked on empty input, "abc" and a million 'a's; NONE must give empty text.
  const Case cases[] = {
      {"md5 empty", std::make_shared<md5Impl>(), "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5 abc", std::make_shared<md5Impl>(), "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5 million", std::make_shared<md5Impl>(), million, "7707d6ae4e027c70eea2a935c2296f21"},
      {"sha1 empty", std::make_shared<sha1Impl>(), "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1 abc", std::make_shared<sha1Impl>(), "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1 million", std::make_shared<sha1Impl>(), million,
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"sha256 empty", std::make_shared<sha256Impl>(), "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256 abc", std::make_shared<sha256Impl>(), "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 million", std::make_shared<sha256Impl>(), million,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"none", std::make_shared<none>(), "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh reader, because a PieceReader is left at its end after one pass.
    PieceReader reader(c.data, false);
    auto [digest, err] = c.service->Calculate(reader);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(digest, c.digest);
  }
}

TEST(ChecksumTest, ReadFailures) {
  auto log = std::make_shared<testkit::FakeLog>();
  // md5Impl takes no logger; the SHA services get the fake one so the final check can see that a
  // read failure logs nothing.
  const std::shared_ptr<Service> services[] = {std::make_shared<md5Impl>(),
                                               std::make_shared<sha1Impl>(log),
                                               std::make_shared<sha256Impl>(log)};
  for (const auto& service : services) {
    SCOPED_TRACE(typeid(*service).name());
    // "abc" comes through and then the read fails, so the digest must be empty and the error
    // passed on unchanged.
    PieceReader calc("abc", true);
    auto [digest, err] = service->Calculate(calc);
    EXPECT_EQ(digest, "");
    EXPECT_EQ(errors::Text(err), "read: input/output error");

    // Validate needs its own reader because the first is at its end; all three wrap the failure
    // through CannotCalculate with the same text.
    PieceReader check("abc", true);
    auto [ok, verr] = service->Validate(check, "anything");
    EXPECT_FALSE(ok);
    EXPECT_EQ(errors::Text(verr),
              "Checksum cannot be Calculated from downloaded component, Err : read: input/output "
              "error");
  }
  EXPECT_TRUE(log->Messages().empty());
}

// A reader that would fail shows that NONE neither computes nor validates through it: its read
// count stays zero.
TEST(ChecksumTest, NoneNeverReads) {
  none service;
  PieceReader reader("abc", true);
  EXPECT_EQ(service.Calculate(reader).value, "");
  auto [ok, err] = service.Validate(reader, "whatever");
  EXPECT_TRUE(ok);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(reader.reads(), 0);
}

TEST(ChecksumTest, Validate) {
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string md5Up = "900150983CD24FB0D6963F7D28E17F72";
  const std::string sha1Up = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  const std::string sha256Up = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // The Trace line a SHA service writes on a mismatch: the computed digest in lower case and the
  // expected text exactly as given, line break included.
  auto trace = [](const std::string& computed, const std::string& expected) {
    return "TRACE Invalid CheckSum :- Calculated checksum : " + computed +
           " & downloaded file checksum : " + expected;
  };
  struct Case {
    const char* name;
    Type type;
    std::string expected;
    bool ok;
    std::string error;
    std::vector<std::string> log;
  };
  // MD5 trims and ignores case; SHA1 and SHA256 ignore case only, so a trailing line break is a
  // mismatch that gets logged, while MD5's mismatch logs nothing and has its own error text.
  const Case cases[] = {
      {"md5 exact", kMD5, md5, true, "<nil>", {}},
      {"md5 upper case with a line break", kMD5, md5Up + "\n", true, "<nil>", {}},
      {"md5 surrounded by blanks", kMD5, "  " + md5 + "\t", true, "<nil>", {}},
      {"md5 mismatch",
       kMD5,
       "d41d8cd98f00b204e9800998ecf8427e",
       false,
       "Checksum validation failed",
       {}},
      {"sha1 upper case", kSHA1, sha1Up, true, "<nil>", {}},
      {"sha1 with a line break",
       kSHA1,
       sha1 + "\n",
       false,
       "ErrChecksumInvalid",
       {trace(sha1, sha1 + "\n")}},
      {"sha256 exact", kSHA256, sha256, true, "<nil>", {}},
      {"sha256 upper case", kSHA256, sha256Up, true, "<nil>", {}},
      {"sha256 upper case with a line break",
       kSHA256,
       sha256Up + "\n",
       false,
       "ErrChecksumInvalid",
       {trace(sha256, sha256Up + "\n")}},
      {"sha256 empty", kSHA256, "", false, "ErrChecksumInvalid", {trace(sha256, "")}},
      {"none", kNONE, "anything", true, "<nil>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new fake log so that its messages are checked alone.
    auto log = std::make_shared<testkit::FakeLog>();
    std::shared_ptr<Service> service;
    if (c.type == kMD5) {
      service = std::make_shared<md5Impl>();
    } else if (c.type == kSHA1) {
      service = std::make_shared<sha1Impl>(log);
    } else if (c.type == kSHA256) {
      service = std::make_shared<sha256Impl>(log);
    } else {
      service = std::make_shared<none>();
    }
    PieceReader reader("abc", false);
    auto [ok, err] = service->Validate(reader, c.expected);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(errors::Text(err), c.error);
    EXPECT_EQ(log->Messages(), c.log);
    for (const auto& line : log->Lines()) {
      EXPECT_EQ(line.transaction, "");
    }
  }
}

TEST(ChecksumTest, GetChecksumService) {
  struct Case {
    const char* name;
    Type type;
    std::string service;  // the implementation, or the error text
  };
  // Equality covers order, name and value, so a type that differs in any one field, or the zero
  // Type, is unsupported rather than NONE.
  const Case cases[] = {
      {"MD5", kMD5, typeid(md5Impl).name()},
      {"SHA1", kSHA1, typeid(sha1Impl).name()},
      {"SHA256", kSHA256, typeid(sha256Impl).name()},
      {"NONE", kNONE, typeid(none).name()},
      {"unknown", Type{5, "CRC32", "\"CRC32\""}, "ErrUnsupportedChecksumType"},
      {"order differs", Type{3, "MD5", "\"MD5\""}, "ErrUnsupportedChecksumType"},
      {"value differs", Type{2, "MD5", "\"md5\""}, "ErrUnsupportedChecksumType"},
      {"zero", Type{}, "ErrUnsupportedChecksumType"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [service, err] = GetChecksumService(c.type);
    // On failure the service pointer is null; on success it is compared by the name of its dynamic
    // type.
    if (err) {
      EXPECT_EQ(service, nullptr);
      EXPECT_EQ(errors::Text(err), c.service);
    } else {
      ASSERT_NE(service, nullptr);
      EXPECT_EQ(typeid(*service).name(), c.service);
    }
  }
}

struct Holder {
  Type Kind;
};
// Maps Holder::Kind to the JSON member "kind".
constexpr auto JsonFields(const Holder*) { return std::make_tuple(json::F("kind", &Holder::Kind)); }

TEST(ChecksumTest, TypeFromJSON) {
  struct Case {
    const char* name;
    std::string document;
    Type type;
  };
  // Anything but the three names, including null, a number and "NONE" itself, gives NONE; letter
  // case is free, but blanks inside the quotes are not trimmed.
  const Case cases[] = {
      {"sha256", R"({"kind": "sha256"})", kSHA256},
      {"Sha1", R"({"kind": "Sha1"})", kSHA1},
      {"MD5", R"({"kind": "MD5"})", kMD5},
      {"mixed case", R"({"kind": "sHa256"})", kSHA256},
      {"blank inside the quotes", R"({"kind": " md5"})", kNONE},
      {"crc32", R"({"kind": "crc32"})", kNONE},
      {"NONE", R"({"kind": "NONE"})", kNONE},
      {"null", R"({"kind": null})", kNONE},
      {"number", R"({"kind": 2})", kNONE},
  };
  json::deserializerJSONImpl reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as MD5 so that a NONE result shows the member was really overwritten.
    Holder h{kMD5};
    ASSERT_EQ(reader.ReadString(json::Into(h), c.document), nullptr);
    EXPECT_EQ(h.Kind, c.type);
  }
  // The raw text of a member, trimmed and upper-cased.
  EXPECT_EQ(TypeFromJSON(" \"sha1\"\n"), kSHA1);
  // The trailing blank is inside the quotes, so trimming cannot reach it.
  EXPECT_EQ(TypeFromJSON("\"SHA256 \""), kNONE);
}

TEST(ChecksumTest, TypeToJSON) {
  // MarshalJSON gives the quoted name, which is written unchanged into the output.
  EXPECT_EQ(json::Encode(Holder{kSHA1}).value, R"({"kind":"SHA1"})");
  EXPECT_EQ(
      json::Encode(std::vector<Type>{kNONE, kMD5, kSHA1, kSHA256}, json::kCompactEncoding).value,
      R"(["NONE","MD5","SHA1","SHA256"])");
}

}  // namespace
}  // namespace ferncastle::checksum
