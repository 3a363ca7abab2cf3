/*
 * Turns SIGTERM and SIGINT into a stop request without signal handlers. Both signals are blocked,
 * read from a signalfd and watched on a thread of their own. An eventfd lets the destructor wake
 * that thread. The first signal starts a deadline, calls StopSync and requests the stop source.
 * After that, a second signal or the deadline passing ends the process with _Exit(1).
 */
#include "app/shutdown.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "log/log.h"
#include "sync/engine.h"

namespace vl {
namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The set holds only these two signals, so anything but SIGINT is SIGTERM.
const char* signalName(uint32_t sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// Ends the process without running exit handlers: the threads still inside
// a request are not waited for. Written data is already in the files.
[[noreturn]] void exitNow(const char* why) {
  Log(kError, why, Echo::kConsole);
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips exit handlers and static destructors, so a stuck destructor cannot hold the exit
  // up. The flushes come first because stdio buffers are not flushed by it.
  std::_Exit(1);
}

}  // namespace

Status BlockStopSignals() {
  const sigset_t set = stopSignalSet();
  // pthread_sigmask returns its error number instead of setting errno.
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return Fail(Error::FromErrno(err, "blocking SIGTERM and SIGINT"));
  }
  return Ok();
}

Result<std::unique_ptr<StopSignals>> StopSignals::Start(std::stop_source stop) {
  const sigset_t set = stopSignalSet();
  // Only blocked signals reach a signalfd; unblocked ones would take their default action instead.
  const int sigFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd < 0) return Fail(Error::FromErrno(errno, "signalfd"));
  const int wakeFd = eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) {
    const int err = errno;
    // errno is saved before close can change it, and sigFd is closed so a failed Start keeps no
    // descriptor.
    close(sigFd);
    return Fail(Error::FromErrno(err, "eventfd"));
  }
  return std::unique_ptr<StopSignals>(new StopSignals(sigFd, wakeFd, std::move(stop)));
}

StopSignals::StopSignals(int signalFd, int wakeFd, std::stop_source stop)
    : signalFd_(signalFd), wakeFd_(wakeFd), stop_(std::move(stop)), thread_([this] { watch(); }) {}

StopSignals::~StopSignals() {
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  close(signalFd_);
  close(wakeFd_);
}

void StopSignals::watch() {
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> deadline;  // set by the first signal
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left gives a 1 ms timeout rather than 0, which would make poll
      // return at once.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now());
      if (left.count() <= 0) {
        exitNow(Sprintf("The stop took longer than %lld s; exiting now",
                        static_cast<long long>(kStopHardLimit.count()))
                    .c_str());
      }
      timeoutMs = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Before the first signal, a timeout of -1 waits with no time limit.
    const int n = poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Log(kError, Sprintf("Signal watcher: poll failed: %s", Error::FromErrno(errno, "poll").Text().c_str()), Echo::kConsole);
      return;
    }
    // Checked before the signal descriptor, so the destructor's wake-up wins when both are ready.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    // A short read holds no complete signal record and is skipped.
    if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (deadline) exitNow(Sprintf("Received %s again; exiting now", signalName(info.ssi_signo)).c_str());
    deadline = Steady::now() + kStopHardLimit;
    Log(kInfo, Sprintf("Received %s; stopping", signalName(info.ssi_signo)), Echo::kConsole);
    // Comes before the stop request, so no new run starts while serving winds down.
    StopSync();
    stop_.request_stop();
  }
}

}  // namespace vl
