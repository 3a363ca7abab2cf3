#include "server/sync_handlers.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "codec/json.h"
#include "data/app_config.h"
#include "data/held_deletions.h"
#include "data/removal_hold.h"
#include "data/run_outcomes.h"
#include "data/sync_config.h"
#include "data/sync_run.h"
#include "data/users.h"
#include "log/log.h"
#include "server/auth.h"
#include "server/cookies.h"
#include "server/messages.h"
#include "server/responses.h"
#include "store/store.h"
#include "sync/engine.h"
#include "sync/preview.h"
#include "sync/removal.h"
#include "sync/report.h"
#include "sync/run_logs.h"
#include "sync/schedule.h"
#include "util/interval.h"

namespace vl {
namespace {

// The next-sync record with "interval" as d.hh:mm text; members keep their
// order ("date", "scheduleEnabled", "interval").
Result<std::string> nextSyncJSON() {
  const NextSync next = GetNextSync();
  return json::SetMember(json::Encode(next), "interval", json::Quote(DaysHoursMinutes(next.Interval)));
}

void answerNextSync(http::Response& w) {
  auto body = nextSyncJSON();
  if (isErr(body, w)) return;
  WriteJSON(w, *body);
}

std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The file name up to (not including) its last ".", then `extension`.
std::string downloadName(const std::string& path, std::string_view extension) {
  std::string name = baseName(path);
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return name + std::string(extension);
}

// The extension of the configured log file path, from its last "." (none
// when its file name has no dot).
std::string logExtension(const ConfigFile& config) {
  const std::string name = baseName(config.Get().LogFilePath);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Where to send the browser back to when a download cannot be produced: the
// page the link was on when the Referer names one of ours, else `fallback`.
std::string backTo(const http::Request& r, const std::string& fallback) {
  std::string ref = r.Header("Referer");
  if (ref.empty()) return fallback;
  std::string_view rest = ref;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    const std::string ownHost = r.Header("Host");
    if (ownHost.empty() || host != ownHost || slash == std::string_view::npos) return fallback;
    rest.remove_prefix(slash);
  }
  // Only a plain path of this application: no scheme-relative "//", no
  // back-slashes or control characters that a browser may read otherwise.
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (!path.starts_with("/") || path.starts_with("//")) return fallback;
  // A page, never an operation: a link that failed must not be sent back
  // to itself (or any other download) in a loop.
  if (path.starts_with("/sync/") || path == r.Path) return fallback;
  for (char c : path) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return fallback;
  }
  return std::string(path);
}

// Serves a produced file, or sets the "no file" flash and sends the browser
// back (303) when there is none or it cannot be served.
void serveProduced(http::Response& w, http::Request& r, const Result<std::string>& file, std::string_view extension,
                   const char* what, const std::string& fallbackPage) {
  if (file) {
    Download d;
    d.path = *file;
    d.fileName = downloadName(*file, extension);
    d.contentType = r.Header("Content-Type");
    d.removeAfter = true;
    if (ServeDownload(w, r, d)) return;
  }
  // Path "/": without it the browser would send the message back only to
  // addresses under the download's own folder, never to the page.
  Cookie c;
  c.Name = msg::DataLoadFail.Name;
  c.Value = msg::DataLoadFail.Text;
  c.Value.replace(c.Value.find("%s"), 2, what);
  c.Path = "/";
  c.Expires = Time::NowUTC().Add(std::chrono::seconds(2));
  SetCookie(w, c);
  http::Redirect(w, r, backTo(r, fallbackPage), 303);
}

// {"error": text}, the failure answer the page scripts read.
std::string errorJSON(const std::string& text) { return "{\"error\":" + json::Quote(text) + "}"; }

constexpr const char* kRemovalWhileRunning =
    "Not removed: a sync is running. Nothing was changed; try again once it has finished.";

bool runActive() {
  const std::string status = Run().Snapshot().Status;
  return status == kRunStarting || status == kRunRunning;
}

}  // namespace

void handleSyncUsers(http::Response& w, http::Request&, ServiceData& data) {
  if (StartSync(LoadSyncConfig(data.config)) == SyncStart::kHeld) {
    // The page shows the error; a run record would show nothing new.
    WriteJSON(w, errorJSON(RemovalHoldMessage(GetRemovalHold(data.store))), 409);
    return;
  }
  WriteJSON(w, Run().JSON());
}

void handlePreviousSyncLog(http::Response& w, http::Request& r, ServiceData& data) {
  const std::string syncId = r.PathParam("syncId");
  auto file = PreviousSyncLog(data, syncId);
  if (file) LogId(kDebug, syncId, Sprintf("Previous Sync File: %s", file->c_str()), Echo::kFileOnly);
  serveProduced(w, r, file, logExtension(data.config), "Previous Sync Log", "/logs");
}

