// DESIGN: threads of a sync run.
//
//  - StartSync runs on its caller's thread (a web request, the schedule's
//    tick loop, the cloud-data removal task). Under the run record's lock it
//    checks that no run is starting or running and resets the record, in one
//    step, so of two simultaneous callers exactly one starts a run. The
//    gathering step then runs on the same thread.
//  - The status notifier (data/current_run.h) pushes the record every 300 ms
//    from its own threads until the run reaches 100 %.
//  - If gathering succeeds, one background thread runs the four tasks in
//    sequence. It belongs to the process-wide engine below and is joined
//    before the next run's background thread starts (by then it has at most
//    its final push left) or by WaitForSyncRun.
//  - Each task queues its batches, in order, to the process-wide pool of 20
//    long-lived batch workers and waits for all of them before the next
//    task begins (sync/batches.h), so deletions never overlap additions.
//
// Only the thread running the current step writes the run record's fields;
// batch threads write only their own batch counters (shared BatchMap
// handles). A run's final record is saved from a copy taken in the same
// locked step that sets its final status, so a new run starting at that
// moment can never be saved in its place.
#include "sync/engine.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "data/app_config.h"
#include "data/crypto.h"
#include "data/current_run.h"
#include "data/print.h"
#include "log/log.h"
#include "status/perf.h"
#include "sync/batches.h"
#include "sync/deletions.h"
#include "sync/snapshot.h"
#include "sync/tasks.h"
#include "cloud/objects.h"

