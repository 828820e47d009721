// The head limit bounds the whole request head, however it is split into
// fields and however the bytes arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/plugin/protocol/http/reader.h"
#include "common/plugin/protocol/http/server.h"
#include "common/plugin/protocol/http/trickle_reader.h"

namespace ferncastle::plugin::protocol::http {
namespace {

// A head of `fields` fields "X-N: v", each eight bytes with its line end.
std::string ManyFields(size_t fields) {
  std::string head = "GET /version HTTP/1.1\r\n";
  for (size_t i = 0; i < fields; ++i) {
    head += "X-N: v\r\n";
  }
  return head + "\r\n";
}

TEST(HeadLimitTest, ManySmallFieldsCountTogether) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t step;       // bytes per read; 0: all at once
    std::string want;  // the error text; empty: the head is read
  };
  const size_t overLimit = kHeaderLimit / 8 + 1;
  const Case kCases[] = {
      {"over the limit, all at once", ManyFields(overLimit), 0, "header limit exceeded"},
      {"over the limit, 4 KiB a read", ManyFields(overLimit), 4096, "header limit exceeded"},
      {"over the limit, 1 byte a read", ManyFields(overLimit), 1, "header limit exceeded"},
      {"twice the limit, 64 KiB a read", ManyFields(2 * overLimit), 65536, "header limit exceeded"},
      {"within the limit, 4 KiB a read", ManyFields(1000), 4096, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<io::Reader> in;
    if (c.step == 0) {
      in = std::make_shared<io::StringReader>(c.bytes);
    } else {
      in = std::make_shared<TrickleReader>(c.bytes, c.step);
    }
    serverHTTP server(in, std::make_shared<io::StringWriter>());
    auto [request, err] = server.ReceiveRequest();
    if (!c.want.empty()) {
      EXPECT_EQ(errors::Text(err), c.want);
    } else {
      EXPECT_EQ(err, nullptr) << errors::Text(err);
      EXPECT_EQ(request.Headers.GetKeyValues("X-N").size(), 1000U);
    }
  }
}

}  // namespace
}  // namespace ferncastle::plugin::protocol::http
