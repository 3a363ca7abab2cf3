/*
 * Keeps administrator session ids in memory, each with an expiry in unix nanoseconds, and writes
 * the set to disk encrypted so it survives a restart. The constructor reloads the saved set, then
 * starts a background thread that drops expired entries every cleanup interval until the
 * destructor stops it. Each addition, refresh or removal changes `items_` under `mu_`, releases
 * it, and then calls `save`. `save` takes a fresh snapshot of the live sessions and writes it
 * under `saveMu_`. `saveMu_` is always taken before `mu_`, never while `mu_` is held.
 */
#include "server/sessions.h"

#include <vector>

#include "data/app_config.h"
#include "util/crypto.h"
#include "codec/json.h"
#include "store/store.h"
#include "log/log.h"

namespace vl {
namespace {

constexpr const char* kSessionsKey = "adminSessions";
constexpr size_t kSessionIdLength = 36;

// Reads the persisted set; any failure is logged and yields no sessions.
std::map<std::string, SessionItem> loadPersisted(const ConfigFile& config) {
  std::map<std::string, SessionItem> items;
  auto db = config.Store().Get();
  // Each step runs only when the previous one succeeded; a failure is logged once and the later
  // steps get an empty input.
  Result<std::string> stored = db ? db->GetVal(kSessionsKey) : Result<std::string>(Fail(Error::NotFound()));
  if (!stored) Log(kInfo, "Could not load previous sessions", Echo::kConsole);
  Result<std::string> text = stored ? Decrypt(config.Get().AesKey, *stored) : Result<std::string>(Fail("no sessions"));
  if (!text) Log(kInfo, "Could not decrypt previous sessions", Echo::kConsole);
  std::string_view json = text ? std::string_view(*text) : std::string_view();
  if (auto st = json::Decode(json, items); !st) {
    Log(kInfo, "Could not unmarshal previous sessions json, error: " + st.error().Text(), Echo::kConsole);
    // A partly decoded map is thrown away, so the store starts empty.
    return {};
  }
  return items;
}

}  // namespace

SessionStore::SessionStore(const ConfigFile& config, int limit, std::chrono::nanoseconds lifetime,
                           std::chrono::nanoseconds cleanupInterval, Clock clock)
    : config_(config),
      limit_(limit <= 0 ? 100 : limit),
      lifetime_(lifetime <= std::chrono::nanoseconds(1) ? std::chrono::hours(1) : lifetime),
      cleanup_(cleanupInterval <= std::chrono::nanoseconds(1) ? std::chrono::seconds(1) : cleanupInterval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  // `items_` is filled before the purge thread starts, so no other thread can see it yet.
  for (auto& [id, item] : loadPersisted(config_)) {
    // Only well-formed entries come back; expired ones are invisible at once
    // and go with the first purge.
    if (id.size() == kSessionIdLength && item.Object == id) items_[id] = item.Expiration;
  }
  purger_ = std::thread([this] { purgeLoop(); });
}

SessionStore::~SessionStore() {
  {
    MutexLock lock(mu_);
    // `stop_` is set under `mu_` so the purge thread sees it whether it is waiting or about to
    // wait.
    stop_ = true;
  }
  cv_.notify_all();
  if (purger_.joinable()) purger_.join();
}

int64_t SessionStore::nowNanos() const {
  // The injected clock decides expiry, so tests can move time forward without sleeping.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
}

void SessionStore::purgeLoop() {
  MutexLock lock(mu_);
  while (!stop_) {
    const auto deadline = std::chrono::steady_clock::now() + cleanup_;
    // `wait_until` releases `mu_` while it waits. Wakeups before the deadline loop back into the
    // wait unless `stop_` is set, so a purge runs only once per full interval.
    while (!stop_ && cv_.wait_until(mu_, deadline) == std::cv_status::no_timeout) {
    }
    if (stop_) break;
    const int64_t now = nowNanos();
    // An expiry equal to now counts as expired, which matches the `> now` test in `ValidSession`.
    std::erase_if(items_, [&](const auto& kv) { return kv.second <= now; });
  }
}

void SessionStore::DeleteExpired() {
  MutexLock lock(mu_);
  const int64_t now = nowNanos();
  std::erase_if(items_, [&](const auto& kv) { return kv.second <= now; });
}

bool SessionStore::ValidSession(const std::string& id) {
  // A wrong-length id is refused without taking the lock.
  if (id.size() != kSessionIdLength) return false;
  MutexLock lock(mu_);
  auto it = items_.find(id);
  return it != items_.end() && it->second > nowNanos();
}

size_t SessionStore::ItemCount() {
  MutexLock lock(mu_);
  return items_.size();
}

std::map<std::string, SessionItem> SessionStore::GetSessions() {
  std::map<std::string, SessionItem> out;
  MutexLock lock(mu_);
  const int64_t now = nowNanos();
  for (const auto& [id, exp] : items_) {
    if (exp > now) out[id] = SessionItem{id, exp};
  }
  return out;
}

void SessionStore::enforceSessionsLength() {
  MutexLock lock(mu_);
  // The entry that expires first goes: an expired one not yet purged, else
  // the least recently active session.
  while (!items_.empty() && items_.size() >= static_cast<size_t>(limit_)) {
    auto oldest = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      // The strict `<` keeps the first entry in id order when expiries tie.
      if (it->second < oldest->second) oldest = it;
    }
    items_.erase(oldest);
  }
}

