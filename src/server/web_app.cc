/*
 * Assembles the web application: the constructor puts every route group on one router, picks the
 * status channel the progress broker reads, and only then starts the broker and, in test mode, the
 * gated test routes. The listener hands each request to that router through the lambda, which
 * works because router_ is built before server_. ListenAsConfigured takes the scheme and TLS files
 * from the stored application configuration. ServeApp ties a stop_token to Stop, so a stop
 * requested on another thread ends Serve.
 */
#include "server/web_app.h"

#include "base/strings.h"
#include "data/app_config.h"
#include "base/test_mode.h"
#include "log/log.h"
#include "server/auth.h"
#include "server/metrics_server.h"
#include "server/routes.h"
#include "server/test_server.h"
#include "status/status.h"
#include "sync/engine.h"

namespace vl {

WebApp::WebApp(Options opts)
    : data_(*opts.data),
      health_(data_.config, HealthLimits{}, opts.renewals),
      sessions_(data_.config, opts.sessionLimit, opts.sessionLifetime, opts.sessionPurge),
      server_([this](http::Response& w, http::Request& r) { router_.ServeHTTP(w, r); }, opts.server) {
  routes(router_, access(), data_);
  metricsRoutes(router_, health_, sessions_, data_.store);
  templateRoutes(router_, health_, access(), data_);
  notifier_ = opts.status ? opts.status : std::make_shared<StatusNotifierChannel>();
  if (!opts.events.latest) {
    // With no source given for a new stream's first record, the source is the serving sync
    // engine's current run, or a default run when no engine serves; LatestRunJSON checks that
    // run's Id before falling back to the newest stored run.
    opts.events.latest = [this] {
      SyncEngine* engine = SyncEngine::Serving();
      return LatestRunJSON(engine ? engine->run().Snapshot() : SyncRun{}, data_.store);
    };
  }
  // Any gate passed in opts is replaced, so the stream always uses the same admin access as the
  // other gated groups.
  opts.events.gate = Gate(access());
  events_ = std::make_unique<EventPushServer>(router_, notifier_, opts.events);
  // Each Gate is built from a fresh access() value that carries the same configuration, sessions
  // and throttle.
  if (TestMode()) testRoutes(router_.Group({Gate(access())}), sessions_, data_);
}

WebApp::~WebApp() { Stop(); }

Status WebApp::Listen(const std::string& hostPort, const http::TLSFiles& tls) { return server_.Listen(hostPort, tls); }

Status WebApp::Serve() { return server_.Serve(); }

void WebApp::Stop() {
  // The destructor calls Stop again, so an application already stopped through ServeApp's callback
  // is stopped a second time when it is destroyed.
  events_->Stop();
  notifier_->Close();
  server_.Stop();
}

Status ListenAsConfigured(WebApp& app, const std::string& hostPort) {
  // One copy is read, so the logged scheme and the TLS files passed to Listen agree even if the
  // configuration changes in between.
  const AppConfig cfg = app.data().config.Get();
  Log(kInfo, Sprintf("Ready and listening on: %s://%s", cfg.AppUseTLS ? "https" : "http", hostPort.c_str()), Echo::kConsole);
  http::TLSFiles tls;
  if (cfg.AppUseTLS) tls = http::TLSFiles{true, cfg.TLSCertPath, cfg.TLSKeyPath};
  return app.Listen(hostPort, tls);
}

Status ServeApp(ServiceData& data, const std::string& hostPort, std::stop_token stop) {
  // Only data is set, so the application makes its own status channel and uses the default session
  // limits.
  WebApp app({.data = &data});
  if (auto st = ListenAsConfigured(app, hostPort); !st) return st;
  // Runs at once when the stop was requested already; Serve then returns Ok
  // without accepting anything.
  std::stop_callback onStop(stop, [&app] { app.Stop(); });
  // onStop is declared after app and is destroyed first, so its callback cannot run on a destroyed
  // application.
  return app.Serve();
}

}  // namespace vl
