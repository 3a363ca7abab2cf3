// The web application: its admin sessions and health probe, one router with
// every route group (the gated ones behind the sessions' gate), the
// progress broker and the listener.
//
// Route groups are registered in this order: the application routes
// (`routes`), the health route (`metricsRoutes`), the page routes
// (`templateRoutes`), the progress stream (`EventPushServer`, which starts
// the broker) and, in test mode only, the test-mode routes.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "data/service_data.h"
#include "server/auth.h"
#include "server/event_server.h"
#include "server/http_server.h"
#include "server/login_throttle.h"
#include "server/router.h"
#include "server/sessions.h"
#include "status/health.h"

namespace vl {

// Owns the admin sessions, the health probe, the router, the progress
// broker and the listener.
class WebApp {
 public:
  struct Options {
    // The configuration and the store the routes read and write; required,
    // must outlive the application.
    ServiceData* data = nullptr;
    http::ServerOptions server{};
    EventPushServer::Options events{};
    // The service's token renewals, shared by the health checks' cloud
    // request; must outlive the application. Null: that request renews alone.
    TokenRenewals* renewals = nullptr;
    // Where the run's records arrive for the progress streams (the sync
    // engine's channel). Null: a channel of the application's own.
    std::shared_ptr<StatusNotifierChannel> status = nullptr;
    // The admin sessions: at most this many, each this long unless
    // refreshed, expired ones purged this often.
    int sessionLimit = 100;
    std::chrono::nanoseconds sessionLifetime = std::chrono::hours(1);
    std::chrono::nanoseconds sessionPurge = std::chrono::seconds(1);
  };

  // Builds the router with every route group and starts the broker.
  explicit WebApp(Options opts);
  ~WebApp();  // Stop
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  Router& router() { return router_; }
  SessionStore& sessions() { return sessions_; }
  AdminAccess access() { return {data_.config, sessions_, &throttle_}; }
  ServiceData& data() { return data_; }
  const std::shared_ptr<StatusNotifierChannel>& status() const { return notifier_; }
  EventPushServer& events() { return *events_; }

  // Opens the listener (see http::Server::Listen).
  Status Listen(const std::string& hostPort, const http::TLSFiles& tls);
  int Port() const { return server_.Port(); }
  // Serves until Stop or a listener failure.
  Status Serve();
  // Ends the progress streams and the broker, closes the broker's status
  // channel (so a run's push never waits for a broker that is gone), then
  // closes the listener; Serve returns once the requests in progress have
  // ended. Safe from any thread, more than once.
  void Stop();

 private:
  ServiceData& data_;
  // Before the router, whose routes use them.
  HealthProbe health_;
  SessionStore sessions_;  // restored from the store when made (it must be open)
  LoginThrottle throttle_{SteadyClock()};
  Router router_;
  std::shared_ptr<StatusNotifierChannel> notifier_;  // the broker's, const after construction
  std::unique_ptr<EventPushServer> events_;
  http::Server server_;
};

// Logs "Ready and listening on: <http|https>://<hostPort>" (INFO, echoed)
// and opens the application's listener (HTTPS with the configuration's
// TLSCertPath and TLSKeyPath when AppUseTLS).
Status ListenAsConfigured(WebApp& app, const std::string& hostPort);

// Builds the application (every route group, the broker), opens its
// listener (ListenAsConfigured) and serves until `stop` is requested (the
// application is then stopped from the requesting thread, and the answer is
// Ok once the requests in progress have ended) or the listener fails (its
// error). A stop requested before serving begins answers Ok without serving.
Status ServeApp(ServiceData& data, const std::string& hostPort, std::stop_token stop = {});

}  // namespace vl
