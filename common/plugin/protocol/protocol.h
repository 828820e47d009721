#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/plugin/protocol/headers.h"

namespace ferncastle::plugin::protocol {

using Parameters = std::map<std::string, std::vector<std::string>>;
using ResponseStatus = int;

struct Route;

// The one request a run of the plugin answers.
struct Request {
  // The request target as received: path, and "?" with the query.
  std::string Path;
  // Every header field but "Host", names in canonical form.
  protocol::Headers Headers;
  // The request body; an empty stream when the request declares none.
  std::shared_ptr<io::Reader> Body;
  // Always empty: the query is not parsed into it.
  Parameters Params;
  // The route the request matched; null when none did.
  std::shared_ptr<const protocol::Route> Route;
  std::map<std::string, std::string> PathParams;
  // Empty on a received request.
  std::string TransactionID;
};

struct Response {
  protocol::Headers Headers;
  // The body to send; null when there is none.
  std::shared_ptr<io::Reader> Body;
  ResponseStatus Status = 200;
  // Always sent as the "X-Request-Id" field.
  std::string TransactionID;

  // Turns the response into an error response: the status, the error's short
  // text in "Halvorin-Plugin-Error-Code", "Content-Type" text/plain and the
  // error's detailed text as the body, followed by a body already present in
  // Base64.
  void SetError(ResponseStatus status, const errors::Error& err);
};

using HandleRoute = std::function<errors::Result<Response>(const Request&)>;

// A path (a literal path here) and the function that answers it.
struct Route {
  std::string Path;
  HandleRoute Handle;
  // Work that waits until the response has been written, whatever it was:
  // the broker has its answer before the plugin writes what only it needs.
  std::function<void()> After = nullptr;
};

// Reads one request from a stream and writes one response to another.
class Server {
 public:
  virtual ~Server() = default;
  // Reads and parses one request and matches it to a registered route.
  virtual errors::Result<Request> ReceiveRequest() = 0;
  // Registers routes; the first registered route that matches wins.
  virtual void RegisterRoutes(const std::vector<Route>& routes) = 0;
  // Writes the response message; the end of the stream ends its body.
  virtual errors::Error SendResponse(const Response& response) = 0;
  virtual void SetReqRespStream(std::shared_ptr<io::Reader> reader,
                                std::shared_ptr<io::Writer> writer) = 0;
};

// A request with empty header and parameter maps and an empty body.
Request NewRequest();
// Status 200 and an empty header map.
Response NewResponse();

// The request's "X-Request-Id", else its TransactionID field, else a new
// random version 4 UUID (36 lower-case characters), made afresh on every call.
std::string TransactionID(const Request& request);

}  // namespace ferncastle::plugin::protocol
