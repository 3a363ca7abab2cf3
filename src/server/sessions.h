// The store of logged-in administrator sessions.
//
// A session id is a 36-character PseudoUuid; an id of any other length is
// never live. Sessions live in an in-memory cache with a per-entry expiry and
// a periodic purge, capped in number, and are written after every addition,
// refresh and removal, encrypted with the configuration's AES key, under the
// store key "adminSessions" as JSON
//   {"<id>":{"Object":"<id>","Expiration":<unix nanoseconds>},...}
// so that they survive a restart.
//
// Over the cap, the least recently active session (earliest expiry) is
// evicted, so a new login never pushes out the one that was just made.
//
// Session ids are credentials: nothing here ever logs one.
//
// Thread-safety: every operation may be called from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "data/app_config.h"

namespace vl {

// One entry as persisted and as listed for the test-mode page.
struct SessionItem {
  std::string Object;      // the session id
  int64_t Expiration = 0;  // unix nanoseconds

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Object", "Object", self.Object);
    v("Expiration", "Expiration", self.Expiration);
  }
};

class SessionStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Keeps the set encrypted with `config`'s key in its store (both must
  // outlive this). limit <= 0 gives 100; lifetime and cleanup <= 1ns give
  // one hour and one second. Restores the persisted sessions (failures are
  // logged INFO and leave the store empty) and starts the purge task.
  SessionStore(const ConfigFile& config, int limit, std::chrono::nanoseconds lifetime,
               std::chrono::nanoseconds cleanupInterval, Clock clock = nullptr);
  ~SessionStore();  // stops and joins the purge task
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  bool ValidSession(const std::string& id);
  // A new live session; on error the id is empty (the session may stay in
  // memory when only persisting failed).
  Result<std::string> AddSession();
  // Extends a live session by the lifetime. Error when it is not live.
  Status RefreshSession(const std::string& id);
  void RemoveSession(const std::string& id);
  // Removes every session but `keep` (which may be "" or not live), and
  // writes the set: after a password change no other browser stays signed in.
  void RemoveOtherSessions(const std::string& keep);
  // The live sessions.
  std::map<std::string, SessionItem> GetSessions();
  // Every entry, expired ones not yet purged included.
  size_t ItemCount();
  std::chrono::nanoseconds Lifetime() const { return lifetime_; }
  // Removes expired entries now (the purge task does this every interval).
  void DeleteExpired();

 private:
  void enforceSessionsLength() EXCLUDES(mu_);
  Status save() EXCLUDES(mu_, saveMu_);
  int64_t nowNanos() const;
  void purgeLoop();

  const ConfigFile& config_;  // the cipher key and the store the set is kept in
  const int limit_;
  const std::chrono::nanoseconds lifetime_;
  const std::chrono::nanoseconds cleanup_;
  const Clock clock_;

  Mutex mu_;  // guards items_ and stop_
  std::map<std::string, int64_t> items_ GUARDED_BY(mu_);  // id -> expiry, unix nanoseconds
  bool stop_ GUARDED_BY(mu_) = false;
  std::condition_variable_any cv_;
  Mutex saveMu_;  // orders snapshot-and-write pairs so the last write wins
  std::thread purger_;
};

}  // namespace vl
