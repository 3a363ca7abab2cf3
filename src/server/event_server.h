// The live progress stream: GET "/sync/status" as server-sent events.
//
// DESIGN: the broker task takes each published run record (JSON text) from
// the run's status channel (a rendezvous with the publisher) and appends it
// to the mailbox of every open stream. A mailbox is bounded and drops its
// oldest text when full, so neither the publisher nor the broker ever waits
// on a client: each text is a whole snapshot of the run, and a stream that
// falls behind only misses intermediate states. Each stream handler runs on
// its own worker, writes every text as one "data: <text>\n\n" event and
// flushes it.
//
// A new stream first gets a keep-alive event at once (so the browser sees
// the stream open and learns the period), then the latest run record
// (Options::latest), so a page opened during a run or after it shows that
// run without waiting for the next publication; texts published after it
// follow in order. While idle it writes a keep-alive event
// ("event: keep-alive", data: the period in milliseconds) every keep-alive
// period, by whose absence the page tells that the service has gone; a
// client that closed its end, or a failed write, ends the stream. Writes
// never wait on a stalled client past the server's write time-out, and only
// that client's own worker waits.
//
// Lifecycle: the constructor registers the route (behind Options::gate) and
// starts the broker;
// Stop (or the destructor) stops the broker and ends every open stream, so
// the HTTP server's workers can then be joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "server/http_server.h"
#include "server/router.h"
#include "sync/run_state.h"

namespace vl {

class EventPushServer {
 public:
  struct Options {
    std::chrono::milliseconds keepAlive{15000};  // keep-alive event while idle
    size_t maxClients = 512;                      // more streams: 503
    size_t mailboxDepth = 64;                     // texts held per stream
    // The text a new stream starts with: the record of the run going on or
    // of the last one ("" for none). Called on the stream's worker, without
    // the broker's lock; null sends nothing.
    std::function<std::string()> latest;
    // The gate over the stream's route (server/auth.h); null: none.
    Middleware gate = nullptr;
  };

  // The keep-alive event for a period.
  static std::string KeepAliveEvent(std::chrono::milliseconds period);

  // Starts the broker on `notifier` (the run's status channel).
  EventPushServer(Router& router, std::shared_ptr<StatusNotifierChannel> notifier, Options opts);
  ~EventPushServer();
  EventPushServer(const EventPushServer&) = delete;
  EventPushServer& operator=(const EventPushServer&) = delete;

  // Stops the broker and ends every stream (they return from their
  // producers at once). Later streams are refused with 503.
  void Stop();
  // Streams registered now.
  size_t ClientCount() const;
  // How many texts the broker has taken from its channel and handed to the
  // clients registered then (tests wait on it).
  uint64_t FanOuts() const;
  // Ends the keep-alive period of every idle stream now, as if it had run
  // out: each writes its keep-alive event or, when its client has gone,
  // ends. Lets a test show what one period does without waiting for it.
  void ElapseKeepAlive() EXCLUDES(mu_);

  // The stream handler (gated by the caller when registered).
  void handleProgressStream(http::Response& w, http::Request& r);

 private:
  struct Client;
  void epsRoutes();
  void listen(std::stop_token stop);
  bool addClient(const std::shared_ptr<Client>& c) EXCLUDES(mu_);
  void removeClient(const std::shared_ptr<Client>& c) EXCLUDES(mu_);
  void stream(const std::shared_ptr<Client>& c, http::StreamWriter& out) EXCLUDES(mu_);

  Router& router_;
  const std::shared_ptr<StatusNotifierChannel> notifier_;
  const Options opts_;

  mutable Mutex mu_;  // guards clients_, stopping_ and fanOuts_
  std::set<std::shared_ptr<Client>> clients_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t fanOuts_ GUARDED_BY(mu_) = 0;  // texts the broker has handed out

  std::jthread broker_;
};

}  // namespace vl
