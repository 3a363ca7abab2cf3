// The HTTP/HTTPS listener behind the web application: one handler for every
// request. Request and response types live in http_request.h and
// http_response.h; this header brings them in for handlers. The adapter
// (http_server.cc) is the only file that knows the HTTP library.
//
// Threading: every request runs on a worker of a pool that grows with the
// number of open connections (up to ServerOptions::maxWorkers, see
// worker_pool.h), so long-lived streams never starve page requests.
// Handlers run concurrently and must guard whatever they share.
//
// Hostile and stalled clients: a request head must arrive whole within
// headTimeout however slowly it trickles in; one client address holds at
// most maxConnectionsPerAddress connections (more are closed unanswered);
// no write waits for a client longer than writeTimeout; an idle connection
// is closed after keepAliveTimeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "server/address.h"
#include "server/form.h"
#include "server/http_request.h"
#include "server/http_response.h"

namespace vl::http {

struct TLSFiles {
  bool enabled = false;  // HTTPS
  std::string certPath;  // PEM chain
  std::string keyPath;   // PEM private key
};

struct ServerOptions {
  size_t minWorkers = 8;
  size_t maxWorkers = 1024;
  size_t maxBodyBytes = 1 << 20;             // larger bodies: 413
  // Time-outs in milliseconds, so tests need not wait whole seconds.
  std::chrono::milliseconds readTimeout{10000};      // per read of a request
  std::chrono::milliseconds headTimeout{10000};      // the whole request line and header fields (and TLS handshake)
  std::chrono::milliseconds writeTimeout{10000};     // per write of an answer
  std::chrono::milliseconds keepAliveTimeout{5000};  // idle connection
  size_t keepAliveMaxCount = 1000;           // requests per connection
  // Open connections per client address (0: no limit). A browser opens at
  // most six per host and a page with its progress stream needs two, so 64
  // leaves ample room, also for the tests that all come from 127.0.0.1.
  size_t maxConnectionsPerAddress = 64;
  std::chrono::milliseconds idleWorkerLinger{10000};  // surplus idle workers then end
};

class ServerImpl;

// One listener with one handler.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // stops and joins the workers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on hostPort ("host:port"; an empty host listens on
  // every interface; port 0 picks a free one), with TLS when `tls` names
  // files. Errors: a malformed address, a listen failure, unreadable or
  // mismatched certificate and key.
  Status Listen(const std::string& hostPort, const TLSFiles& tls = {});
  // The bound port after Listen.
  int Port() const;
  // Accepts connections until Stop; answers an error when the listener fails.
  Status Serve();
  // Closes the listener and waits for the workers (callers end their
  // streams first). Safe from any thread, more than once.
  void Stop();
  // Connections being served now (each holds one worker).
  size_t Workers() const;
  // Connections admitted under the per-address cap and still open. A worker
  // admits its connection just after it takes it, so this may trail Workers.
  size_t Connections() const;

 private:
  std::unique_ptr<ServerImpl> impl_;
};

}  // namespace vl::http
