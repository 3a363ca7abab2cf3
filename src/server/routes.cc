#include "server/routes.h"

#include "base/strings.h"
#include "data/app_config.h"
#include "data/test_mode.h"
#include "log/log.h"
#include "server/auth.h"
#include "server/cookies.h"
#include "server/messages.h"
#include "server/metrics_server.h"

namespace vl {

void routes(Router& router) { router.Get("/logout", handleLogout); }

namespace {

std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A bare page naming itself and showing the request's flash messages.
http::Handler placeholderPage(std::string title, std::string extra = "") {
  return [title = std::move(title), extra = std::move(extra)](http::Response& w, http::Request& r) {
    std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escapeHTML(title) +
                       "</title></head><body>\n<h1>" + escapeHTML(title) + "</h1>\n";
    for (const Message& m : readMessageCookies(r)) {
      body += "<p class=\"badge-" + escapeHTML(m.Type) + "\" id=\"" + escapeHTML(m.Name) + "\">" +
              escapeHTML(m.Text) + "</p>\n";
    }
    body += extra + "</body></html>\n";
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(body);
  };
}

void handleLoginPlaceholder(http::Response& w, http::Request& r) {
  if (AppCfg().LocalAdminPassword.empty()) {
    writeMessageCookie(w, msg::AdminPasswordSetup);
    http::Redirect(w, r, "/setup/app", 303);
    return;
  }
  static const http::Handler page = placeholderPage(
      "Login",
      "<form method=\"post\" action=\"/auth\">\n"
      "<input name=\"username\" type=\"text\"><input name=\"password\" type=\"password\">\n"
      "<button type=\"submit\">Sign in</button>\n</form>\n");
  page(w, r);
}

}  // namespace

void templateRoutes(Router& router) {
  const http::Handler status = placeholderPage("Status");
  router.Get("/", handleAuth(status));
  router.Post("/auth", handleAuth(status));
  router.Get("/login", handleLoginPlaceholder);
  router.Get("/status", handleAuth(status));
  router.Get("/logs", handleAuth(placeholderPage("Logs")));
  router.Get("/setup/sync", handleAuth(placeholderPage("Sync Setup")));
  router.Get("/setup/app", handleAuth(placeholderPage("App Setup")));
  router.Get("/clearcache", handleAuth(placeholderPage("Clear Cache")));
  router.Get("/removevorndata", handleAuth(placeholderPage("Remove Vorn Data")));
  router.Get("/setup/admin/password", placeholderPage("Admin Password"));
}

WebApp::WebApp(Options opts) : server_([this](http::Response& w, http::Request& r) { router_.ServeHTTP(w, r); },
                                        opts.server) {
  routes(router_);
  metricsRoutes(router_);
  templateRoutes(router_);
  events_ = NewEventPushServer(router_, opts.events);
  // The test-mode information routes join here, after the stream, when
  // TestMode() is set.
}

WebApp::~WebApp() { Stop(); }

Status WebApp::Listen(const std::string& hostPort, const http::TLSFiles& tls) { return server_.Listen(hostPort, tls); }

Status WebApp::Serve() { return server_.Serve(); }

void WebApp::Stop() {
  events_->Stop();
  server_.Stop();
}

Status ServeApp(const std::string& hostPort) {
  const AppConfig cfg = AppCfg();
  WebApp app;
  Log(kInfo, Sprintf("Ready and listening on: %s://%s", cfg.AppUseTLS ? "https" : "http", hostPort.c_str()), true);
  http::TLSFiles tls;
  if (cfg.AppUseTLS) tls = http::TLSFiles{true, cfg.TLSCertPath, cfg.TLSKeyPath};
  if (auto st = app.Listen(hostPort, tls); !st) return st;
  return app.Serve();
}

}  // namespace vl