void handlePreviousSyncList(http::Response& w, http::Request&, ServiceData& data) {
  WriteJSONValue(w, SyncRunList{GetSyncRunList(data.store)});
}

void handleNextSync(http::Response& w, http::Request&) { answerNextSync(w); }

void handleSyncScheduleToggle(http::Response& w, http::Request&) {
  ToggleSyncSchedule();
  answerNextSync(w);
}

void handleSyncClearCache(http::Response& w, http::Request&, ServiceData& data) {
  if (auto st = ClearGroupAndUserCache(data.store); !st) {
    // The text is escaped: it quotes a cached record, whose own quotes
    // would otherwise end the string early and break the JSON.
    http::Error(w, "{\"error\": " + json::Quote(st.error().Text()) + "}", 500);
    return;
  }
  WriteJSONValue(w, GetCacheStats(data.store));
}

void handleGetUserData(http::Response& w, http::Request&, ServiceData& data) {
  const Result<UserData> user = GetVornUserData(data);
  if (!user) {
    WriteJSON(w, errorJSON(user.error().Text()), 500);
    return;
  }
  WriteJSONValue(w, *user);
}

void handleRemoveVornData(http::Response& w, http::Request& r, ServiceData& data) {
  if (isErr(r.ParseForm(), w)) return;
  // Refused at once while a run goes on, before the slow reads below; the
  // engine's own refusal further down covers a run that starts meanwhile.
  if (runActive()) {
    WriteJSON(w, errorJSON(kRemovalWhileRunning), 409);
    return;
  }
  // The typed words must name the counts as they are now.
  const Result<UserData> user = GetVornUserData(data);
  if (!user) {
    WriteJSON(w, errorJSON(user.error().Text()), 500);
    return;
  }
  if (!RemovalConfirmed(r.FormValue("confirmation"), user->VornGroupCount, user->VornUserCount)) {
    WriteJSON(w, errorJSON("Not removed: to confirm, type \"" + user->Confirmation + "\""), 400);
    return;
  }
  switch (StartVornDataRemoval()) {
    case SyncStart::kStarted:
      WriteJSON(w, R"({"status":200,"redirect":"/status"})");
      return;
    case SyncStart::kStopping:
      WriteJSON(w, errorJSON("Not removed: the service is stopping"), 503);
      return;
    case SyncStart::kBusy:
    case SyncStart::kHeld:  // never for a removal run
      WriteJSON(w, errorJSON(kRemovalWhileRunning), 409);
      return;
  }
}

void handleGetUserDataReport(http::Response& w, http::Request& r, ServiceData& data) {
  serveProduced(w, r, VornDataReport(data), ".csv", "Vorn Data Removal Report", "/removevorndata");
}

void handleSyncPreview(http::Response& w, http::Request&, ServiceData& data) {
  // A run started now would not start at all.
  if (const RemovalHold hold = GetRemovalHold(data.store); hold.Held) {
    WriteJSON(w, errorJSON(RemovalHoldMessage(hold)), 409);
    return;
  }
  const PreviewOutcome out = PreviewSync(LoadSyncConfig(data.config));
  switch (out.State) {
    case PreviewState::kReady:
      WriteJSONValue(w, out.Preview);
      return;
    case PreviewState::kSyncActive:
      WriteJSON(w, "{\"error\":" + json::Quote(out.Problem.Text()) + "}", 409);
      return;
    case PreviewState::kFailed:
      WriteJSON(w, "{\"error\":" + json::Quote(out.Problem.Text()) + "}", 500);
      return;
  }
}

namespace {

constexpr const char* kHeldListChanged =
    "The held deletions have changed since this page was loaded; reload it to see the current list.";

// The stored list when it is the offered one the page showed.
Result<HeldDeletions> offeredList(http::Request& r, const StoreSlot& store) {
  if (auto st = r.ParseForm(); !st) return Fail(st.error());
  auto held = GetHeldDeletions(store);
  if (!held) return Fail(held.error());
  const std::string shown = r.FormValue("fingerprint");
  if (!held->Offered() || shown.empty() || shown != held->Fingerprint) {
    return Fail(Error(kHeldListChanged, ErrorKind::kInvalidArgument));
  }
  return held;
}

// Answers the failure of offeredList; true when there was one.
bool heldListRefused(const Result<HeldDeletions>& held, http::Response& w) {
  if (held) return false;
  if (held.error().Kind() == ErrorKind::kInvalidArgument) {
    WriteJSON(w, errorJSON(held.error().Text()), 409);
  } else {
    WriteJSON(w, errorJSON(held.error().Text()), 500);
  }
  return true;
}

}  // namespace

