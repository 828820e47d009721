// The only user of Boost.Beast: it is slow to compile.
#include "common/plugin/protocol/http/reader.h"

#include <fmt/format.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <exception>
#include <limits>

#include "common/plugin/protocol/http/body.h"

namespace ferncastle::plugin::protocol::http {
namespace {

namespace beast_http = boost::beast::http;

// A token character is a letter, a digit or one of the listed punctuation marks.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns -1 for a byte that is not a hex digit; callers treat that as a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

errors::Error InvalidTarget(std::string_view target) {
  return errors::New(fmt::format("parse \"{}\": invalid URI for request", target));
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (const char c : name) {
    if (!IsTokenChar(c)) {
      return false;
    }
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // An invalid name is returned unchanged, so it is never altered into a valid-looking one.
  if (!ValidHeaderName(name)) {
    return out;
  }
  // The first letter and each letter after '-' become upper case, and all other letters become
  // lower case: "x-REQUEST-id" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

errors::Result<std::string> DecodedPath(std::string_view target) {
  // The query is cut off before decoding, but the check for "*" compares the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  if (target == "*") {
    return {"*", nullptr};
  }
  if (path.empty() || path.front() != '/') {
    // The absolute form: scheme "://" authority, then the path.
    const size_t scheme = path.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return {"", InvalidTarget(target)};
    }
    for (const char c : path.substr(0, scheme)) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '+' || c == '-' || c == '.')) {
        return {"", InvalidTarget(target)};
      }
    }
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // The bounds checks make a trailing "%" or "%4" an error instead of a read past the end.
    // substr(i, 3) shows at most the bytes that exist.
    const int high = i + 1 < path.size() ? HexValue(path[i + 1]) : -1;
    const int low = i + 2 < path.size() ? HexValue(path[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return {"", errors::New(fmt::format("parse \"{}\": invalid URL escape \"{}\"", target,
                                          path.substr(i, 3)))};
    }
    // An escaped "%2F" becomes '/', so the decoded path can hold separators the raw target did
    // not.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return {std::move(out), nullptr};
}

errors::Result<Request> ReadRequest(const std::shared_ptr<BufferedReader>& reader) {
  beast_http::request_parser<beast_http::empty_body> parser;
  parser.eager(false);  // the head only; the body stays in the reader
  // The body is framed here, not read. (An empty optional would refuse every
  // length: it compares below any number.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // headUsed is the number of head bytes the parser has taken across every put.
  size_t headUsed = 0;
  for (;;) {
    const std::string_view held = reader->Buffered();
    if (!held.empty()) {
      boost::beast::error_code ec;
      size_t used = 0;
      // The parser takes whole fields as they arrive and applies its limit to
      // what it has not taken yet: the rest of the limit bounds the whole head.
      parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit - headUsed));
      try {
        used = parser.put(boost::asio::const_buffer(held.data(), held.size()), ec);
      } catch (const std::exception& e) {  // a field name or value over 64 KiB
        return {{}, errors::New(e.what())};
      }
      // Only the bytes the parser took are dropped. Because eager is off, body bytes stay held for
      // the body readers.
      reader->Discard(used);
      headUsed += used;
      if (ec && ec != beast_http::error::need_more) {
        return {{}, errors::New(ec.message())};
      }
      if (parser.is_header_done()) {
        break;
      }
      // No error and the head is not done: the parser took bytes and may take more of what is
      // still held, so it is fed again before any fill.
      if (!ec) {
        continue;
      }
    }
    auto [n, err] = reader->Fill();
    if (err) {
      return {{}, err};
    }
    // A stream that ends before any byte fails with "EOF"; one that ends mid-head reports
    // put_eof's error or "unexpected EOF".
    if (n == 0) {
      if (!parser.got_some()) {
        return {{}, errors::New("EOF")};
      }
      boost::beast::error_code ec;
      parser.put_eof(ec);
      return {{}, errors::New(ec ? ec.message() : "unexpected EOF")};
    }
  }

  const auto& message = parser.get();
  // A transfer coding other than chunked leaves no way to find the body's end.
  if (message.count(beast_http::field::transfer_encoding) != 0 && !parser.chunked()) {
    const auto coding = message[beast_http::field::transfer_encoding];
    return {{},
            errors::New(fmt::format("unsupported transfer encoding: \"{}\"",
                                    std::string_view(coding.data(), coding.size())))};
  }
  const std::string_view target(message.target().data(), message.target().size());
  // The target is only checked here: the decoded path is dropped and Path keeps the raw target.
  if (auto [path, err] = DecodedPath(target); err) {
    return {{}, err};
  }

  Request request = NewRequest();
  request.Path = std::string(target);
  for (const auto& field : message) {
    const std::string name = CanonicalHeaderKey(
        std::string_view(field.name_string().data(), field.name_string().size()));
    // Host is compared after canonicalization, so "host" and "HOST" are dropped too.
    if (name == "Host") {
      continue;
    }
    // AddKeyValue keeps repeated fields as separate values in the order received.
    request.Headers.AddKeyValue(name, std::string(field.value().data(), field.value().size()));
  }
  // Chunked coding takes priority. With no length or a length of 0, Body is left as NewRequest set
  // it.
  if (parser.chunked()) {
    request.Body = std::make_shared<ChunkedBody>(reader);
  } else if (const auto length = parser.content_length(); length && *length > 0) {
    request.Body = std::make_shared<LengthBody>(reader, *length);
  }
  return {std::move(request), nullptr};
}

}  // namespace ferncastle::plugin::protocol::http
