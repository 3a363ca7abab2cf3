/*
 * Gathers what a sync run needs: one directory read, then the group and user caches refreshed
 * against complete cloud listings, then the run's plan of deletions, suspensions and holds,
 * returned as GatheredSyncData. A Gathering object tracks the GatherData task in the run record;
 * each of the six steps goes through Step, which fails the gathering once the service is stopping,
 * and ends with Processed. refreshCache walks the cached entries and takes each one's cloud record
 * out of the listing, so whatever is left afterwards is cloud objects with no cache entry. An
 * approval of held deletions reduces the plan to the approved departed objects.
 */
#include "sync/gather.h"

#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "data/app_config.h"
#include "codec/print.h"
#include "store/store.h"
#include "data/held_deletions.h"
#include "data/suspensions.h"
#include "log/log.h"
#include "sync/alerts.h"
#include "sync/engine.h"
#include "sync/outcomes.h"
#include "sync/plan.h"
#include "sync/run_state.h"
#include "sync/snapshot.h"
#include "sync/tasks.h"
#include "cloud/objects.h"
#include "data/service_data.h"

namespace vl {
namespace {

std::string membersText(const NullableList<Shared<User>>& members) { return FormatPlusV(members); }
std::string groupsText(const NullableList<Shared<Group>>& groups) { return FormatPlusV(groups); }
const char* tf(bool b) { return b ? "true" : "false"; }

// Logs every attribute of a group to the log file only, under the run's id; `what` names the list
// the group came from, such as the directory, the cloud or the groups to delete.
void logGroup(const std::string& runId, const char* what, const Group& g) {
  LogId(kInfo, runId,
        Sprintf("%s Attributes: id=%lld, externalId=%s, displayName=%s, distinguishedName=%s, device=%s, "
                "description=%s, members=%s",
                what, static_cast<long long>(g.Id), g.ExternalId.c_str(), g.DisplayName.c_str(),
                g.DistinguishedName.c_str(), tf(g.Device), g.Description.c_str(), membersText(g.Members).c_str()),
        Echo::kFileOnly);
}

void logUser(const std::string& runId, const char* what, const User& u) {
  LogId(kInfo, runId,
        Sprintf("%s Attributes: id=%lld, externalId=%s, userName=%s, name=%s, emails=%s, phoneNumbers=%s, "
                "groups=%s",
                what, static_cast<long long>(u.Id), u.ExternalId.c_str(), u.UserName.c_str(),
                FormatV(u.Name).c_str(), FormatV(u.Emails).c_str(), FormatV(u.PhoneNumbers).c_str(),
                groupsText(u.Groups).c_str()),
        Echo::kFileOnly);
}

// The gathering step's bookkeeping.
class Gathering {
 public:
  // Constructing a Gathering starts the GatherData task, stamped with the current UTC time, and
  // fixes the run id used in every log line of this gathering.
  Gathering() : runId_(CurrentRunId()) { startTask(kTask, Time::NowUTC()); }

  const std::string& RunId() const { return runId_; }

  // Begins a step; with the service stopping, fails the gathering instead
  // (its error is to be returned).
  Status Step(const char* message) {
    // The stop flag is checked at the start of every step, including the final "Done", so a stop
    // ends the gathering as a fatal failure carrying kRunStoppedMessage.
    if (runStopRequested()) return Fail(Fatal(kRunStoppedMessage, Error("the service is stopping")));
    LogId(kInfo, runId_, message, Echo::kConsole);
    // kTask selects the GatherData task inside the run record, so each step's message is added to
    // that task rather than to the run as a whole.
    Run().Update([&](SyncRun& r) { (r.SyncTasks.*kTask).AddStatusMessage(message); });
    return Ok();
  }
  void Processed() {
    // gatherSyncData calls this once at the end of each of its six steps, so ProcessedItems counts
    // the completed steps.
    Run().Update([](SyncRun& r) { ++(r.SyncTasks.*kTask).ProcessedItems; });
  }
  // The fatal path: answers the error to return.
  Error Fatal(const char* message, const Error& cause) {
    // The cause's text goes only into the ERROR log line. The task is finished with a null result,
    // unlike the kTaskSuccess that Succeed passes.
    Error out = reportFatalGatherDataErr(message, kTask);
    LogId(kError, runId_, Sprintf("%s: %s", message, cause.Text().c_str()), Echo::kConsole);
    finishTask(kTask, "gatherSyncData", nullptr);
    return out;
  }
  Status Succeed() {
    // Success also goes through Step, so a stop that arrives after the last step still fails the
    // gathering.
    if (auto st = Step("Done"); !st) return st;
    finishTask(kTask, "gatherSyncData", kTaskSuccess);
    return Ok();
  }

