#include "app/standby.h"

#include <condition_variable>
#include <cstdio>
#include <string>
#include <thread>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "data/app_config.h"
#include "util/files.h"
#include "store/store.h"
#include "store/lock.h"
#include "server/standby_page.h"

namespace vl {
namespace {

// A failed claim of a file that nobody else holds is taken for a real
// failure only when it repeats: the holder may have ended between the
// claim and the probe.
constexpr int kClaimStrikes = 3;

// The data file to wait for and the listener's TLS files: the
// configuration file's when there is one, else the flags'.
struct StandbyTarget {
  std::string DataPath;
  http::TLSFiles TLS;
};

Result<StandbyTarget> readTarget(ConfigFile& config, const Flags& flags) {
  StandbyTarget t;
  const std::string confPath = FlagOr(flags, "conf-path");
  if (!FileExists(confPath)) {
    t.DataPath = FlagOr(flags, "data-path");
    if (ParseBoolOrFalse(FlagOr(flags, "app-use-tls"))) {
      t.TLS = {true, FlagOr(flags, "tls-cert-path"), FlagOr(flags, "tls-key-path")};
    }
    return t;
  }
  if (auto st = config.Init(confPath); !st) return Fail(st.error());
  if (auto st = config.Load(); !st) return Fail(st.error());
  const AppConfig cfg = config.Get();
  t.DataPath = cfg.DataFilePath;
  if (cfg.AppUseTLS) t.TLS = {true, cfg.TLSCertPath, cfg.TLSKeyPath};
  return t;
}

// The standby listener's end and the stop, as the waiting loop sees them.
struct Watch {
  Mutex mu;  // guards the members below; the condition waits on it
  std::condition_variable_any wake;
  bool serverEnded GUARDED_BY(mu) = false;
  Status served GUARDED_BY(mu) = Ok();  // the listener's answer once it ended
};

}  // namespace

Result<bool> WaitAsStandby(ServiceData& data, const Flags& flags, std::stop_token stop,
                           std::chrono::milliseconds poll) {
  auto target = readTarget(data.config, flags);
  if (!target) return Fail(target.error());
  if (data.store.Claim(target->DataPath)) return true;

  const std::string hostPort = FlagOr(flags, "hostname") + FlagOr(flags, "port");
  StandbyServer page;
  if (auto st = page.Listen(hostPort, target->TLS); !st) return Fail(st.error());
  std::printf("On standby: waiting for the data file %s, which another vornlink process uses; standby page on "
              "%s://%s\n",
              target->DataPath.c_str(), target->TLS.enabled ? "https" : "http", hostPort.c_str());
  std::fflush(stdout);

  Watch watch;
  std::thread server([&] {
    Status st = page.Serve();
    MutexLock lk(watch.mu);
    watch.served = std::move(st);
    watch.serverEnded = true;
    watch.wake.notify_all();
  });
  // Taken under the mutex, so a stop between the loop's check and its wait
  // is not missed.
  std::stop_callback onStop(stop, [&watch] {
    MutexLock lk(watch.mu);
    watch.wake.notify_all();
  });

  Result<bool> outcome = false;
  int strikes = 0;
  while (!stop.stop_requested()) {
    {
      MutexLock lk(watch.mu);
      if (watch.serverEnded) break;
    }
    auto current = readTarget(data.config, flags);
    if (!current) {
      outcome = Fail(current.error());
      break;
    }
    Status claimed = data.store.Claim(current->DataPath);
    if (claimed) {
      outcome = true;
      break;
    }
    if (DataFileLock::HeldElsewhere(current->DataPath)) {
      strikes = 0;
    } else if (++strikes >= kClaimStrikes) {
      outcome = Fail(claimed.error());
      break;
    }
    MutexLock lk(watch.mu);
    if (!watch.serverEnded && !stop.stop_requested()) watch.wake.wait_for(watch.mu, poll);
  }
  page.Stop();
  server.join();
  if (outcome && *outcome) {
    std::printf("Taking over: this process now holds the data file\n");
    std::fflush(stdout);
    return outcome;
  }
  if (!outcome) return outcome;
  MutexLock lk(watch.mu);
  if (!watch.served) return Fail(watch.served.error());
  return outcome;
}

}  // namespace vl
