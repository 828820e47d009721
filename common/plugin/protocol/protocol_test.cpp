/*
 * Tests the protocol types: the get and set rules of Headers, the defaults of NewRequest and
 * NewResponse, how SetError rewrites a response and wraps any earlier body, and the order in which
 * TransactionID falls back. The helpers drain bodies with io::ReadAll, so a read error fails the
 * test.
 */
#include "common/plugin/protocol/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace ferncastle::plugin::protocol {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A body whose read fails.
class FailingReader final : public io::Reader {
 public:
  // Every read fails, which lets the test show that SetError's wrapped body passes this error on.
  errors::Result<size_t> Read(char* /*buffer*/, size_t /*size*/) override {
    return {0, errors::New("read failed")};
  }
};

// Drains a response body; a read error fails the test.
std::string ReadBody(const Response& response) {
  auto [bytes, err] = io::ReadAll(*response.Body);
  EXPECT_EQ(err, nullptr);
  return bytes;
}

TEST(HeadersTest, TheFourOperations) {
  Headers h;
  EXPECT_EQ(h.GetKeyValue("A"), "");
  EXPECT_THAT(h.GetKeyValues("A"), IsEmpty());

  // SetKeyValues replaces the whole list, and GetKeyValue returns its first entry.
  h.SetKeyValues("A", {"1", "2"});
  EXPECT_EQ(h.GetKeyValue("A"), "1");
  EXPECT_THAT(h.GetKeyValues("A"), ElementsAre("1", "2"));

  h.SetKeyValue("A", "3");
  EXPECT_THAT(h.GetKeyValues("A"), ElementsAre("3"));

  // Keys keep their case: a key in another case is another key.
  EXPECT_EQ(h.GetKeyValue("a"), "");
  h.SetKeyValue("a", "lower");
  EXPECT_EQ(h.size(), 2U);

  // A key with an empty list has no first value.
  h.SetKeyValues("Empty", {});
  EXPECT_TRUE(h.Has("Empty"));
  EXPECT_EQ(h.GetKeyValue("Empty"), "");
}

// A new request has a body that reads as empty, while a new response has no body at all.
TEST(ProtocolTest, NewRequestAndNewResponse) {
  const Request request = NewRequest();
  EXPECT_TRUE(request.Headers.empty());
  EXPECT_TRUE(request.Params.empty());
  EXPECT_EQ(request.Route, nullptr);
  ASSERT_NE(request.Body, nullptr);
  auto [body, err] = io::ReadAll(*request.Body);
  EXPECT_EQ(body, "");
  EXPECT_EQ(err, nullptr);

  const Response response = NewResponse();
  EXPECT_EQ(response.Status, 200);
  EXPECT_TRUE(response.Headers.empty());
  EXPECT_EQ(response.Body, nullptr);
  EXPECT_EQ(response.TransactionID, "");
}

// The error code field gets the short text including its annotation. The body gets the detailed
// text, which starts with the innermost error's text. Content-Type is overwritten, not added to.
TEST(ProtocolTest, SetErrorWithoutAnEarlierBody) {
  Response response = NewResponse();
  response.Headers.SetKeyValue("Content-Type", "text/json");
  const errors::Error err = errors::Annotate(errors::New("EOF"), "ReadRequestFailed");
  const std::string detailed = errors::Detailed(err);
  response.SetError(400, err);

  EXPECT_EQ(response.Status, 400);
  EXPECT_THAT(response.Headers.GetKeyValues("Content-Type"), ElementsAre("text/plain"));
  EXPECT_THAT(response.Headers.GetKeyValues("Halvorin-Plugin-Error-Code"),
              ElementsAre("ReadRequestFailed: EOF"));
  EXPECT_EQ(ReadBody(response), detailed);
  EXPECT_EQ(detailed.substr(0, 4), "EOF\n");
}

TEST(ProtocolTest, SetErrorKeepsAnEarlierBodyInBase64) {
  Response response = NewResponse();
  response.Body = std::make_shared<io::StringReader>("{\"a\":1}");
  response.SetError(500, errors::New("boom"));
  EXPECT_EQ(ReadBody(response), "boom\nContent (Base64 Encoded):\neyJhIjoxfQ==");
}

// The earlier body is read only on the first Read of the new body, so its error surfaces there
// with zero bytes.
TEST(ProtocolTest, SetErrorPassesOnAReadErrorOfTheEarlierBody) {
  Response response = NewResponse();
  response.Body = std::make_shared<FailingReader>();
  response.SetError(500, errors::New("boom"));
  char buffer[16];
  auto [n, err] = response.Body->Read(buffer, sizeof buffer);
  EXPECT_EQ(n, 0U);
  EXPECT_EQ(errors::Text(err), "read failed");
}

// An empty header value counts as absent and falls through to the TransactionID field.
TEST(ProtocolTest, TransactionID) {
  struct Case {
    const char* name;
    std::vector<std::string> header;  // "X-Request-Id" values; none: absent
    std::string field;
    std::string want;
  };
  const Case kCases[] = {
      {"header", {"abc"}, "", "abc"},
      {"first of two", {"first", "second"}, "", "first"},
      {"header before field", {"abc"}, "field", "abc"},
      {"empty header: the field", {""}, "field", "field"},
      {"no header: the field", {}, "field", "field"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request request = NewRequest();
    if (!c.header.empty()) {
      request.Headers.SetKeyValues("X-Request-Id", c.header);
    }
    request.TransactionID = c.field;
    EXPECT_EQ(TransactionID(request), c.want);
  }
}

// Twenty calls give twenty distinct ids, each in version 4 form, and none of them is stored back
// into the request.
TEST(ProtocolTest, TransactionIDWithoutOneIsANewVersion4UUIDEachTime) {
  const std::regex kUUID("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const Request request = NewRequest();
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string id = TransactionID(request);
    EXPECT_TRUE(std::regex_match(id, kUUID)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20U);
  EXPECT_EQ(request.TransactionID, "");  // not stored
}

}  // namespace
}  // namespace ferncastle::plugin::protocol