namespace vl {
namespace {

// The run status of a run whose tasks counted failed items (see EndRun).
constexpr const char* kRunFailures = "Failures";

struct Engine {
  std::mutex mu;            // guards background
  std::thread background;   // the current run's task sequence
};

// Never destroyed: a run may still be going when the process exits.
Engine& engine() {
  static Engine* e = new Engine;
  return *e;
}

bool isBusy(const SyncRun& r) { return r.Status == kRunRunning || r.Status == kRunStarting; }

void resetRecord(SyncRun& r) {
  r.Status = kRunStarting;
  r.StatusMessages.emplace();
  r.PercentComplete = 0;
  r.TotalTime = SyncTime{Time::NowUTC(), 0};
  r.Id = PseudoUuid();
  r.SyncTasks = SyncTasks{};
  for (SyncTaskField f : {&SyncTasks::GatherData, &SyncTasks::AddUpdateUsers, &SyncTasks::DeleteUsers,
                          &SyncTasks::AddUpdateGroups, &SyncTasks::DeleteGroups}) {
    SyncTask& t = r.SyncTasks.*f;
    t.Status = kTaskNotStarted;
    t.StatusMessages.emplace();
  }
  r.SyncTasks.GatherData.Items = 6;
}

void publishReset() {
  Run().SendStatus();
  Run().StartStatusNotifier();
}

// Sets the run's final state in one locked step and saves that state (a
// copy), then pushes the current record.
void endRun(const std::function<void(SyncRun&)>& finalState) {
  SyncRun final = Run().Update([&](SyncRun& r) {
    finalState(r);
    r.updateStatus();
    return r;
  });
  (void)final.Save();
  Run().SendStatus();
}

void writeSyncPerf(const PerfDataEntry& e) {
  syncPerf().Update([&](SyncServicePerformance& p) { p.SyncUsers = e; });
}

std::string membersText(const NullableList<Shared<User>>& members) { return FormatPlusV(members); }
std::string groupsText(const NullableList<Shared<Group>>& groups) { return FormatPlusV(groups); }
const char* tf(bool b) { return b ? "true" : "false"; }

void logGroup(const std::string& runId, const char* what, const Group& g) {
  LogId(kInfo, runId,
        Sprintf("%s Attributes: id=%lld, externalId=%s, displayName=%s, distinguishedName=%s, device=%s, "
                "description=%s, members=%s",
                what, static_cast<long long>(g.Id), g.ExternalId.c_str(), g.DisplayName.c_str(),
                g.DistinguishedName.c_str(), tf(g.Device), g.Description.c_str(), membersText(g.Members).c_str()),
        false);
}

void logUser(const std::string& runId, const char* what, const User& u) {
  LogId(kInfo, runId,
        Sprintf("%s Attributes: id=%lld, externalId=%s, userName=%s, name=%s, emails=%s, phoneNumbers=%s, "
                "groups=%s",
                what, static_cast<long long>(u.Id), u.ExternalId.c_str(), u.UserName.c_str(),
                FormatV(u.Name).c_str(), FormatV(u.Emails).c_str(), FormatV(u.PhoneNumbers).c_str(),
                groupsText(u.Groups).c_str()),
        false);
}

// The background sequence of one run.
void runTasks(GatheredSyncData data, std::shared_ptr<RunCredentials> cloud) {
  const std::string runId = CurrentRunId();
  struct Step {
    const char* start;
    const char* done;
    const char* failedOn;
    std::function<void()> run;
  };
  std::vector<Group> processed;
  const Step steps[] = {
      {"Sync adGroups start", "Sync adGroups done", "Sync Groups",
       [&] { processed = syncGroups(data.SelectedGroups, *cloud); }},
      {"Sync users start", "Sync users done", "Sync Users",
       [&] { syncUsers(std::move(data.DirectoryUsers), data.CachedUsers, processed, *cloud); }},
      {"Delete adGroups start", "Delete adGroups done", "Delete Groups",
       [&] { deleteGroups(data.GroupsToDelete, *cloud, data.GroupDeletionsHeld); }},
      {"Delete users start", "Delete users done", "Delete Users",
       [&] { deleteUsers(data.UsersToDelete, *cloud, data.UserDeletionsHeld); }},
  };
  for (const Step& step : steps) {
    LogId(kInfo, runId, step.start, true);
    step.run();
    LogId(kInfo, runId, step.done, true);
    const bool failed = Run().Update([](SyncRun& r) { return r.Status == kRunFailed; });
    if (failed) {
      LogId(kInfo, runId, Sprintf("Sync Complete, failed on %s", step.failedOn), true);
      endRun([](SyncRun& r) { r.PercentComplete = 100; });
      return;
    }
  }
  // A run whose tasks counted failed items is not reported as a clean
  // success: it ends "Failures" rather than "Complete".
  const bool failures = Run().Update([](SyncRun& r) {
    const SyncTasks& t = r.SyncTasks;
    for (const SyncTask* task : {&t.AddUpdateGroups, &t.AddUpdateUsers, &t.DeleteGroups, &t.DeleteUsers}) {
      if (task->Status == kTaskFailures) return true;
    }
    return false;
  });
  LogId(kInfo, runId, failures ? "Sync Complete, Sync Failures occurred" : "Sync Complete", true);
  endRun([failures](SyncRun& r) { r.Status = failures ? kRunFailures : kRunComplete; });
}

// runTasks, made sure to end the run whatever escapes it.
void backgroundMain(GatheredSyncData data, std::shared_ptr<RunCredentials> cloud) {
  try {
    runTasks(std::move(data), std::move(cloud));
  } catch (const std::exception& e) {
    LogId(kError, CurrentRunId(), Sprintf("Sync aborted: %s", e.what()), true);
    endRun([](SyncRun& r) {
      r.Status = kRunFailed;
      r.PercentComplete = 100;
    });
  }
}

void startBackground(GatheredSyncData data, std::shared_ptr<RunCredentials> cloud) {
  Engine& e = engine();
  std::lock_guard lock(e.mu);
  if (e.background.joinable()) e.background.join();
  e.background = std::thread(backgroundMain, std::move(data), std::move(cloud));
}

// The gathering step's bookkeeping.
class Gathering {
 public:
  Gathering() : runId_(CurrentRunId()) { startTask(kTask, Time::NowUTC()); }

  const std::string& RunId() const { return runId_; }

  void Step(const char* message) {
    LogId(kInfo, runId_, message, true);
    Run().Update([&](SyncRun& r) { (r.SyncTasks.*kTask).AddStatusMessage(message); });
  }
  void Processed() {
    Run().Update([](SyncRun& r) { ++(r.SyncTasks.*kTask).ProcessedItems; });
  }
  // The fatal path: answers the error to return.
  Error Fatal(const char* message, const Error& cause) {
    Error out = reportFatalGatherDataErr(message, kTask);
    LogId(kError, runId_, Sprintf("%s: %s", message, cause.Text().c_str()), true);
    finishTask(kTask, "gatherSyncData", nullptr);
    return out;
  }
  void Succeed() {
    Step("Done");
    finishTask(kTask, "gatherSyncData", kTaskSuccess);
  }