void handleGetHeldDeletions(http::Response& w, http::Request&, ServiceData& data) {
  auto held = GetHeldDeletions(data.store);
  if (!held) {
    WriteJSON(w, errorJSON(held.error().Text()), 500);
    return;
  }
  const bool offered = held->Offered();
  if (!offered) held->Objects.clear();
  std::string body = json::Encode(*held);
  body = json::SetMember(body, "offered", offered ? "true" : "false").value_or(body);
  WriteJSON(w, body);
}

void handleApproveHeldDeletions(http::Response& w, http::Request& r, ServiceData& data) {
  const Result<HeldDeletions> held = offeredList(r, data.store);
  if (heldListRefused(held, w)) return;
  if (runActive()) {
    WriteJSON(w, errorJSON("Not deleted: a sync is running. Try again once it has finished."), 409);
    return;
  }
  auto approved = std::make_shared<ApprovedDeletions>();
  approved->Objects = held->Objects;
  approved->Fingerprint = held->Fingerprint;
  approved->By = data.config.Get().LocalAdminName;
  Log(kInfo,
      Sprintf("Held deletions approved by %s: %zu objects held by run %s", approved->By.c_str(),
              approved->Objects.size(), held->RunId.c_str()),
      Echo::kConsole);
  switch (StartSync(LoadSyncConfig(data.config), SyncStartOptions{.Approved = approved})) {
    case SyncStart::kStarted:
      WriteJSON(w, R"({"status":200,"redirect":"/status"})");
      return;
    case SyncStart::kStopping:
      WriteJSON(w, errorJSON("Not deleted: the service is stopping"), 503);
      return;
    case SyncStart::kHeld:
      WriteJSON(w, errorJSON(RemovalHoldMessage(GetRemovalHold(data.store))), 409);
      return;
    case SyncStart::kBusy:
      WriteJSON(w, errorJSON("Not deleted: a sync is running. Try again once it has finished."), 409);
      return;
  }
}

void handleKeepHeldDeletions(http::Response& w, http::Request& r, ServiceData& data) {
  const Result<HeldDeletions> held = offeredList(r, data.store);
  if (heldListRefused(held, w)) return;
  auto dismissed = DismissHeldDeletions(data.store, held->Fingerprint);
  if (!dismissed) {
    WriteJSON(w, errorJSON(dismissed.error().Text()), 500);
    return;
  }
  if (!*dismissed) {
    WriteJSON(w, errorJSON(kHeldListChanged), 409);
    return;
  }
  Log(kInfo,
      Sprintf("Held deletions kept by %s: %zu objects held by run %s stay until the held set changes",
              data.config.Get().LocalAdminName.c_str(), held->Objects.size(), held->RunId.c_str()),
      Echo::kConsole);
  WriteJSON(w, R"({"status":200})");
}

// ---- per-object outcomes of a run

namespace {

// The outcomes of run `syncId`: the stored ones; an empty list for a run
// that is known but saved none (the current run, a run from before they
// were kept); nullopt for an unknown run.
std::optional<RunOutcomes> outcomesOf(const StoreSlot& store, const std::string& syncId) {
  if (syncId.empty()) return std::nullopt;
  if (auto stored = LoadRunOutcomes(store, syncId)) return std::move(*stored);
  RunOutcomes none;
  none.SyncId = syncId;
  if (Run().Snapshot().Id == syncId) return none;
  auto db = store.Get();
  auto value = db ? db->GetVal(kSyncKeyPrefix + syncId) : Result<std::string>(Fail("the data store is not open"));
  if (!value) return std::nullopt;
  SyncRun run;
  (void)json::Decode(*value, run);
  none.Unchanged = run.Counts.Unchanged;
  return none;
}

// The answer for a run id that names no run.
void answerUnknownRun(http::Response& w, const std::string& syncId) {
  WriteJSON(w, errorJSON("No sync run with the id \"" + syncId + "\""), 404);
}

}  // namespace

void handleRunOutcomes(http::Response& w, http::Request& r, ServiceData& data) {
  const std::string syncId = r.PathParam("syncId");
  const std::optional<RunOutcomes> out = outcomesOf(data.store, syncId);
  if (!out) {
    answerUnknownRun(w, syncId);
    return;
  }
  WriteJSONValue(w, *out);
}

void handleRunOutcomesCsv(http::Response& w, http::Request& r, ServiceData& data) {
  const std::string syncId = r.PathParam("syncId");
  const std::optional<RunOutcomes> out = outcomesOf(data.store, syncId);
  if (!out) {
    answerUnknownRun(w, syncId);
    return;
  }
  // The id as a file name: only the characters run ids are made of.
  std::string name = "sync-outcomes-";
  for (char c : syncId) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-') name += c;
  }
  w.SetHeader("Content-Type", "text/csv; charset=utf-8");
  w.SetHeader("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(OutcomesCsv(*out));
}

}  // namespace vl
