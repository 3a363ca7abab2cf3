/*
 * Builds the service's parts in dependency order and takes them down in reverse. Start makes the
 * configuration, log, store, alert sender, engine, applied flags and web application one after
 * another, and sets logOpen_ and storeOpen_ only once each succeeds, so Stop undoes only what
 * exists. Stop is guarded by stopped_, so the destructor's call after an explicit Stop does
 * nothing. Serve, StopServing and Port forward to the web application when there is one.
 */
#include "app/service.h"

#include <cstdio>

#include "app/startup.h"
#include "base/strings.h"
#include "data/app_config.h"
#include "store/store.h"
#include "data/sync_run.h"
#include "log/log.h"
#include "server/operator_settings.h"
#include "server/web_app.h"
#include "sync/alerts.h"
#include "sync/engine.h"
#include "sync/run_state.h"
#include "sync/schedule.h"

namespace vl {
Service::Service(std::unique_ptr<ServiceData> data) : data_(std::move(data)) {}

// Passing now as the deadline gives the run no time to end, and the answer is dropped.
Service::~Service() { (void)Stop(std::chrono::steady_clock::now()); }

Result<std::unique_ptr<Service>> Service::Start(std::unique_ptr<ServiceData> data, const Flags& flags,
                                                const std::set<std::string>& given) {
  std::unique_ptr<Service> s(new Service(std::move(data)));
  ServiceData& d = *s->data_;
  // A failing step leaves the parts made so far to the destructor.
  if (auto st = d.config.Init(FlagOr(flags, "conf-path")); !st) return Fail(st.error());
  if (auto st = writeConfigSettings(d, flags); !st) return Fail(st.error());
  // Read only after writeConfigSettings, so the log path comes from the loaded or newly created
  // configuration.
  AppConfig cfg = d.config.Get();

  if (auto st = InitLogger(cfg.LogFilePath, 10, 30); !st) return Fail(st.error());
  // Set after InitLogger succeeds, so Stop never closes a logger that was not opened.
  s->logOpen_ = true;

  if (auto st = d.store.Open(cfg.DataFilePath); !st) return Fail(st.error());
  s->storeOpen_ = true;
  // A failure here is logged, and start-up still goes on.
  if (auto mended = MendInterruptedRuns(d.store); !mended) {
    Log(kError, Sprintf("Could not mark interrupted sync runs failed: %s", mended.error().Text().c_str()), Echo::kConsole);
  }
  // Read again once the store is open, so the admin password is loaded into the current
  // configuration, which Set then stores.
  cfg = d.config.Get();
  if (auto st = d.config.LoadAdminPassword(cfg); !st) return Fail(st.error());
  d.config.Set(cfg);

  AlertSender::Options alertOptions;
  // Reads the setting at each call, not once, so a changed webhook takes effect without a restart.
  // Capturing d is sound because data_ is declared first and so is destroyed after alerts_.
  alertOptions.url = [&d] { return EffectiveSetting(d.config.Get(), OperatorSetting::kAlertWebhook); };
  s->alerts_ = std::make_unique<AlertSender>(std::move(alertOptions));

  s->engine_ = std::make_unique<SyncEngine>(
      SyncEngine::Options{.data = &d, .status = s->status_, .renewals = &s->renewals_, .alerts = s->alerts_.get()});

  // Comes after the engine exists, because these settings may start the sync schedule.
  if (auto st = applySelectedFlags(d, flags, given); !st) return Fail(st.error());

  s->web_ =
      std::make_unique<WebApp>(WebApp::Options{.data = &d, .renewals = &s->renewals_, .status = s->status_});
  // The two flags are joined as they stand, for example "" and ":0" give ":0", which lets the
  // system choose the port.
  if (auto st = ListenAsConfigured(*s->web_, FlagOr(flags, "hostname") + FlagOr(flags, "port")); !st) {
    return Fail(st.error());
  }
  return s;
}

// Without a web application there is nothing to serve, so it answers Ok.
Status Service::Serve() { return web_ ? web_->Serve() : Ok(); }

void Service::StopServing() {
  if (web_) web_->Stop();
}

int Service::Port() const { return web_ ? web_->Port() : 0; }

bool Service::Stop(std::chrono::steady_clock::time_point deadline) {
  // Set before any step, so a second call returns true at once even when the first answered false.
  if (stopped_) return true;
  stopped_ = true;
  // The web application first: no request starts a run or a setting any
  // more. Stopping it hangs up the broker's status channel.
  if (web_) {
    web_->Stop();
    web_.reset();
  }
  ShutdownSyncSchedule();
  // When serving never began, nothing takes the run's pushes either.
  status_->Close();
  bool settled = true;
  if (engine_) {
    // False when the run did not end by the deadline. The remaining parts are stopped anyway.
    settled = engine_->Stop(deadline);
    engine_.reset();
  }
  if (alerts_) {
    alerts_->Stop();
    alerts_.reset();
  }
  if (storeOpen_) {
    // Synchronised here; the store closes once the last operation still
    // holding it lets go.
    if (std::shared_ptr<DataStore> db = data_->store.Get()) {
      if (auto st = db->Engine().SyncIfDirty(); !st) {
        Log(kError, Sprintf("Could not synchronise the data file: %s", st.error().Text().c_str()), Echo::kConsole);
      }
    }
    data_->store.Set(nullptr);
    storeOpen_ = false;
  }
  if (logOpen_) {
    Log(kInfo, "Stopped", Echo::kConsole);
    CloseLogger();
    logOpen_ = false;
  }
  return settled;
}

}  // namespace vl
