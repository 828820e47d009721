#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "common/io/io.h"
#include "common/plugin/protocol/protocol.h"

namespace ferncastle::plugin::protocol::http {

// Matches a decoded request path to literal paths: byte for byte, case
// sensitive, first registered entry first.
class Router {
 public:
  struct Entry {
    std::string path;
  };

  const Entry* Add(std::string path);
  [[nodiscard]] const Entry* Match(std::string_view decodedPath) const;

 private:
  std::deque<Entry> entries_;  // stable addresses
};

// The HTTP-framed stream server: one request read from `reqStream`, one
// response written to `resStream`.
class serverHTTP final : public Server {
 public:
  serverHTTP(std::shared_ptr<io::Reader> requests, std::shared_ptr<io::Writer> responses)
      : reqStream(std::move(requests)), resStream(std::move(responses)) {}

  errors::Result<Request> ReceiveRequest() override;
  void RegisterRoutes(const std::vector<Route>& routes) override;
  errors::Error SendResponse(const Response& response) override;
  void SetReqRespStream(std::shared_ptr<io::Reader> reader,
                        std::shared_ptr<io::Writer> writer) override;

 private:
  std::shared_ptr<io::Reader> reqStream;
  std::shared_ptr<io::Writer> resStream;
  std::map<const Router::Entry*, std::shared_ptr<const Route>> routeMap;
  std::unique_ptr<Router> muxRouter;  // made by the first RegisterRoutes
};

struct ServerHTTPFactory {
  [[nodiscard]] std::shared_ptr<Server> GetServer(std::shared_ptr<io::Reader> reader,
                                                  std::shared_ptr<io::Writer> writer) const;
};

}  // namespace ferncastle::plugin::protocol::http
