/*
 * Answers one plugin request. It registers the route table, reads one request from the server,
 * dispatches it to the matched route's Handle, and writes the response. Failures become responses
 * through createErrorResponse, which also logs them: a read failure gives 400, no route or no
 * Handle gives 500, a handler error whose text is exactly "NoChangeInVersionData" gives 204, and
 * any other handler error gives 500. The matched route's After runs only after the response has
 * been sent.
 */
#include "src/listener/listener.h"

#include <utility>

#include "common/plugin/protocol/http/server.h"
#include "common/runtime/logger/logger.h"
#include "src/handler/version/handler.h"

namespace ferncastle::listener {

namespace protocol = plugin::protocol;

std::vector<protocol::Route> defaultRouteTable() {
  // The handler of the moment the routes are registered answers every request.
  auto versionHandler = handler::version::GetHandler();
  return {{"/version",
           [versionHandler](const protocol::Request& request) {
             return versionHandler->Handle(request);
           },
           [versionHandler] { versionHandler->AfterResponse(); }}};
}

ListenImpl::ListenImpl(std::shared_ptr<protocol::Server> srv, std::shared_ptr<logger::Log> log,
                       std::shared_ptr<conf::Service> config)
    : server(std::move(srv)), logger(std::move(log)), configService(std::move(config)) {}

errors::Error ListenImpl::Process() {
  registerRoutes();
  std::shared_ptr<const protocol::Route> route;
  const protocol::Response response = handleRequest(route);
  errors::Error err = server->SendResponse(response);
  // After runs even when sending fails. The send error alone is returned.
  if (route && route->After) {
    route->After();
  }
  return err;
}

void ListenImpl::registerRoutes() { server->RegisterRoutes(routeTable()); }

protocol::Response ListenImpl::handleRequest(std::shared_ptr<const protocol::Route>& route) {
  auto [request, err] = server->ReceiveRequest();
  if (err) {
    return createErrorResponse(400, "", errors::Annotate(err, "ReadRequestFailed"));
  }
  // Set before any check, so Process can run After for any answer from a matched route, including
  // 204 and 500.
  route = request.Route;
  const std::string transactionID = protocol::TransactionID(request);
  if (!request.Route || !request.Route->Handle) {
    return createErrorResponse(500, transactionID, errors::NotSupported("UnsupportedPluginPath"));
  }
  auto [response, handleErr] = request.Route->Handle(request);
  if (handleErr) {
    // The match is on the exact text, so an annotated wrapper around this error does not match and
    // yields 500.
    if (handleErr->Text() == "NoChangeInVersionData") {
      return createErrorResponse(204, transactionID, handleErr);
    }
    return createErrorResponse(500, transactionID,
                               errors::Annotate(handleErr, "RequestHandlingFailed"));
  }
  return std::move(response);
}

protocol::Response ListenImpl::createErrorResponse(protocol::ResponseStatus status,
                                                   const std::string& transactionID,
                                                   const errors::Error& err) {
  // Every error response is logged exactly once, with its status.
  logger->Error(transactionID, "ErrHandleRequest", "Unable to handle request; status {} and {}",
                status, err);
  protocol::Response response = protocol::NewResponse();
  response.TransactionID = transactionID;
  response.Headers.SetKeyValue("Content-Type", "text/json");
  response.Headers.SetKeyValue("X-Request-Id", transactionID);
  response.SetError(status, err);
  return response;
}

ListenImpl GetListener(std::shared_ptr<logger::Log> log, std::shared_ptr<conf::Service> config) {
  return ListenImpl(
      plugin::protocol::http::ServerHTTPFactory{}.GetServer(
          std::make_shared<io::FdReader>(0, std::chrono::steady_clock::now() + kRequestReadTimeout),
          std::make_shared<io::FdWriter>(1)),
      std::move(log), std::move(config));
}

ListenImpl GetListener() { return GetListener(logger::Get(), conf::GetService()); }

}  // namespace ferncastle::listener
