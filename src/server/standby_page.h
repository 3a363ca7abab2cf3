// What a standby process serves on its port while another process holds
// the data file: every route answers 503 with a Retry-After, saying that
// this instance is on standby; the pages (the sign-in page among them) as a
// styled notice, the health route and anything that is not a page as
// plain text. The embedded static files are served as usual, so the notice
// is styled. Nothing here reads the configuration, the store or a session.
//
// Thread-safety: the server runs its handler on its workers; the handler
// shares nothing.
#pragma once

#include <string>

#include "base/error.h"
#include "server/http_server.h"

namespace vl {

// The text of the notice, the body of every plain answer.
inline constexpr const char* kStandbyNotice =
    "This vornlink instance is on standby: another instance is using the data file. It takes over when that "
    "instance stops.";

// The handler of the standby listener.
void handleStandby(http::Response& w, http::Request& r);

// The standby listener: Listen, then Serve until Stop.
class StandbyServer {
 public:
  StandbyServer();
  // Opens the listener on hostPort, with TLS when `tls` names files (the
  // application's own, so that browsers see the same site).
  Status Listen(const std::string& hostPort, const http::TLSFiles& tls);
  int Port() const { return server_.Port(); }
  // Serves until Stop or a listener failure.
  Status Serve() { return server_.Serve(); }
  // Closes the listener and waits for the requests in progress. Any thread.
  void Stop() { server_.Stop(); }

 private:
  http::Server server_;
};

}  // namespace vl
