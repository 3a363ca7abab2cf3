// The service's orderly stop on SIGTERM or SIGINT.
//
// Signals: BlockStopSignals() blocks both in the main thread before any
// other thread exists, so every thread inherits the mask and no signal
// handler ever runs; a StopSignals watcher reads them from a signalfd on a
// thread of its own. The first signal starts the stop; a second one during
// the stop ends the process at once (exit status 1), and so does a stop that
// is still going kStopHardLimit after the signal.
//
// The stop, in this order:
//  1. (watcher thread, at the signal) StopSync: no new run starts, and the
//     current run starts no further gathering step, batch or item.
//  2. (watcher thread) the stop source is requested: the service stops
//     serving (progress streams and broker end, the broker's status channel
//     is hung up, the listener closes); serving returns on the main thread
//     once the requests in progress have ended.
//  3. (main thread, Service::Stop) the schedule is stopped and joined.
//  4. The run's requests in flight get up to kRunStopBound to end; the run
//     then ends "Failed" with the stop's status message and is saved (by
//     its own thread, or by EndStoppedRun when that is still held up). The
//     engine's threads are joined once their requests have come back.
//  5. The store (synchronised and closed), then the log;
//     exit status 0.
// A stop held up past kStopHardLimit (requests that never come back) is the
// watchdog's to end.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace vl {

// How long the stop waits for the run's requests in flight.
inline constexpr std::chrono::seconds kRunStopBound{10};
// How long the whole stop may take before the process ends at once.
inline constexpr std::chrono::seconds kStopHardLimit{30};

// Blocks SIGTERM and SIGINT in the calling thread. Call it first thing in
// the main thread: threads started later inherit the mask.
Status BlockStopSignals();

// The watcher of SIGTERM and SIGINT (blocked already, see BlockStopSignals).
class StopSignals {
 public:
  // Starts the watcher thread. At the first signal it logs it, calls
  // StopSync and requests `stop`. Errors: the signalfd or eventfd cannot be
  // made.
  static Result<std::unique_ptr<StopSignals>> Start(std::stop_source stop);
  // Ends the watcher and joins it.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals(int signalFd, int wakeFd, std::stop_source stop);
  void watch();

  const int signalFd_;  // SIGTERM and SIGINT
  const int wakeFd_;    // eventfd: the destructor's wake-up
  std::stop_source stop_;
  std::thread thread_;  // last: started after everything above exists
};

}  // namespace vl