 private:
  static constexpr SyncTaskField kTask = &SyncTasks::GatherData;
  const std::string runId_;
};

Result<GatheredSyncData> gatherWith(const SyncConfig& config, RunCredentials& cloud, SyncStartOptions options);

}  // namespace

// ---- orchestration

void resetSyncRun() {
  Run().Update([](SyncRun& r) { resetRecord(r); });
  publishReset();
}

void WaitForSyncRun() {
  Engine& e = engine();
  std::lock_guard lock(e.mu);
  if (e.background.joinable()) e.background.join();
}

void StartSync(SyncConfig config, SyncStartOptions options) {
  const bool started = Run().Update([](SyncRun& r) {
    if (isBusy(r)) return false;
    resetRecord(r);
    return true;
  });
  if (!started) {
    Log(kInfo, "SyncStart() invoked while is sync already running.  New sync will not be started.", true);
    return;
  }
  PerfTimer timer(writeSyncPerf, "vl::StartSync");
  publishReset();
  const std::string runId = CurrentRunId();
  LogId(kInfo, runId, "Starting directory user sync to Vorn...", true);

  auto cloud = std::make_shared<RunCredentials>(config.VornConnParams);
  Result<GatheredSyncData> data = Fail("gathering did not finish");
  try {
    data = gatherWith(config, *cloud, options);
  } catch (const std::exception& e) {
    data = Fail(Sprintf("gathering aborted: %s", e.what()));
  }
  if (!data) {
    LogId(kError, runId, Sprintf("Sync failed to gather sync data: %s", data.error().Text().c_str()), true);
    endRun([](SyncRun& r) {
      r.Status = kRunFailed;
      r.PercentComplete = 100;
    });
    return;
  }

  Run().Update([&](SyncRun& r) {
    r.SyncTasks.AddUpdateUsers.Items = static_cast<int64_t>(data->DirectoryUsers.size());
    r.SyncTasks.DeleteUsers.Items = static_cast<int64_t>(data->UsersToDelete.size());
    r.SyncTasks.AddUpdateGroups.Items = static_cast<int64_t>(data->SelectedGroups.size());
    r.SyncTasks.DeleteGroups.Items = static_cast<int64_t>(data->GroupsToDelete.size());
    r.Status = kRunRunning;
  });
  setBatchSize(AppCfg().BatchSize);
  // The run's own copy, saved before the background task can end it.
  SyncRun running = Run().Snapshot();
  (void)running.Save();
  startBackground(std::move(*data), std::move(cloud));
  Run().SendStatus();
}

// ---- gathering

namespace {

// The external id in a cache key ("user:<id>" -> "<id>").
std::string_view idOfKey(std::string_view key, std::string_view prefix) { return key.substr(prefix.size()); }

// Drops the cache entries (keys of `cache`, listed before the refresh) of
// objects that a complete listing of the cloud does not hold.
template <class T>
void dropVanished(const std::map<std::string, T>& cache, const std::map<std::string, T>& cloud,
                  std::string_view prefix, const char* what) {
  for (const auto& [key, record] : cache) {
    const std::string_view id = idOfKey(key, prefix);
    if (cloud.contains(std::string(id))) continue;
    Log(kInfo, Sprintf("%s no longer in Vorn, removing from app cache: %s", what, key.c_str()), false);
    (void)processDelete(key);
  }
}

// The sorted cloud ids of a group list.
std::vector<int64_t> groupIds(const std::vector<Shared<Group>>& groups) {
  std::vector<int64_t> ids;
  ids.reserve(groups.size());
  for (const Group& g : groups) ids.push_back(g.Id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The group list a refreshed user's cache entry keeps (see the header): the
// cached one while the cloud's report agrees with it or says nothing, else
// none. A cloud that echoes the groups it was sent and one that reports
// real memberships both disagree after a membership call that failed,
// since the entry then holds no list (batches.cc).
NullableList<Shared<Group>> knownGroups(const User* cached, const User& cloud) {
  if (cached == nullptr || !cached->Groups) return std::nullopt;
  if (!cloud.Groups) return cached->Groups;
  if (groupIds(*cached->Groups) != groupIds(*cloud.Groups)) return std::nullopt;
  return cached->Groups;
}

Result<std::map<std::string, Group>> refreshGroupCache(RunCredentials& cloudConn,
                                                       const std::map<std::string, Group>& directoryGroupsByExtId) {
  auto before = GetGroupHashes();
  if (!before) return Fail(before.error());
  VornListing<Group> cloud = GetVornGroups(cloudConn.Params());
  if (!cloud.Outcome) return Fail(cloud.Outcome.error());
  dropVanished(*before, cloud.Items, kGroupKeyPrefix, "Group");
  for (auto& [extId, group] : cloud.Items) {
    auto dir = directoryGroupsByExtId.find(extId);
    if (dir == directoryGroupsByExtId.end()) continue;
    group.DistinguishedName = dir->second.DistinguishedName;
    (void)group.Save();  // a failure is logged by Save and does not stop the refresh
  }
  return GetGroupHashes();
}

Result<std::map<std::string, User>> refreshUserCache(RunCredentials& cloudConn,
                                                     const Result<std::set<std::string>>& directoryUserIds) {
  auto before = GetUserHashes();
  if (!before) return Fail(before.error());
  VornListing<User> cloud = GetVornUsers(cloudConn.Params());
  if (!cloud.Outcome) return Fail(cloud.Outcome.error());
  if (!directoryUserIds) {
    Log(kError, "Error getting all users from AD, returning empty user list.", true);
    return Fail(directoryUserIds.error());
  }
  dropVanished(*before, cloud.Items, kUserKeyPrefix, "User");
  for (auto& [extId, user] : cloud.Items) {
    if (!directoryUserIds->contains(extId)) continue;
    auto cached = before->find(kUserKeyPrefix + extId);
    user.Groups = knownGroups(cached == before->end() ? nullptr : &cached->second, user);
    if (auto st = user.Save(); !st) {
      Log(kError,
          Sprintf("Could not save user to cache, Directory UUID: %s, Vorn ID: %lld, error: %s", extId.c_str(),
                  static_cast<long long>(user.Id), st.error().Text().c_str()),
          false);
    }
  }
  return GetUserHashes();
}

}  // namespace

Result<std::map<std::string, Group>> GetFilteredVornGroupList(const SyncConfig& config) {
  RunCredentials cloud(config.VornConnParams);
  return refreshGroupCache(cloud, DirectoryGroupsByExtId());
}

Result<std::map<std::string, User>> GetFilteredVornUserList(const SyncConfig& config) {
  RunCredentials cloud(config.VornConnParams);
  return refreshUserCache(cloud, DirectoryUserIds(config));
}

Result<GatheredSyncData> gatherSyncData(const SyncConfig& config, SyncStartOptions options) {
  RunCredentials cloud(config.VornConnParams);
  return gatherWith(config, cloud, options);
}

namespace {

// Up to ten DNs, for a log line.
std::string someDNs(const std::vector<std::string>& dns) {
  std::string out;
  for (size_t i = 0; i < dns.size() && i < 10; ++i) out += (i == 0 ? "" : "; ") + dns[i];
  if (dns.size() > 10) out += "; ...";
  return out;
}

// Entries without an external id: logged once, and the deletions they make
// unsafe held back.
void holdForMissingIds(const DirectorySnapshot& dir, const SyncConfig& config, const std::string& runId,
                       GatheredSyncData& out) {
  const DirectorySnapshot::MissingIds m = dir.Missing(config);
  const size_t total = m.GroupDNs.size() + m.UserDNs.size();
  if (total == 0) return;
  std::vector<std::string> dns = m.GroupDNs;
  dns.insert(dns.end(), m.UserDNs.begin(), m.UserDNs.end());
  LogId(kError, runId,
        Sprintf("Left out of this run: %zu directory entries without an external id (attribute \"%s\"), "
                "%zu groups and %zu users: %s",
                total, config.ExternalIdAttr().c_str(), m.GroupDNs.size(), m.UserDNs.size(), someDNs(dns).c_str()),
        true);
  auto reason = [&](const char* kind, size_t n) {
    return Sprintf("No %s deleted: %zu directory %s no external id (attribute \"%s\"), so departed %s cannot be "
                   "told apart",
                   kind, n, n == 1 ? "entry has" : "entries have", config.ExternalIdAttr().c_str(), kind);
  };
  if (m.HoldGroupDeletions) out.GroupDeletionsHeld = reason("groups", total);
  if (m.HoldUserDeletions) out.UserDeletionsHeld = reason("users", total);
}

// The deletion limit: when either kind would exceed it, nothing is deleted.
void holdForDeletionLimit(const DeletionLimit& limit, const std::string& runId, GatheredSyncData& out) {
  const auto groups = static_cast<int64_t>(out.GroupsToDelete.size());
  const auto users = static_cast<int64_t>(out.UsersToDelete.size());
  const auto cachedGroups = static_cast<int64_t>(out.CachedGroups.size());
  const auto cachedUsers = static_cast<int64_t>(out.CachedUsers.size());
  if (limit.Allows(groups, cachedGroups) && limit.Allows(users, cachedUsers)) return;
  auto reason = [&](const char* kind, int64_t n, int64_t cached) {
    return Sprintf("Deletion limit exceeded: this run would delete %lld %s of %lld cached, the limit is %s; "
                   "nothing was deleted",
                   static_cast<long long>(n), kind, static_cast<long long>(cached), limit.Text().c_str());
  };
  if (out.GroupDeletionsHeld.empty()) out.GroupDeletionsHeld = reason("groups", groups, cachedGroups);
  if (out.UserDeletionsHeld.empty()) out.UserDeletionsHeld = reason("users", users, cachedUsers);
  LogId(kError, runId, out.UserDeletionsHeld, true);
  LogId(kError, runId, out.GroupDeletionsHeld, true);
}

Result<GatheredSyncData> gatherWith(const SyncConfig& config, RunCredentials& cloud, SyncStartOptions options) {
  Gathering g;
  const std::string& runId = g.RunId();
  GatheredSyncData out;

  // One read of the directory serves every question of this run.
  g.Step("Get selected directory groups");
  if (!options.RemovalRun && !config.GroupOptionsUnreadable.empty()) {
    // Not the same as nothing selected: deleting on it would delete everything.
    return Fail(g.Fatal("Fatal Error: Could not read the selected groups", Error(config.GroupOptionsUnreadable)));
  }
  const DirectorySnapshot dir = ReadDirectory(config);
  out.SelectedGroups = dir.SelectedGroups(config);
  for (const auto& [id, group] : out.SelectedGroups) logGroup(runId, "AD Group", group);
  g.Processed();

  g.Step("Get filtered directory users");
  if (!dir.Outcome) return Fail(g.Fatal("Fatal Error: Could not get users from AD/LDAP", dir.Outcome.error()));
  out.DirectoryUsers = dir.FilteredUsers(config);
  for (const User& user : out.DirectoryUsers) logUser(runId, "AD User", user);
  if (!options.RemovalRun) holdForMissingIds(dir, config, runId, out);
  g.Processed();

  g.Step("Get group list from Vorn");
  auto groups = refreshGroupCache(cloud, dir.GroupsByExtId());
  if (!groups) return Fail(g.Fatal("Fatal Error: Could not get adGroups from Vorn", groups.error()));
  out.CachedGroups = std::move(*groups);
  for (const auto& [key, group] : out.CachedGroups) logGroup(runId, "Vorn Group", group);
  g.Processed();

  g.Step("Get user list from Vorn");
  auto users = refreshUserCache(cloud, dir.UserIds());
  if (!users) return Fail(g.Fatal("Fatal Error: Could not get users from Vorn", users.error()));
  out.CachedUsers = std::move(*users);
  for (const auto& [key, user] : out.CachedUsers) logUser(runId, "Vorn User", user);
  g.Processed();

  // The departed objects are decided on the cache listings just read (no
  // other writer touches the cache while a run gathers), so the listing
  // errors have already failed the run above.
  g.Step("Find adGroups that should be deleted in Vorn");
  out.GroupsToDelete = departedGroups(out.CachedGroups, out.SelectedGroups);
  for (const Group& group : out.GroupsToDelete) logGroup(runId, "To Delete AD Group", group);
  g.Processed();

  g.Step("Find users that should be deleted in Vorn");
  out.UsersToDelete = departedUsers(out.CachedUsers, out.DirectoryUsers);
  for (const User& user : out.UsersToDelete) logUser(runId, "To Delete AD User", user);
  if (!options.RemovalRun) holdForDeletionLimit(AppCfg().DeletionLimit, runId, out);
  if (!out.GroupDeletionsHeld.empty()) out.GroupsToDelete.clear();
  if (!out.UserDeletionsHeld.empty()) out.UsersToDelete.clear();
  g.Processed();

  g.Succeed();
  return out;
}

}  // namespace

}  // namespace vl