 private:
  static constexpr SyncTaskField kTask = &SyncTasks::GatherData;
  const std::string runId_;
};



// The refresh of one kind of cache, entry by entry: each entry is read and
// decoded once (forEach), checked against its cloud record, which is taken
// out of `cloud` (so the two never both stand in full), and dropped, kept
// or written again (refresh, plan.h); the cloud objects left without an
// entry follow. Answers the listing as a second reading would find it.
// `save` writes a record and answers whether it was written (a failure is
// logged there, and the entry keeps what it held).
template <class T, class ForEach, class Refresh, class Save>
Result<CacheListing<T>> refreshCache(std::map<std::string, T> cloud, const char* prefix, const char* what,
                                     ForEach forEach, Refresh refresh, Save save) {
  CacheListing<T> listing;
  const size_t prefixLen = std::string_view(prefix).size();
  std::string extId;
  auto st = forEach([&](CacheEntry<T>& entry) {
    // Cache keys are the prefix followed by the external id. Copying from prefixLen onward drops
    // the prefix: with a two-character prefix, the key "ab123" gives "123".
    extId.assign(entry.Key, prefixLen);
    // extract removes the matching cloud record from the map. After the walk, `cloud` therefore
    // holds only objects that have no cache entry.
    auto node = cloud.extract(extId);
    if (node.empty()) {
      // A complete listing of the cloud no longer holds the object.
      Log(kInfo, Sprintf("%s no longer in Vorn, removing from app cache: %s", what, entry.Key.c_str()), Echo::kFileOnly);
      // A successful delete drops the entry from the listing. If the delete fails, control falls
      // through and the stale entry is still listed.
      if (processDelete(runData().store, entry.Key)) return;  // else logged, and the entry stays
    } else {
      T& record = node.mapped();
      // The new record replaces the entry only when refresh asks for a write and the save
      // succeeds. Any other action, or a failed save, keeps the entry as it was read.
      if (refresh(record, viewOf(entry)) == RefreshAction::kWrite && save(record)) {
        listing.Add(std::move(entry.Key), std::move(record));
        return;
      }
    }
    listing.Add(std::move(entry));
  });
  // An error from the walk fails the whole refresh. Deletes and saves already made to the store
  // during the walk stay in place.
  if (!st) return Fail(st.error());
  // Cloud objects with no cache entry are offered to refresh with an empty view. Each one is
  // listed under prefix plus id only if it was written.
  for (auto& [id, record] : cloud) {
    if (refresh(record, CacheEntryView<T>{}) == RefreshAction::kWrite && save(record)) {
      listing.Add(prefix + id, std::move(record));
    }
  }
  return listing;
}

Result<CacheListing<Group>> refreshGroupCache(RunCredentials& cloudConn, const RequestContext& ctx,
                                              const std::map<std::string, Group>& directoryGroupsByExtId) {
  // The store is checked before any cloud request is made.
  if (!runData().store.Get()) return Fail("the data store is not open", ErrorKind::kIO);
  VornListing<Group> cloud = GetVornGroups(cloudConn.Params(), ctx);
  // If the cloud listing fails, the run fails before any cache entry is touched.
  if (!cloud.Outcome) return Fail(cloud.Outcome.error());
  return refreshCache<Group>(
      std::move(cloud.Items), kGroupKeyPrefix, "Group",
      [](const auto& fn) { return ForEachCachedGroup(runData().store, fn); },
      [&](Group& g, const CacheEntryView<Group>& e) { return refreshGroup(g, e, directoryGroupsByExtId); },
      // A failure is logged by Save and does not stop the refresh.
      [](const Group& g) { return g.Save(runData().store).has_value(); });
}

Result<CacheListing<User>> refreshUserCache(RunCredentials& cloudConn, const RequestContext& ctx,
                                            const Result<std::set<std::string>>& directoryUserIds) {
  if (!runData().store.Get()) return Fail("the data store is not open", ErrorKind::kIO);
  VornListing<User> cloud = GetVornUsers(cloudConn.Params(), ctx);
  if (!cloud.Outcome) return Fail(cloud.Outcome.error());
  // The directory's user ids are checked only after the cloud listing has been fetched. If they
  // could not be read, the cache is left untouched and the run fails.
  if (!directoryUserIds) {
    Log(kError, "Error getting all users from AD, returning empty user list.", Echo::kConsole);
    return Fail(directoryUserIds.error());
  }
  return refreshCache<User>(
      std::move(cloud.Items), kUserKeyPrefix, "User",
      [](const auto& fn) { return ForEachCachedUser(runData().store, fn); },
      [&](User& u, const CacheEntryView<User>& e) { return refreshUser(u, e, *directoryUserIds); },
      [](User& u) {
        // On failure the user's external id and cloud id are logged. Returning false keeps the old
        // cache entry in the listing.
        if (auto st = u.Save(runData().store); !st) {
          Log(kError,
              Sprintf("Could not save user to cache, Directory UUID: %s, Vorn ID: %lld, error: %s",
                      u.ExternalId.c_str(), static_cast<long long>(u.Id), st.error().Text().c_str()),
              Echo::kFileOnly);
          return false;
        }
        return true;
      });
}

// Up to ten DNs, for a log line.
std::string someDNs(const std::vector<std::string>& dns) {
  std::string out;
  // With 12 DNs, the first ten are joined by "; " and then "; ..." is appended.
  for (size_t i = 0; i < dns.size() && i < 10; ++i) out += (i == 0 ? "" : "; ") + dns[i];
  if (dns.size() > 10) out += "; ...";
  return out;
}

// Entries without an external id, left out of the run: logged once (the
// plan holds back the deletions they make unsafe).
void logMissingIds(const DirectorySnapshot::MissingIds& m, const SyncConfig& config, const std::string& runId) {
  const size_t total = m.GroupDNs.size() + m.UserDNs.size();
  if (total == 0) return;
  // Group DNs come first, so when there are more than ten entries the sample shows groups before
  // users.
  std::vector<std::string> dns = m.GroupDNs;
  dns.insert(dns.end(), m.UserDNs.begin(), m.UserDNs.end());
  LogId(kError, runId,
        Sprintf("Left out of this run: %zu directory entries without an external id (attribute \"%s\"), "
                "%zu groups and %zu users: %s",
                total, config.ExternalIdAttr().c_str(), m.GroupDNs.size(), m.UserDNs.size(), someDNs(dns).c_str()),
        Echo::kConsole);
}

}  // namespace

namespace {

std::vector<HeldObject> heldObjects(const SyncPlan& plan) {
  std::vector<HeldObject> out;
  // Groups are recorded with their display name and users with their user name, together with
  // their kind, external id and cloud id.
  for (const Group& g : plan.DepartedGroups) out.push_back({kHeldKindGroup, g.ExternalId, g.DisplayName, g.Id});
  for (const User& u : plan.DepartedUsers) out.push_back({kHeldKindUser, u.ExternalId, u.UserName, u.Id});
  return out;
}

// Keeps the departed objects of `approved`, logging the listed ones that are
// no longer departed (back in the directory, or gone from the cache).
template <class T>
std::vector<T> keepApproved(const std::vector<T>& departed, const ApprovedDeletions& approved, const char* kind,
                            const std::string& runId) {
  // Only the approved external ids of this kind are collected.
  std::set<std::string> listed;
  for (const HeldObject& o : approved.Objects) {
    if (o.Kind == kind) listed.insert(o.ExternalId);
  }
  std::vector<T> out;
  for (const T& record : departed) {
    // erase both matches the id and consumes it. A later departed record with the same id is
    // therefore not kept, and the ids left over are the ones no longer departed. Example: approved
    // groups A and B against departed groups B and C keep B and log A as skipped.
    if (listed.erase(record.ExternalId) > 0) out.push_back(record);
  }
  for (const std::string& extId : listed) {
    LogId(kInfo, runId,
          Sprintf("Approved deletion skipped: %s %s is no longer departed from the directory", kind, extId.c_str()),
          Echo::kConsole);
  }
  return out;
}

}  // namespace

Result<GatheredSyncData> gatherSyncData(const SyncConfig& config, RunCredentials& cloud, bool removalRun,
                                        const ApprovedDeletions* approved) {
  Gathering g;
  const std::string& runId = g.RunId();
  GatheredSyncData out;

  // One read of the directory serves every question of this run.
  if (auto st = g.Step("Get selected directory groups"); !st) return Fail(st.error());
  // This check runs before the directory is read. For a removal run, removalRun relaxes it.
  if (Status st = groupListReadable(config, removalRun); !st) {
    return Fail(g.Fatal("Fatal Error: Could not read the selected groups", st.error()));
  }
  // This one snapshot answers the selected groups, the filtered users, the missing ids, the groups
  // by external id and the user ids for the rest of the run.
  const DirectorySnapshot dir = ReadDirectory(config);
  out.SelectedGroups = dir.SelectedGroups(config);
  for (const auto& [id, group] : out.SelectedGroups) logGroup(runId, "AD Group", group);
  g.Processed();

  if (auto st = g.Step("Get filtered directory users"); !st) return Fail(st.error());
  if (!dir.Outcome) return Fail(g.Fatal("Fatal Error: Could not get users from AD/LDAP", dir.Outcome.error()));
  out.DirectoryUsers = dir.FilteredUsers(config);
  for (const User& user : out.DirectoryUsers) logUser(runId, "AD User", user);
  const DirectorySnapshot::MissingIds missing = dir.Missing(config);
  // A removal run does not log missing ids, because it holds no deletions back for them.
  if (!removalRun) logMissingIds(missing, config, runId);
  g.Processed();

  if (auto st = g.Step("Get group list from Vorn"); !st) return Fail(st.error());
  // The refreshed group listing stays local and feeds only the plan. The refreshed user listing is
  // returned in `out`.
  auto groups = refreshGroupCache(cloud, cloud.Context(runId), dir.GroupsByExtId());
  if (!groups) return Fail(g.Fatal("Fatal Error: Could not get adGroups from Vorn", groups.error()));
  const CacheListing<Group> cachedGroups = std::move(*groups);
  for (const auto& [key, group] : cachedGroups) logGroup(runId, "Vorn Group", group);
  g.Processed();

  if (auto st = g.Step("Get user list from Vorn"); !st) return Fail(st.error());
  auto users = refreshUserCache(cloud, cloud.Context(runId), dir.UserIds());
  if (!users) return Fail(g.Fatal("Fatal Error: Could not get users from Vorn", users.error()));
  out.CachedUsers = std::move(*users);
  for (const auto& [key, user] : out.CachedUsers) logUser(runId, "Vorn User", user);
  g.Processed();

  // The plan is made on the cache listings just read (no other writer
  // touches the cache while a run gathers), so the listing errors have
  // already failed the run above.
  if (auto st = g.Step("Find adGroups that should be deleted in Vorn"); !st) return Fail(st.error());
  const std::string idAttr = config.ExternalIdAttr();
  // The application configuration is read once, so the deletion limit and the deprovision mode
  // come from the same snapshot.
  const AppConfig appCfg = runData().config.Get();
  const DeletionLimit limit = appCfg.DeletionLimit;
  const DeprovisionMode mode = EffectiveDeprovisionMode(appCfg);
  auto suspensions = ListSuspensions(runData().store);
  if (!suspensions) {
    return Fail(g.Fatal("Fatal Error: Could not read the suspended users", suspensions.error()));
  }
  // This one instant is used by the plan, as the suspension time and as the date of the recorded
  // held deletions.
  const Time now = SyncWallTime();
  SyncPlan plan = PlanSync({out.SelectedGroups, out.DirectoryUsers, missing, idAttr, cachedGroups, out.CachedUsers,
                            limit, removalRun, mode, &*suspensions, now});
  if (approved != nullptr) {
    LogId(kInfo, runId,
          Sprintf("Deleting the held deletions approved by %s: %zu objects", approved->By.c_str(),
                  approved->Objects.size()),
          Echo::kConsole);
    // Once only: the stored list goes with the first run that approves it.
    auto stored = GetHeldDeletions(runData().store);
    ApprovedDeletions none;
    // The approval counts only if the stored list is still there and its fingerprint matches.
    // Otherwise the empty `none` list makes keepApproved keep nothing, so nothing is deleted.
    const bool current = stored && stored->Fingerprint == approved->Fingerprint;
    if (!current) {
      LogId(kError, runId, "Nothing deleted: the approved held deletions were carried out already or have changed",
            Echo::kConsole);
    }
    const ApprovedDeletions& list = current ? *approved : none;
    // The run's record says what it is: no add or update follows.
    Run().Update([&](SyncRun& r) {
      r.AddStatusMessage(Sprintf("Held deletions approved by %s: %zu objects", approved->By.c_str(),
                                 list.Objects.size()));
    });
    plan.DepartedGroups = keepApproved(plan.DepartedGroups, list, kHeldKindGroup, runId);
    plan.DepartedUsers = keepApproved(plan.DepartedUsers, list, kHeldKindUser, runId);
    // Only the holds caused by missing ids remain. The deletion limit is not applied, and there
    // are no suspensions and no returning users.
    plan.Held = missingIdHolds(missing, idAttr);
    plan.LimitExceeded = false;
    plan.UsersToSuspend.clear();
    plan.Returning.clear();
    out.DeletionsOnly = true;
    // The stored list is cleared whether or not the approval matched, so an approval acts at most
    // once. A failure to clear is only logged.
    if (auto st = ClearHeldDeletions(runData().store); !st) LogId(kError, runId, st.error().Text(), Echo::kConsole);
  } else if (!removalRun) {
    // An ordinary run records its held objects when the limit is exceeded and passes an empty list
    // otherwise.
    const std::vector<HeldObject> heldNow = plan.LimitExceeded ? heldObjects(plan) : std::vector<HeldObject>{};
    if (auto st = RecordHeldDeletions(runData().store, runId, now, heldNow); !st) {
      LogId(kError, runId, "Could not store the held deletions: " + st.error().Text(), Echo::kConsole);
    }
  }
  for (const Group& group : plan.DepartedGroups) logGroup(runId, "To Delete AD Group", group);
  g.Processed();

  if (auto st = g.Step("Find users that should be deleted in Vorn"); !st) return Fail(st.error());
  for (const User& user : plan.DepartedUsers) logUser(runId, "To Delete AD User", user);
  if (plan.LimitExceeded) {
    LogId(kError, runId, plan.Held.Users, Echo::kConsole);
    LogId(kError, runId, plan.Held.Groups, Echo::kConsole);
    if (AlertSender* alerts = runAlerts()) {
      alerts->DeletionsHeld(runId, static_cast<int64_t>(plan.DepartedUsers.size()),
                            static_cast<int64_t>(plan.DepartedGroups.size()), limit.Text());
    }
  }
  // A kind counts as held only when its hold text is set. Example: held groups with 3 departed
  // groups and no user hold give 3.
  const auto held = static_cast<int64_t>((plan.Held.Groups.empty() ? 0 : plan.DepartedGroups.size()) +
                                         (plan.Held.Users.empty() ? 0 : plan.DepartedUsers.size()));
  // Counts.Held is written only when something is held.
  if (held > 0) Run().Update([&](SyncRun& r) { r.Counts.Held = held; });
  noteHeld(plan);
  out.GroupsToDelete = plan.GroupsToDelete();
  out.UsersToDelete = plan.UsersToDelete();
  out.GroupDeletionsHeld = std::move(plan.Held.Groups);
  out.UserDeletionsHeld = std::move(plan.Held.Users);
  out.GroupDecisions = std::move(plan.Groups);
  out.UsersToSuspend = plan.UsersSuspendedNow();
  out.SuspendedAt = now;
  out.DeleteAfter = plan.DeleteAfter;
  out.ReturningUsers = std::move(plan.Returning);
  if (!out.UsersToSuspend.empty()) {
    LogId(kInfo, runId,
          Sprintf("Suspending %zu departed users until %s (%s)", out.UsersToSuspend.size(),
                  plan.DeleteAfter.Format().c_str(), mode.Text().c_str()),
          Echo::kConsole);
  }
  g.Processed();

  // The final "Done" step finishes the task as successful, unless a stop has arrived.
  if (auto st = g.Succeed(); !st) return Fail(st.error());
  return out;
}

}  // namespace vl