Result<std::string> SessionStore::AddSession() {
  enforceSessionsLength();
  std::string id = PseudoUuid();
  {
    MutexLock lock(mu_);
    const int64_t now = nowNanos();
    auto it = items_.find(id);
    // An id that matches a live session is refused; one that matches an expired entry is
    // overwritten.
    if (id.size() != kSessionIdLength || (it != items_.end() && it->second > now)) {
      Log(kError, "Could not add the session to the session cache", Echo::kFileOnly);
      return Fail("could not add the session to the session cache");
    }
    // With the default one-hour lifetime the expiry is now + 3,600,000,000,000 ns.
    items_[id] = now + lifetime_.count();
  }
  if (auto st = save(); !st) {
    Log(kError, "Could not persist the addition of the session, error: " + st.error().Text(), Echo::kFileOnly);
    // The new entry stays in memory even though writing it failed.
    return Fail(st.error());
  }
  return id;
}

Status SessionStore::RefreshSession(const std::string& id) {
  {
    MutexLock lock(mu_);
    const int64_t now = nowNanos();
    auto it = items_.find(id);
    if (id.size() != kSessionIdLength || it == items_.end() || it->second <= now) {
      Log(kError, "Could not persist the refresh of the session: it is not live", Echo::kFileOnly);
      return Fail("session is not live", ErrorKind::kNotFound);
    }
    it->second = now + lifetime_.count();
  }
  // The expiry is already extended in memory before the write; a failed write does not undo it.
  return save();
}

void SessionStore::RemoveSession(const std::string& id) {
  {
    MutexLock lock(mu_);
    items_.erase(id);
  }
  (void)save();
}

void SessionStore::RemoveOtherSessions(const std::string& keep) {
  {
    MutexLock lock(mu_);
    std::erase_if(items_, [&](const auto& kv) { return kv.first != keep; });
  }
  (void)save();
}

Status SessionStore::save() {
  // Holding `saveMu_` across both the snapshot and the write means an older snapshot can never
  // overwrite a newer one.
  MutexLock order(saveMu_);
  // Expired entries are not written.
  const std::string text = json::Encode(GetSessions());
  auto enc = Encrypt(config_.Get().AesKey, text);
  if (!enc) {
    Log(kError, "Could not encrypt admin session cache: " + enc.error().Text(), Echo::kFileOnly);
    return Fail(enc.error());
  }
  auto db = config_.Store().Get();
  Status st = db ? db->WriteKeyVal(kSessionsKey, *enc) : Status(Fail("the data file is not open"));
  if (!st) {
    Log(kError, "Could not save admin session cache: " + st.error().Text(), Echo::kFileOnly);
    return st;
  }
  return Ok();
}

}  // namespace vl
