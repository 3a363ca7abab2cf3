#include "app/startup.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/clean_start.h"
#include "app/dev_defaults.h"
#include "app/service.h"
#include "app/shutdown.h"
#include "app/standby.h"
#include "base/strings.h"
#include "data/app_config.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/interval.h"
#include "store/store.h"
#include "data/sync_config.h"
#include "base/test_mode.h"
#include "log/log.h"
#include "server/operator_settings.h"
#include "sync/schedule.h"
#include "version/version.h"

namespace vl {
namespace {

bool holdsData(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Error orphanedDataError(const std::string& confPath, const std::string& dataPath) {
  return Error(Sprintf("No app config file at %s, but the data file %s holds data. If the app config file was moved "
                       "(App Configuration page), start with -conf-path naming its new location (and -data-path, "
                       "-log-path likewise). To discard the data and start afresh, start with -clean true.",
                       confPath.c_str(), dataPath.c_str()),
               ErrorKind::kInvalidArgument);
}

// Builds the configuration of a first start from the flags.
Status createConfig(ServiceData& data, const Flags& flags) {
  auto useTLS = ParseBool(FlagOr(flags, "app-use-tls"));
  if (!useTLS) return Fail(useTLS.error());
  auto batch = ParseInt(FlagOr(flags, "batch-size"));
  if (!batch) return Fail(batch.error());
  auto intervalMs = ParseInt(FlagOr(flags, "sync-interval"));
  if (!intervalMs) return Fail(intervalMs.error());
  // Round-trip through the "d.hh:mm" text: checks the bounds and drops
  // seconds, so the stored interval is whole minutes.
  auto interval = ParseInterval(DaysHoursMinutes(*intervalMs), kMinSyncIntervalMs, kMaxSyncIntervalMs);
  if (!interval) return Fail(interval.error());

  AppConfig cfg;
  cfg.LocalAdminName = "admin";
  cfg.AppConfigFilePath = data.config.Get().AppConfigFilePath;
  cfg.DataFilePath = FlagOr(flags, "data-path");
  cfg.LogFilePath = FlagOr(flags, "log-path");
  cfg.BatchSize = static_cast<int>(*batch);
  cfg.SyncInterval = *interval;
  cfg.VornHost = FlagOr(flags, "vorn-host");
  cfg.VornPort = FlagOr(flags, "vorn-port");
  cfg.AesKey = GenerateRand(32);
  cfg.AppUseTLS = *useTLS;
  cfg.TLSCertPath = FlagOr(flags, "tls-cert-path");
  cfg.TLSKeyPath = FlagOr(flags, "tls-key-path");
  cfg.Theme = "default";
  // The new file names the data file and holds the key of its secrets:
  // written only once the data file is ours.
  if (auto st = data.store.Claim(cfg.DataFilePath); !st) return st;
  data.config.Set(cfg);

  std::printf("Creating app config file: %s\n", cfg.AppConfigFilePath.c_str());
  std::fflush(stdout);
  return data.config.Save(cfg);
}

// The command line, then the service: started, serving until `stop`, and
// stopped. Sets `exitCode` when the process ends without an error.
Status run(int argc, char** argv, std::stop_token stop, int& exitCode) {
  std::printf("%s\n", ReleaseVersion);
  std::fflush(stdout);

  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedCommandLine parsed = getCommandLineFlags(argc > 0 ? argv[0] : "vornlink", args);
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.errText.c_str(), stderr);
    exitCode = parsed.exitCode;
    return Ok();
  }
  const Flags& flags = parsed.flags;
  if (flags.contains("v")) {
    exitCode = 0;
    return Ok();
  }

