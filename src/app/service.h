// The running service, one object that owns every part of it. Start makes
// the parts in dependency order:
//   1. the configuration (its file, read or created from the flags),
//   2. the log,
//   3. the store (the data file), with interrupted runs marked failed,
//   4. the alert sender (the webhook; handed to the engine, whose run's end,
//       deletion limit and schedule raise their alerts through it),
//   5. the sync engine (run state, batch workers, task groups, run thread),
//   6. the settings applied at every start, the schedule among them,
//   7. the web application (its admin sessions, restored from the store,
//      and its health probe), listening.
// Stop(deadline) stops them in the reverse order. Several services may be
// started and stopped one after the other in one process (each on its own
// files); only one runs at a time.
//
// Thread-safety: StopServing may be called from any thread (the stop
// signal's); the other members from the thread that owns the service.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "app/flags.h"
#include "base/error.h"
#include "cloud/tokens.h"
#include "data/service_data.h"
#include "sync/run_state.h"

namespace vl {

class AlertSender;
class SyncEngine;
class WebApp;

class Service {
 public:
  // Starts the service from the command line's flags (see the order above;
  // "hostname" and "port" name the listener, port ":0" lets the system
  // choose). Errors: the first failing step's; the parts made by then are
  // stopped again.
  // `given` names the flags the command line gave: those operator settings
  // win over the stored ones (server/operator_settings.h).
  // `data` holds the configuration and the store (and may hold start-up's
  // claim on the data file already: the standby wait's); the service keeps
  // it until it is destroyed.
  static Result<std::unique_ptr<Service>> Start(std::unique_ptr<ServiceData> data, const Flags& flags,
                                                const std::set<std::string>& given = {});
  // Start with data of its own.
  static Result<std::unique_ptr<Service>> Start(const Flags& flags, const std::set<std::string>& given = {}) {
    return Start(std::make_unique<ServiceData>(), flags, given);
  }

  ~Service();  // Stop(now): whatever still runs is stopped without waiting
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves until StopServing or a listener failure (its error).
  Status Serve();
  // Ends the progress streams and closes the listener; Serve returns once
  // the requests in progress have ended. Any thread, more than once.
  void StopServing();
  // The listener's port.
  int Port() const;
  // The configuration and the store the service works on.
  ServiceData& data() { return *data_; }

  // Stops every part in reverse order: the web application, the schedule,
  // the sync engine (its run gets until `deadline` to end, see
  // SyncEngine::Stop), the alert sender, the store (synchronised and
  // closed), then the log. Call it once Serve has returned (or was never called).
  // Answers whether the run ended by the deadline. Idempotent.
  bool Stop(std::chrono::steady_clock::time_point deadline);

 private:
  explicit Service(std::unique_ptr<ServiceData> data);

  // First made, last let go: every part below reads and writes it.
  const std::unique_ptr<ServiceData> data_;
  // Shared by the sync engine's and the web application's cloud requests,
  // so concurrent ones renew a token once; outlives both.
  TokenRenewals renewals_;
  // Where the engine's run publishes and the web application's progress
  // broker receives; closed once nothing receives any more.
  const std::shared_ptr<StatusNotifierChannel> status_ = std::make_shared<StatusNotifierChannel>();
  // Made by Start in this order; reset by Stop in the reverse one.
  bool logOpen_ = false;
  bool storeOpen_ = false;
  std::unique_ptr<AlertSender> alerts_;
  std::unique_ptr<SyncEngine> engine_;
  std::unique_ptr<WebApp> web_;
  bool stopped_ = false;
};

}  // namespace vl
