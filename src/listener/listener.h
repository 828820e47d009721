#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/errors/errors.h"
#include "common/plugin/protocol/protocol.h"
#include "common/runtime/logger/log.h"
#include "src/conf/service.h"

namespace ferncastle::listener {

// The plugin's routes: "/version", answered by the version handler.
std::vector<plugin::protocol::Route> defaultRouteTable();
// The route table the listener registers; replaced only by tests.
inline std::function<std::vector<plugin::protocol::Route>()> routeTable = defaultRouteTable;

// The request listener: one request read, one response written.
class ListenImpl {
 public:
  ListenImpl(std::shared_ptr<plugin::protocol::Server> srv, std::shared_ptr<logger::Log> log,
             std::shared_ptr<conf::Service> config);

  // Registers the routes, answers the one request, writes the answer and
  // then runs the matched route's After; returns the error of writing.
  errors::Error Process();

 private:
  void registerRoutes();
  // The answer; `route` is set to the route the request matched.
  plugin::protocol::Response handleRequest(std::shared_ptr<const plugin::protocol::Route>& route);
  plugin::protocol::Response createErrorResponse(plugin::protocol::ResponseStatus status,
                                                 const std::string& transactionID,
                                                 const errors::Error& err);

  std::shared_ptr<plugin::protocol::Server> server;
  std::shared_ptr<logger::Log> logger;
  std::shared_ptr<conf::Service> configService;
};

// How long the broker has to deliver the request head on standard input. The
// broker writes it at once; one that stalls gets a 400 instead of a plugin
// that waits for ever.
constexpr std::chrono::seconds kRequestReadTimeout{60};

// The listener over standard input and output, the logger and the
// configuration service.
ListenImpl GetListener(std::shared_ptr<logger::Log> log, std::shared_ptr<conf::Service> config);
// The same over the process logger and GetService.
ListenImpl GetListener();

}  // namespace ferncastle::listener