  std::printf("Starting up...\n");
  std::fflush(stdout);
  // Made before the standby wait, whose claim on the data file it keeps.
  auto data = std::make_unique<ServiceData>();
  if (ParseBoolOrFalse(FlagOr(flags, "standby"))) {
    auto claimed = WaitAsStandby(*data, flags, stop);
    if (!claimed) return Fail(claimed.error());
    if (!*claimed) {
      std::printf("Stopped on standby\n");
      std::fflush(stdout);
      exitCode = 0;
      return Ok();
    }
  }
  auto service = Service::Start(std::move(data), flags, parsed.given);
  if (!service) return Fail(service.error());
  Status served = Ok();
  {
    // Runs at once when the stop was requested already; Serve then returns
    // Ok without accepting anything.
    std::stop_callback onStop(stop, [&s = **service] { s.StopServing(); });
    served = (*service)->Serve();
  }
  if (!served) return served;
  exitCode = 0;
  return Ok();
}

}  // namespace

Status writeConfigSettings(ServiceData& data, const Flags& flags) {
  const std::string path = data.config.Get().AppConfigFilePath;
  if (ParseBoolOrFalse(FlagOr(flags, "clean")) && FileExists(path)) {
    if (auto st = cleanStart(data); !st) return st;
  }
  if (FileExists(path)) {
    if (auto st = data.config.Load(); !st) return st;
    // Claimed before anything is written, so that a second process on the
    // same data file stops here and leaves both files as they are.
    return data.store.Claim(data.config.Get().DataFilePath);
  }
  // No settings file, but a data file with content: its settings file was
  // moved or lost. A new one would bring a new key that cannot read the
  // stored secrets, and an empty admin password that whoever reaches the
  // port could set.
  const std::string dataPath = FlagOr(flags, "data-path");
  if (holdsData(dataPath)) {
    if (!ParseBoolOrFalse(FlagOr(flags, "clean"))) return Fail(orphanedDataError(path, dataPath));
    if (auto st = cleanStartWithoutConfig(data.store, dataPath, FlagOr(flags, "log-path")); !st) return st;
  }
  return createConfig(data, flags);
}

Status applySelectedFlags(ServiceData& data, const Flags& flags, const std::set<std::string>& given) {
  if (auto st = applyMonitoringFlags(flags); !st) return st;
  if (flags.contains("test-mode")) {
    SetTestMode(true);
    SetLogLevel(kDebug);
    Log(kDebug, "****** test-mode ******", Echo::kConsole);
  }
  if (std::string devConfig = FlagOr(flags, "dev-config"); !devConfig.empty()) {
    if (auto st = writeDevConfig(data.config, devConfig, FlagOr(flags, "clean")); !st) return st;
  }
  if (auto st = ApplyConnectionFlags(data.config, FlagOr(flags, "vorn-use-tls"),
                                     FlagOr(flags, "ad-tls-insecure-skip-verify"));
      !st) {
    return st;
  }
  // Given: replaces the configured limit ("off" clears it). Not given: the
  // configuration's value stays, and a configuration without one is
  // written exactly as before.
  std::optional<DeletionLimit> limit;
  if (std::string text = FlagOr(flags, "deletion-limit"); !text.empty()) {
    auto parsed = DeletionLimit::Parse(text);
    if (!parsed) return Fail(parsed.error());
    limit = *parsed;
  }
  auto st = data.config.Update([&](AppConfig& cfg) {
    cfg.VornHost = FlagOr(flags, "vorn-host");
    cfg.VornPort = FlagOr(flags, "vorn-port");
    if (limit) cfg.DeletionLimit = *limit;
  });
  if (!st) return st;
  if (auto applied = ApplyStartupOperatorSettings(data.config, flags, given); !applied) return applied;
  if (ParseBoolOrFalse(FlagOr(flags, "enable-sync-schedule"))) StartSyncSchedule();
  return Ok();
}

int RunMain(int argc, char** argv) {
  int exitCode = -1;
  Status st = BlockStopSignals();
  std::unique_ptr<StopSignals> signals;
  std::stop_source stop;
  if (st) {
    auto started = StopSignals::Start(stop);
    if (started) {
      signals = std::move(*started);
    } else {
      st = Fail(started.error());
    }
  }
  if (st) st = run(argc, argv, stop.get_token(), exitCode);
  if (!st) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    exitCode = 1;
  }
  if (exitCode < 0) exitCode = 1;
  return exitCode;
}

}  // namespace vl
