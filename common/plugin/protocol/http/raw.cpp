#include "common/plugin/protocol/http/raw.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/plugin/protocol/http/reader.h"

namespace ferncastle::plugin::protocol::http {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Fields the writer owns: the message has no length, and its one connection
// field is written first.
bool Reserved(std::string_view name) {
  return EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding") ||
         EqualFoldASCII(name, "Trailer") || EqualFoldASCII(name, "Connection");
}

// Control characters other than tab (line breaks, NUL, DEL, ...) become
// blanks: strict clients refuse them in a field value. Blanks and tabs at
// either end go.
std::string CleanValue(std::string value) {
  for (char& c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      c = ' ';
    }
  }
  const size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return "";
  }
  const size_t last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last - first + 1);
}

}  // namespace

std::string_view StatusText(ResponseStatus status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

namespace {

// The status line and the header fields, up to the empty line.
std::string formatHead(const Response& response) {
  Headers fields = response.Headers;
  fields.SetKeyValue("X-Request-Id", response.TransactionID);

  std::string out = fmt::format("HTTP/1.1 {:03d} {}\r\nConnection: close\r\n", response.Status,
                                StatusText(response.Status));
  for (const auto& [name, values] : fields) {  // sorted by name in byte order
    if (Reserved(name) || !ValidHeaderName(name)) {
      continue;
    }
    for (const auto& value : values) {
      out += name;
      out += ": ";
      out += CleanValue(value);
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace

errors::Error WriteResponse(io::Writer& writer, const Response& response) {
  if (response.Status < 100 || response.Status > 999) {
    return errors::New(fmt::format("invalid response status {}", response.Status));
  }
  // A body held in memory is written from where it lies: a report of many
  // files is not copied twice more on its way out.
  std::string read;
  std::string_view body;
  if (auto* held = dynamic_cast<io::StringReader*>(response.Body.get())) {
    body = held->Take();
  } else if (response.Body) {
    auto [bytes, err] = io::ReadAll(*response.Body);
    if (err) {
      return err;
    }
    read = std::move(bytes);
    body = read;
  }
  std::string head = formatHead(response);
  constexpr size_t kOneWrite = 64 * 1024;
  if (body.size() <= kOneWrite) {
    head += body;
    return writer.Write(head);
  }
  if (errors::Error err = writer.Write(head)) {
    return err;
  }
  return writer.Write(body);
}

}  // namespace ferncastle::plugin::protocol::http
