#include "server/standby_page.h"

#include <string_view>

#include "server/static_files.h"

namespace vl {
namespace {

// Seconds a client is asked to wait before it asks again: the standby
// polls the data file's lock more often than that.
constexpr const char* kRetryAfterSeconds = "5";

constexpr std::string_view kStandbyPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, shrink-to-fit=no">
<link rel="stylesheet" href="/static/css/bootstrap-default.min.css">
<link rel="stylesheet" href="/static/icon/all.css">
<title>vornlink - on standby</title>
</head>
<body>
<main class="container py-5" id="standby-page">
  <h1 class="h3 mb-4">vornlink</h1>
  <div class="alert alert-warning" role="alert" id="standby-notice"><i class="fas fa-pause-circle"></i> This vornlink instance is on standby: another instance is using the data file. It takes over when that instance stops; sign in then, or use the active instance.</div>
  <p class="text-muted small">This page does not reload by itself; reload it to see whether this instance has taken over.</p>
</main>
</body>
</html>
)";

// Pages are what a browser asks for by name: no static file, no JSON or
// event route, no health route.
bool wantsPage(const http::Request& r) {
  if (r.Method != "GET" && r.Method != "HEAD") return false;
  return r.Header("Accept").find("text/html") != std::string::npos;
}

}  // namespace

void handleStandby(http::Response& w, http::Request& r) {
  if (r.Method == "GET" && std::string_view(r.Path).starts_with("/static/")) {
    handleStatic(w, r);
    return;
  }
  w.SetHeader("Retry-After", kRetryAfterSeconds);
  w.SetHeader("Cache-Control", "no-store");
  if (r.Path == "/login" || (r.Path != "/metrics/health" && wantsPage(r))) {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(503);
    w.Write(kStandbyPage);
    return;
  }
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(503);
  w.Write(kStandbyNotice);
  w.Write("\n");
}

StandbyServer::StandbyServer() : server_(handleStandby) {}

Status StandbyServer::Listen(const std::string& hostPort, const http::TLSFiles& tls) {
  return server_.Listen(hostPort, tls);
}

}  // namespace vl
