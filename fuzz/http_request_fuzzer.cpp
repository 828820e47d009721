// Bytes on standard input, through the request reader, the router and the
// listener: exactly one well-formed response comes out, and the cycle
// reports no error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/plugin/protocol/http/server.h"
#include "fuzz/fuzz_check.h"
#include "src/listener/listener.h"
#include "tests/support/fake_log.h"

namespace ferncastle::fuzz {
namespace {

namespace protocol = plugin::protocol;

// The listener never asks its configuration service anything; a call would be
// a change of behaviour worth hearing about.
class NoConfig final : public conf::Service {
 public:
  // Each method reports through Unexpected, which aborts the run before any value it returns can
  // be used.
  errors::Result<conf::Config> Config() override { return {{}, Unexpected()}; }
  conf::Config Get() override {
    Unexpected();
    return {};
  }
  errors::Result<conf::StatusMap> GetVersionPluginStatusMap() override {
    return {{}, Unexpected()};
  }
  errors::Error SetVersionPluginStatusMap(const conf::StatusMap& /*status*/) override {
    return Unexpected();
  }

 private:
  // Check(false, ...) always aborts, so the nullptr return exists only to satisfy the return type.
  static errors::Error Unexpected() {
    Check(false, "the listener used its configuration service");
    return nullptr;
  }
};

// The "/version" route of the fuzz run: reads the whole body, as a handler
// may, and answers with what it read; a body starting "same" is the
// no-change signal, one starting "fail" a handler error.
errors::Result<protocol::Response> Echo(const protocol::Request& request) {
  // Reading the body to its end drives the request reader's body stream, and a read error is
  // passed back with an empty response.
  auto [body, err] = io::ReadAll(*request.Body);
  if (err) {
    return {protocol::NewResponse(), err};
  }
  // rfind with a start position of 0 only tests for a prefix.
  if (body.rfind("same", 0) == 0) {
    return {protocol::NewResponse(), errors::Located("NoChangeInVersionData")};
  }
  if (body.rfind("fail", 0) == 0) {
    return {protocol::NewResponse(), errors::New("handler failed")};
  }
  protocol::Response response = protocol::NewResponse();
  response.TransactionID = protocol::TransactionID(request);
  response.Headers.SetKeyValue("Content-Type", "text/json");
  for (const auto& [key, values] : request.Headers) {
    // Each request header is copied under an "Echo-" prefix, so the fuzzer's own header bytes
    // reach the response head that CheckResponse examines.
    response.Headers.SetKeyValues("Echo-" + key, values);
  }
  response.Body = std::make_shared<io::StringReader>(request.Path + "\n" + body);
  return {std::move(response), nullptr};
}

// Each line is expected to end in "\r\n". For "A\r\nB\r\n" the result is {"A", "B"}.
std::vector<std::string_view> SplitLines(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    const size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

void CheckResponse(std::string_view out) {
  const size_t headEnd = out.find("\r\n\r\n");
  Check(headEnd != std::string_view::npos, "the response has a head", out);
  // The substring keeps the CRLF that ends the last header line, so SplitLines sees every line
  // terminated.
  const auto lines = SplitLines(out.substr(0, headEnd + 2));
  Check(lines.size() >= 3, "status line, Connection and X-Request-Id", out);
  const std::string_view status = lines[0];
  Check(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 204 No Content" ||
            status == "HTTP/1.1 400 Bad Request" || status == "HTTP/1.1 500 Internal Server Error",
        "a known status line", out);
  Check(lines[1] == "Connection: close", "Connection: close comes first", out);
  std::string_view previous;
  int requestIds = 0;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // ": " is searched as one unit, so a header line without a space after the colon fails the
    // check.
    const size_t colon = line.find(": ");
    Check(colon != std::string_view::npos && colon > 0, "a header line is name: value", line);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    Check(name.find_first_of(" \t\r\n:") == std::string_view::npos, "a header name is a token",
          line);
    Check(value.find_first_of("\r\n") == std::string_view::npos, "no line break in a value", line);
    Check(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                            value.back() != '\t'),
          "a value is trimmed", line);
    // Names are compared byte by byte. previous starts empty, so the first name always passes.
    Check(previous <= name, "header lines sorted by name", out);
    Check(name != "Content-Length" && name != "Transfer-Encoding" && name != "Trailer",
          "no framing field", line);
    // Counts X-Request-Id lines so that a missing header or a repeated one is caught after the
    // loop.
    requestIds += name == "X-Request-Id" ? 1 : 0;
    previous = name;
  }
  Check(requestIds == 1, "exactly one X-Request-Id line", out);
}

}  // namespace
}  // namespace ferncastle::fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Set once before any input, so every run routes "/version" to Echo.
  ferncastle::listener::routeTable = [] {
    return std::vector<ferncastle::plugin::protocol::Route>{{"/version", ferncastle::fuzz::Echo}};
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferncastle;  // NOLINT(google-build-using-namespace): one entry point
  auto out = std::make_shared<io::StringWriter>();
  auto log = std::make_shared<testkit::FakeLog>();
  // The HTTP server reads the request from the fuzzer bytes and writes the response into out,
  // which the checks below inspect.
  listener::ListenImpl listener(
      plugin::protocol::http::ServerHTTPFactory{}.GetServer(
          std::make_shared<io::StringReader>(
              std::string(reinterpret_cast<const char*>(data), size)),  // NOLINT: fuzzer bytes
          out),
      log, std::make_shared<fuzz::NoConfig>());
  const errors::Error err = listener.Process();
  fuzz::Check(err == nullptr, "the response is written", errors::Text(err));
  fuzz::CheckResponse(out->str());
  // A 200 response is expected to leave the log empty, and any other status exactly one line.
  const bool ok = out->str().rfind("HTTP/1.1 200 ", 0) == 0;
  fuzz::Check(log->Lines().size() == (ok ? 0U : 1U), "one log line per error response", out->str());
  return 0;
}
