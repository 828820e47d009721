/*
 * Tests serverHTTP against in-memory streams. ReceiveRequest is fed raw request bytes, either
 * whole or in small pieces through a TrickleReader, and the tests check its parsed head, its body
 * stream, its error texts and the route it matched. SendResponse is checked byte for byte against
 * what a StringWriter collected. Failing reader and writer doubles drive the error paths, and the
 * factory test shows that SetReqRespStream replaces both streams before use. Each case builds its
 * own server, so only the route registrations made inside one test are shared between calls.
 */
#include "common/plugin/protocol/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/plugin/protocol/http/buffered.h"
#include "common/plugin/protocol/http/raw.h"
#include "common/plugin/protocol/http/reader.h"
#include "common/plugin/protocol/http/trickle_reader.h"

namespace ferncastle::plugin::protocol::http {
namespace {

using ::testing::ElementsAre;

// Every Read returns no bytes and the same fixed error, so tests can check that ReceiveRequest and
// SendResponse pass a stream's error text on unchanged.
class FailingReader final : public io::Reader {
 public:
  errors::Result<size_t> Read(char* /*buffer*/, size_t /*size*/) override {
    return {0, errors::New("read /dev/stdin: input/output error")};
  }
};

// Counts each Write and fails every one; the count lets a test prove that SendResponse stops after
// the first failed write.
class FailingWriter final : public io::Writer {
 public:
  errors::Error Write(std::string_view /*data*/) override {
    ++writes;
    return errors::New("write: broken pipe");
  }
  int writes = 0;
};

// Builds a one-shot server over `bytes` and reads one request. A step of 0 hands over the whole
// input at once through a StringReader. Any other step goes through a TrickleReader, so the parser
// must cope with short reads; for example, step 7 delivers the request line in 7-byte pieces. The
// response writer is a throwaway StringWriter.
errors::Result<Request> Receive(const std::string& bytes, const std::vector<Route>& routes = {},
                                size_t step = 0) {
  std::shared_ptr<io::Reader> in;
  if (step == 0) {
    in = std::make_shared<io::StringReader>(bytes);
  } else {
    in = std::make_shared<TrickleReader>(bytes, step);
  }
  serverHTTP server(in, std::make_shared<io::StringWriter>());
  // Routes are registered only when given, so the default path also exercises a server that has
  // had no RegisterRoutes call and therefore no router.
  if (!routes.empty()) {
    server.RegisterRoutes(routes);
  }
  return server.ReceiveRequest();
}

// Drains the whole request body and returns what was read; a read error fails the calling test.
std::string Body(const Request& request) {
  auto [bytes, err] = io::ReadAll(*request.Body);
  EXPECT_EQ(err, nullptr);
  return bytes;
}

// The head must parse the same whether it arrives whole or in 1- or 7-byte pieces.
TEST(ReceiveRequestTest, ReadsTheHead) {
  const std::string kRequest =
      "GET /version?x=1 HTTP/1.1\r\n"
      "Host: localhost\r\n"
      "x-request-id: first\r\n"
      "X-REQUEST-ID: second\r\n"
      "product-type:   Kestova  \r\n"
      "Content-Length: 4\r\n"
      "\r\n"
      "bodyAFTER";
  for (const size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(step);
    auto [request, err] = Receive(kRequest, {}, step);
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    EXPECT_EQ(request.Path, "/version?x=1");
    // "Host" is taken out of the header map. That leaves three keys: X-Request-Id, Product-Type
    // and Content-Length.
    EXPECT_FALSE(request.Headers.Has("Host"));
    // Two lines whose names differ only in case are merged under one canonical key, keeping their
    // arrival order.
    EXPECT_THAT(request.Headers.GetKeyValues("X-Request-Id"), ElementsAre("first", "second"));
    // The blanks around a value are dropped on both sides.
    EXPECT_THAT(request.Headers.GetKeyValues("Product-Type"), ElementsAre("Kestova"));
    EXPECT_THAT(request.Headers.GetKeyValues("Content-Length"), ElementsAre("4"));
    EXPECT_EQ(request.Headers.size(), 3U);
    EXPECT_TRUE(request.Params.empty());
    EXPECT_EQ(request.Route, nullptr);
    // A received request never fills TransactionID; the id stays in the header only.
    EXPECT_EQ(request.TransactionID, "");
    EXPECT_EQ(Body(request), "body");  // only the declared length
  }
}

// Each case reads the body stream to its end. Without a framing field the body is empty even when
// bytes follow. Chunk extensions and trailers are dropped. A stream shorter than its
// Content-Length yields the bytes it had plus an error.
TEST(ReceiveRequestTest, Bodies) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    std::string err;  // of reading the body
  };
  const Case kCases[] = {
      {"none declared", "POST /version HTTP/1.1\r\n\r\nignored", "", ""},
      {"length zero", "POST /version HTTP/1.1\r\nContent-Length: 0\r\n\r\nignored", "", ""},
      {"chunked",
       "POST /version HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\nignored",
       "abcde", ""},
      {"length longer than the stream", "POST /version HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       "abc", "unexpected EOF"},
      {"bad chunk size", "POST /version HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
       "malformed chunked encoding"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [request, err] = Receive(c.request);
    // These heads are valid, so a body fault shows up only when the body is read, not from
    // ReceiveRequest.
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    auto [body, berr] = io::ReadAll(*request.Body);
    EXPECT_EQ(body, c.body);
    // A null error compares as the empty string, so cases without an error expect "".
    EXPECT_EQ(berr ? berr->Text() : "", c.err);
  }
}

// Each malformed input must make ReceiveRequest itself fail with exactly this text. A value of
// kHeaderLimit bytes is also longer than the 70000 bytes that break the per-field limit, yet the
// expected text is the head limit's, so that check is hit first.
TEST(ReceiveRequestTest, Failures) {
  struct Case {
    const char* name;
    std::string request;
    std::string err;
  };
  const Case kCases[] = {
      {"empty input", "", "EOF"},
      {"garbage request line", "hello there\r\n\r\n", "bad target"},
      {"method with a bad byte", "G(T /version HTTP/1.1\r\n\r\n", "bad method"},
      {"bad version", "GET /version HTTP/x.1\r\n\r\n", "bad version"},
      {"version 2", "GET /version HTTP/2.0\r\n\r\n", "bad version"},
      {"header without a colon", "GET /version HTTP/1.1\r\nNoColon\r\n\r\n", "bad field"},
      {"truncated head", "GET /version HTTP/1.1\r\nX-Request-Id: a", "partial message"},
      {"only a request line", "GET /version HTTP/1.1\r\n", "partial message"},
      {"two Content-Length values",
       "GET /version HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "bad Content-Length"},
      {"length and chunked",
       "GET /version HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "bad Transfer-Encoding"},
      {"unknown transfer coding", "GET /version HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding: \"gzip\""},
      {"target without a slash", "GET version HTTP/1.1\r\n\r\n",
       "parse \"version\": invalid URI for request"},
      {"bad escape", "GET /ver%zzsion HTTP/1.1\r\n\r\n",
       "parse \"/ver%zzsion\": invalid URL escape \"%zz\""},
      {"field value over 64 KiB",
       "GET /version HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "field value too large"},
      {"head over the limit",
       "GET /version HTTP/1.1\r\nX-Big: " + std::string(kHeaderLimit, 'a') + "\r\n\r\n",
       "header limit exceeded"},
  };
  // Only the error text is compared here; the returned request is not inspected.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [request, err] = Receive(c.request);
    EXPECT_EQ(errors::Text(err), c.err);
  }
}

// A read error on the request stream comes back as the call's error, text unchanged.
TEST(ReceiveRequestTest, AReadErrorIsReturned) {
  serverHTTP server(std::make_shared<FailingReader>(), std::make_shared<io::StringWriter>());
  auto [request, err] = server.ReceiveRequest();
  EXPECT_EQ(errors::Text(err), "read /dev/stdin: input/output error");
}

// Two 60000-byte values make a head of over 120000 bytes. So the head limit lies above that size,
// and each value stays under the per-field limit.
TEST(ReceiveRequestTest, ALargeHeadWithinTheLimitIsRead) {
  const std::string value(60000, 'v');
  auto [request, err] =
      Receive("GET /version HTTP/1.1\r\nX-Big: " + value + "\r\nX-Two: " + value + "\r\n\r\n");
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  EXPECT_EQ(request.Headers.GetKeyValue("X-Big"), value);
  EXPECT_EQ(request.Headers.GetKeyValue("X-Two"), value);
}

// The route is matched on the path alone: percent-decoded, with the query and any scheme and host
// removed, then compared byte for byte. An escaped letter that decodes to /version matches, while
// a trailing slash, another case or the root find no route.
TEST(ReceiveRequestTest, MatchesTheDecodedPathExactly) {
  struct Case {
    const char* name;
    std::string request;
    std::string route;  // Path of the matched route; empty: none
  };
  const Case kCases[] = {
      {"GET", "GET /version HTTP/1.1\r\n\r\n", "/version"},
      {"POST", "POST /version HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "/version"},
      {"HTTP/1.0", "GET /version HTTP/1.0\r\n\r\n", "/version"},
      {"query", "GET /version?x=1 HTTP/1.1\r\n\r\n", "/version"},
      {"escaped letter", "GET /ver%73ion HTTP/1.1\r\n\r\n", "/version"},
      {"absolute form", "GET http://localhost/version HTTP/1.1\r\n\r\n", "/version"},
      {"trailing slash", "GET /version/ HTTP/1.1\r\n\r\n", ""},
      {"other case", "GET /Version HTTP/1.1\r\n\r\n", ""},
      {"root", "GET / HTTP/1.1\r\n\r\n", ""},
      {"second route", "GET /other HTTP/1.1\r\n\r\n", "/other"},
  };
  // The handlers are null because matching never calls them.
  const std::vector<Route> routes = {{"/version", nullptr}, {"/other", nullptr}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [request, err] = Receive(c.request, routes);
    ASSERT_EQ(err, nullptr) << errors::Text(err);
    if (c.route.empty()) {
      EXPECT_EQ(request.Route, nullptr);
    } else {
      ASSERT_NE(request.Route, nullptr);
      EXPECT_EQ(request.Route->Path, c.route);
      // Literal routes never produce path parameters.
      EXPECT_TRUE(request.PathParams.empty());
    }
  }
}

// Registering the same path twice keeps both entries. The first registered one is matched, so the
// second handler is never attached.
TEST(ReceiveRequestTest, TheFirstRegisteredRouteWins) {
  std::string called;
  // Each handler made here records its name in `called` when run, which shows whose handler
  // ReceiveRequest attached.
  auto handler = [&called](std::string name) {
    return [&called, name](const Request&) -> errors::Result<Response> {
      called = name;
      return {NewResponse(), nullptr};
    };
  };
  serverHTTP server(std::make_shared<io::StringReader>("GET /version HTTP/1.1\r\n\r\n"),
                    std::make_shared<io::StringWriter>());
  server.RegisterRoutes({{"/version", handler("first")}});
  server.RegisterRoutes({{"/version", handler("second")}});
  auto [request, err] = server.ReceiveRequest();
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(request.Route, nullptr);
  (void)request.Route->Handle(request);
  EXPECT_EQ(called, "first");
}

// Fill moves the request into the BufferedReader before the server reads anything, so
// ReceiveRequest has to take the bytes the buffer holds. The underlying source may already be
// drained.
TEST(ReceiveRequestTest, ABufferedStreamIsReadDirectly) {
  auto source = std::make_shared<io::StringReader>("GET /version HTTP/1.1\r\n\r\n");
  auto buffered = std::make_shared<BufferedReader>(source);
  auto [n, err] = buffered->Fill();  // bytes already held must not be lost
  ASSERT_EQ(err, nullptr);
  ASSERT_GT(n, 0U);
  serverHTTP server(buffered, std::make_shared<io::StringWriter>());
  auto [request, rerr] = server.ReceiveRequest();
  ASSERT_EQ(rerr, nullptr) << errors::Text(rerr);
  EXPECT_EQ(request.Path, "/version");
}

// The first letter and each letter after a hyphen go upper case, the rest lower case. A key
// containing a blank comes back unchanged. A leading digit has no case, so "1abc" stays as it is.
TEST(CanonicalHeaderKeyTest, Forms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"host", "Host"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x y", "x y"},
      {"1abc", "1abc"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.out);
  }
}

// The expected output is: status line, Connection: close, the fields sorted by key in byte order
// with one line per value, X-Request-Id taken from TransactionID, a blank line, then the body with
// no framing field.
TEST(SendResponseTest, ExactBytes) {
  struct Case {
    const char* name;
    Response response;
    std::string want;
  };
  // Builds a response from a status, fields, an optional body and a transaction id; a null `body`
  // leaves Body null.
  auto make = [](int status, std::vector<std::pair<std::string, std::vector<std::string>>> fields,
                 const char* body, std::string id) {
    Response r = NewResponse();
    r.Status = status;
    for (auto& [k, v] : fields) {
      r.Headers.SetKeyValues(k, v);
    }
    if (body != nullptr) {
      r.Body = std::make_shared<io::StringReader>(body);
    }
    r.TransactionID = std::move(id);
    return r;
  };
  // The cases show these rules. A stored X-Request-Id is replaced by TransactionID. Each control
  // byte except tab becomes a blank before the value is trimmed, so " \tx\r\ny\n\r " gives "x  y",
  // while bytes from \x80 up pass through. Names that are not tokens, framing fields and a stored
  // Connection field are left out. A 204 still carries its body. A status with no known phrase
  // gets an empty one after the space. A lower-case key sorts after its upper-case twin and is
  // written as its own line.
  const Case kCases[] = {
      {"sorted fields, one line per value",
       make(200,
            {{"X-Request-Id", {"ignored"}},
             {"Halvorin-Batch-Send", {"true"}},
             {"Content-Type", {"text/json"}},
             {"Multi", {"a", "b"}}},
            "{}", "tx"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/json\r\n"
       "Halvorin-Batch-Send: true\r\nMulti: a\r\nMulti: b\r\nX-Request-Id: tx\r\n\r\n{}"},
      {"no body, empty id", make(400, {}, nullptr, ""),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nX-Request-Id: \r\n\r\n"},
      {"204 keeps its body", make(204, {}, "body", "t"),
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nX-Request-Id: t\r\n\r\nbody"},
      {"500", make(500, {}, "", "t"),
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nX-Request-Id: t\r\n\r\n"},
      {"framing and connection fields are never written",
       make(200,
            {{"Content-Length", {"9"}},
             {"transfer-encoding", {"chunked"}},
             {"Trailer", {"x"}},
             {"Connection", {"keep-alive"}}},
            "", "t"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t\r\n\r\n"},
      {"values cleaned", make(200, {{"A", {" \tx\r\ny\n\r "}}}, "", " id\r\n"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nA: x  y\r\nX-Request-Id: id\r\n\r\n"},
      {"control characters but tab become blanks",
       make(200,
            {{"B",
              {std::string("a\0b\x01"
                           "c\x0b"
                           "d\x1f"
                           "e\x7f"
                           "f\tg\x80h",
                           15)}},
             {"C", {std::string("\0\x7f x\x1b", 5)}}},
            "", std::string("i\0d\x7f", 4)),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nB: a b c d e f\tg\x80h\r\nC: x\r\n"
       "X-Request-Id: i d\r\n\r\n"},
      {"names that are not tokens are left out",
       make(200, {{"Bad Name", {"x"}}, {"Evil:\r\nX", {"y"}}, {"", {"z"}}}, "", "t"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t\r\n\r\n"},
      {"other status, no phrase", make(299, {}, "", "t"),
       "HTTP/1.1 299 \r\nConnection: close\r\nX-Request-Id: t\r\n\r\n"},
      {"keys kept as stored", make(200, {{"x-request-id", {"lower"}}}, "", "t"),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: t\r\nx-request-id: lower\r\n\r\n"},
  };
  // Each case gets its own writer, so the output holds exactly one message.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<io::StringWriter>();
    serverHTTP server(std::make_shared<io::StringReader>(""), out);
    EXPECT_EQ(server.SendResponse(c.response), nullptr);
    EXPECT_EQ(out->str(), c.want);
  }
}

// The body is read before anything is written, so its read error is returned and the output stays
// empty.
TEST(SendResponseTest, ABodyReadErrorWritesNothing) {
  auto out = std::make_shared<io::StringWriter>();
  serverHTTP server(std::make_shared<io::StringReader>(""), out);
  Response response = NewResponse();
  response.Body = std::make_shared<FailingReader>();
  EXPECT_EQ(errors::Text(server.SendResponse(response)), "read /dev/stdin: input/output error");
  EXPECT_EQ(out->str(), "");
}

// With no body the whole message goes out in one Write, and that write's failure ends the call
// with its error.
TEST(SendResponseTest, AWriteErrorIsReturnedAfterOneWrite) {
  auto out = std::make_shared<FailingWriter>();
  serverHTTP server(std::make_shared<io::StringReader>(""), out);
  EXPECT_EQ(errors::Text(server.SendResponse(NewResponse())), "write: broken pipe");
  EXPECT_EQ(out->writes, 1);
}

// A large body goes out after the head without being copied into one
// message; the bytes are the same whatever reader holds it, and a failed
// head stops the answer there.
TEST(SendResponseTest, ALargeBodyIsWrittenWholeAfterItsHead) {
  // Numbers joined by commas, with a newline after every seventh, until the text is at least 3 MiB
  // plus 7 bytes long.
  std::string body;
  for (size_t i = 0; body.size() < 3 * 1024 * 1024 + 7; ++i) {
    body += std::to_string(i) + (i % 7 == 0 ? "\n" : ",");
  }
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Request-Id: tx\r\n\r\n";
  struct Case {
    const char* name;
    std::shared_ptr<io::Reader> reader;
  };
  const Case cases[] = {
      {"held in memory", std::make_shared<io::StringReader>(body)},
      {"read in pieces", std::make_shared<TrickleReader>(body, 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<io::StringWriter>();
    serverHTTP server(std::make_shared<io::StringReader>(""), out);
    Response response = NewResponse();
    response.TransactionID = "tx";
    response.Body = c.reader;
    EXPECT_EQ(server.SendResponse(response), nullptr);
    // The sizes are compared first, and the contents with EXPECT_TRUE, so a mismatch reports
    // lengths instead of printing megabytes of text.
    EXPECT_EQ(out->str().size(), head.size() + body.size());
    EXPECT_TRUE(out->str() == head + body);
  }
  auto failing = std::make_shared<FailingWriter>();
  serverHTTP server(std::make_shared<io::StringReader>(""), failing);
  Response response = NewResponse();
  // The body itself reads without error, so only the writer's failure can end this call.
  response.Body = std::make_shared<io::StringReader>(body);
  EXPECT_EQ(errors::Text(server.SendResponse(response)), "write: broken pipe");
  EXPECT_EQ(failing->writes, 1);
}

TEST(SendResponseTest, AStatusThatIsNotThreeDigitsIsRefused) {
  auto out = std::make_shared<io::StringWriter>();
  serverHTTP server(std::make_shared<io::StringReader>(""), out);
  Response response = NewResponse();
  response.Status = 0;
  // The status is checked before any byte is written, so the writer stays empty.
  EXPECT_EQ(errors::Text(server.SendResponse(response)), "invalid response status 0");
  EXPECT_EQ(out->str(), "");
}

// The server starts on junk input and the first writer. After SetReqRespStream the request is read
// from the new reader and the response lands only in the second writer.
TEST(ServerHTTPFactoryTest, SetReqRespStreamReplacesBothStreams) {
  auto first = std::make_shared<io::StringWriter>();
  auto second = std::make_shared<io::StringWriter>();
  const auto server =
      ServerHTTPFactory{}.GetServer(std::make_shared<io::StringReader>("junk"), first);
  server->SetReqRespStream(std::make_shared<io::StringReader>("GET /a HTTP/1.1\r\n\r\n"), second);
  auto [request, err] = server->ReceiveRequest();
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(request.Path, "/a");
  EXPECT_EQ(server->SendResponse(NewResponse()), nullptr);
  EXPECT_EQ(first->str(), "");
  EXPECT_NE(second->str(), "");
}

}  // namespace
}  // namespace ferncastle::plugin::protocol::http
