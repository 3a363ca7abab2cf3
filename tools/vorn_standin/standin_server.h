// The stand-in Vorn cloud's HTTP(S) server: the OAuth password grant, the
// SCIM-style users and groups routes, the current-user route, and the
// control routes under "/_standin/" that tests use (state dump, behaviour
// changes, canned faults, seeding, reset).
//
// Every cloud request passes, in this order: the concurrency counter, the
// configured latency, rate limiting, canned faults, failure injection, the
// bearer check (all but the token route), then its route. Control routes skip all of it
// and are not counted.
//
// Thread-safety: handlers run on the server's worker threads; each shared
// record below has its own mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/error.h"
#include "vorn_standin/cloud_state.h"
#include "vorn_standin/options.h"
#include "vorn_standin/state_dump.h"

namespace vl::standin {

class StandinServer {
 public:
  StandinServer(Listener listener, Behaviour behaviour);
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // Binds the listener; answers the port bound (Listener.Port 0 picks one).
  Result<int> Bind();
  // Serves until Stop(); blocks the caller.
  void Serve();
  // Wakes handlers that hang on purpose and stops the listener.
  void Stop();

  CloudState& State() { return state_; }
  bool Https() const { return !listener_.CertFile.empty(); }

 private:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // The gather gate of one behaviour (guarded by stopMu_).
  struct Gate {
    int64_t waiting = 0;
    bool open = false;
  };
  // A compiled behaviour, replaced whole on change.
  struct Active {
    Behaviour b;
    std::optional<std::regex> failPath;
    std::optional<std::regex> gatherPath;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  };
  struct ActiveFault {
    Fault f;
    std::regex path;
  };

  void routes();
  Handler cloud(Handler inner, bool needsToken);
  // Compiles a control request's pattern; throws std::regex_error.
  std::regex compile(const std::string& pattern);
  std::shared_ptr<const Active> behaviour() const;
  Status setBehaviour(Behaviour b);
  // Answers a canned fault if one matches; true when it did.
  bool applyFault(const httplib::Request& req, httplib::Response& res, std::string& note);
  bool injectFailure(const Active& a, const std::string& target);
  // Answers 429 when this request is the configured Nth; true when it did.
  bool rateLimit(const Behaviour& b, httplib::Response& res);
  // Sleeps up to `ms` from `from` (forever when negative) or until Stop().
  void pause(int64_t ms, std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now());
  // Holds a request that matches the gather gate until the gate opens.
  void gather(const Active& a, const std::string& target);
  void record(RequestRecord r);

  void handleToken(const httplib::Request& req, httplib::Response& res, std::string& note);
  void handleControl(const std::string& what, const httplib::Request& req, httplib::Response& res);

  Listener listener_;
  const int stopFd_;  // an eventfd, readable once Stop ran: ends the connections' waits
  int listenFd_ = -1;  // the listening socket, noted when the library creates it
  std::unique_ptr<httplib::Server> server_;
  CloudState state_;

  // Compiling a std::regex fills libstdc++'s shared ctype cache without a
  // lock: two control requests on two workers would race in it.
  std::mutex compileMu_;

  mutable std::mutex behaviourMu_;  // guards active_
  std::shared_ptr<const Active> active_;

  std::mutex faultsMu_;  // guards faults_
  std::vector<ActiveFault> faults_;

  std::mutex rngMu_;  // guards rng_
  std::mt19937_64 rng_;

  std::mutex logMu_;  // guards log_
  std::deque<RequestRecord> log_;

  std::atomic<int64_t> requestCount_{0};
  std::atomic<int64_t> rateCount_{0};  // cloud requests seen by rateLimit
  std::atomic<int64_t> inFlight_{0};
  std::atomic<int64_t> maxConcurrent_{0};

  std::mutex stopMu_;  // guards stopping_ and the gates
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

}  // namespace vl::standin
