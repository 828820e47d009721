/*
 * Routes requests by literal path and exchanges requests and responses over a pair of streams.
 * Router keeps path entries and returns the first one whose path equals the decoded path.
 * serverHTTP reads a request through a BufferedReader and decodes its path; it then looks up the
 * Route stored in routeMap under the matched entry's address. Routing applies only once
 * RegisterRoutes has been called, and responses go straight to resStream through WriteResponse.
 */
#include "common/plugin/protocol/http/server.h"

#include "common/plugin/protocol/http/buffered.h"
#include "common/plugin/protocol/http/raw.h"
#include "common/plugin/protocol/http/reader.h"

namespace ferncastle::plugin::protocol::http {

const Router::Entry* Router::Add(std::string path) {
  entries_.push_back(Entry{std::move(path)});
  // The returned address is the key under which RegisterRoutes stores the route in routeMap.
  return &entries_.back();
}

const Router::Entry* Router::Match(std::string_view decodedPath) const {
  for (const auto& entry : entries_) {
    // Decoded paths are compared byte for byte. With duplicate paths the first entry added always
    // wins, and later ones never match.
    if (entry.path == decodedPath) {
      return &entry;
    }
  }
  return nullptr;
}

errors::Result<Request> serverHTTP::ReceiveRequest() {
  // A stream that already buffers a block at a time is read directly, so
  // bytes it holds are not lost behind a second buffer.
  auto buffered = std::dynamic_pointer_cast<BufferedReader>(reqStream);
  // A BufferedReader whose block is smaller than the default is wrapped in a new one with the
  // default block size, reading through it.
  if (!buffered || buffered->Size() < BufferedReader::kDefaultSize) {
    buffered = std::make_shared<BufferedReader>(reqStream);
  }
  auto [request, err] = ReadRequest(buffered);
  if (err) {
    return {{}, err};
  }
  // With no routes registered, Route stays as ReadRequest left it.
  if (muxRouter) {
    auto [path, perr] = DecodedPath(request.Path);
    if (perr) {
      return {{}, perr};
    }
    if (const auto* entry = muxRouter->Match(path)) {
      request.Route = routeMap.at(entry);
      request.PathParams.clear();  // literal paths have no variables
    }
  }
  return {std::move(request), nullptr};
}

void serverHTTP::RegisterRoutes(const std::vector<Route>& routes) {
  if (!muxRouter) {
    muxRouter = std::make_unique<Router>();
    // routeMap is cleared only when the router is created, so later calls add to the routes
    // already there.
    routeMap.clear();
  }
  for (const auto& route : routes) {
    routeMap[muxRouter->Add(route.Path)] = std::make_shared<const Route>(route);
  }
}

errors::Error serverHTTP::SendResponse(const Response& response) {
  return WriteResponse(*resStream, response);
}

void serverHTTP::SetReqRespStream(std::shared_ptr<io::Reader> reader,
                                  std::shared_ptr<io::Writer> writer) {
  reqStream = std::move(reader);
  resStream = std::move(writer);
}

std::shared_ptr<Server> ServerHTTPFactory::GetServer(std::shared_ptr<io::Reader> reader,
                                                     std::shared_ptr<io::Writer> writer) const {
  return std::make_shared<serverHTTP>(std::move(reader), std::move(writer));
}

}  // namespace ferncastle::plugin::protocol::http
