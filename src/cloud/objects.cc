#include "cloud/objects.h"

#include <condition_variable>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

#include "base/strings.h"
#include "codec/json.h"
#include "log/log.h"
#include "base/perf_timer.h"

namespace vl {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kGroupsPath = "/api/scim/Groups/";
constexpr const char* kUsersPath = "/api/scim/Users/";
constexpr const char* kCurrentUserPath = "/api/v4/accounts/users/me/";

std::string entityPath(const char* base, int64_t id) {
  return Sprintf("%s%lld/", base, static_cast<long long>(id));
}

// How many list pages are asked for at once. A listing reads page 1 alone
// (it renews the token if need be, and most listings are short), then keeps
// this many requests in flight until the end is known.
constexpr int kListWindow = 8;

// One page's fate: its entities, or why the listing ends there.
template <class T>
struct ListPage {
  enum class End { kNo, kNotFound, kEmpty, kFailed };
  End end = End::kNo;
  std::vector<T> items;
  Status outcome;  // the error of a failed page
  std::string decodeError;  // logged only when this page is where the listing ends
};

template <class T>
ListPage<T> fetchPage(const char* path, const char* entity, int page, const VornConnParams& params,
                      const RequestContext& ctx) {
  using End = typename ListPage<T>::End;
  ListPage<T> out;
  VornReply r = DoVornHttpReq(kGet, std::string(path) + "?" + pageParams(page), std::nullopt, kJson, params, ctx);
  if (r.StatusCode == 404) {
    out.end = End::kNotFound;
    return out;
  }
  auto resources = validResourceResp(r.StatusCode, r.Outcome, r.Body, entity, ctx);
  if (!resources) {
    out.end = End::kFailed;
    out.outcome = std::move(r.Outcome);
    return out;
  }
  if (auto st = json::Decode(*resources, out.items); !st) {
    out.end = End::kFailed;
    out.decodeError = Sprintf("Could not unmarshal JSON from Vorn to []%s: %s", entity, st.error().Text().c_str());
    out.outcome = std::move(st);
    out.items.clear();
    return out;
  }
  if (out.items.empty()) out.end = End::kEmpty;
  return out;
}

// The pages of one listing, fetched in a window and merged in page order.
// Pages arrive in any order; a page is merged once every page before it has
// been, so the result is the sequential listing's: pages count from 1, the
// first page that answers 404 (or, defensively, no entities, so a service
// that never says 404 cannot keep the listing going forever) or fails ends
// it, and a later entity with the same external id replaces an earlier one.
// A page is asked for only within kListWindow pages of the merged prefix,
// and once an end is seen no page past it is, so at most kListWindow - 1
// requests go past the page that ends the listing, however the answers
// interleave.
template <class T>
class WindowedListing {
 public:
  WindowedListing(const char* path, const char* entity, const VornConnParams& params, const RequestContext& ctx)
      : path_(path), entity_(entity), params_(params), ctx_(ctx) {}

  VornListing<T> Run() {
    ListPage<T> first = fetchPage<T>(path_, entity_, 1, params_, ctx_);
    {
      MutexLock lock(mu_);
      pending_.emplace(1, std::move(first));
      mergeReady();
    }
    if (!done()) {
      std::vector<std::jthread> workers;
      workers.reserve(kListWindow);
      for (int i = 0; i < kListWindow; ++i) workers.emplace_back([this] { work(); });
    }  // joined here
    MutexLock lock(mu_);
    if (!decodeError_.empty()) LogId(kError, ctx_.RunId, decodeError_, Echo::kConsole);
    return VornListing<T>{std::move(items_), ended_ ? std::move(*ended_) : Ok()};
  }

 private:
  bool done() {
    MutexLock lock(mu_);
    return ended_.has_value();
  }

  void work() {
    for (;;) {
      int page;
      {
        MutexLock lock(mu_);
        // Nothing past the first end page seen is asked for; pages before it
        // are still needed to decide where the listing really ends. A page
        // beyond the window waits for the merged prefix to move.
        while (!ended_ && next_ <= firstEndSeen_ && next_ > merged_ + kListWindow) moved_.wait(mu_);
        if (ended_ || next_ > firstEndSeen_) return;
        page = next_++;
      }
      ListPage<T> got = fetchPage<T>(path_, entity_, page, params_, ctx_);
      MutexLock lock(mu_);
      if (got.end != ListPage<T>::End::kNo && page < firstEndSeen_) firstEndSeen_ = page;
      if (!ended_) {
        pending_.emplace(page, std::move(got));
        mergeReady();
      }
      moved_.notify_all();
    }
  }

  // Merges the pages that follow the merged prefix; the first end page
  // among them decides the outcome.
  void mergeReady() REQUIRES(mu_) {
    using End = typename ListPage<T>::End;
    for (auto it = pending_.find(merged_ + 1); it != pending_.end() && !ended_; it = pending_.find(merged_ + 1)) {
      ListPage<T>& p = it->second;
      if (p.end == End::kNo) {
        for (T& item : p.items) {
          if (item.ExternalId.empty()) continue;
          std::string key = item.ExternalId;
          items_.insert_or_assign(std::move(key), std::move(item));
        }
      } else {
        ended_ = p.end == End::kFailed ? std::move(p.outcome) : Ok();
        decodeError_ = std::move(p.decodeError);
        if (merged_ + 1 < firstEndSeen_) firstEndSeen_ = merged_ + 1;
      }
      pending_.erase(it);
      ++merged_;
    }
    if (ended_) pending_.clear();
  }

  const char* path_;
  const char* entity_;
  const VornConnParams& params_;
  const RequestContext& ctx_;
  Mutex mu_;
  std::condition_variable_any moved_;  // the merged prefix, the end seen or the outcome changed
  int next_ GUARDED_BY(mu_) = 2;
  int merged_ GUARDED_BY(mu_) = 0;
  int firstEndSeen_ GUARDED_BY(mu_) = std::numeric_limits<int>::max();
  std::map<int, ListPage<T>> pending_ GUARDED_BY(mu_);
  std::map<std::string, T> items_ GUARDED_BY(mu_);
  std::optional<Status> ended_ GUARDED_BY(mu_);
  std::string decodeError_ GUARDED_BY(mu_);
};

template <class T>
VornListing<T> listAll(const char* path, const char* entity, const VornConnParams& params,
                       const RequestContext& ctx) {
  return WindowedListing<T>(path, entity, params, ctx).Run();
}

}  // namespace

VornListing<Group> GetVornGroups(const VornConnParams& params, const RequestContext& ctx) {
  PerfTimer timer([](const PerfDataEntry& e) { vornPerf().Update([&](auto& p) { p.GetGroups = e; }); },
                  "vl::GetVornGroups");
  return listAll<Group>(kGroupsPath, "Group", params, ctx);
}

VornListing<User> GetVornUsers(const VornConnParams& params, const RequestContext& ctx) {
  PerfTimer timer([](const PerfDataEntry& e) { vornPerf().Update([&](auto& p) { p.GetUsers = e; }); },
                  "vl::GetVornUsers");
  return listAll<User>(kUsersPath, "User", params, ctx);
}

VornReply createOrUpdateVornEntity(Method method, const std::string& body, const std::string& path,
                                   const VornConnParams& params, const RequestContext& ctx) {
  VornReply r = DoVornHttpReq(method, path, body, kJson, params, ctx);
  if (r.Outcome || r.StatusCode == 409) {
    r.Outcome = Ok();
    return r;
  }
  LogId(kError, ctx.RunId,
        Sprintf("Vorn %s %s Error: %s", std::string(method).c_str(), path.c_str(), r.Outcome.error().Text().c_str()),
        Echo::kFileOnly);
  return r;
}

// Our encoder cannot fail, so the marshal-error branches of the cloud
// operations have nothing to catch.
VornReply postVornGroup(const Group& group, const VornConnParams& params, const RequestContext& ctx) {
  return createOrUpdateVornEntity(kPost, json::Encode(group), kGroupsPath, params, ctx);
}

VornReply patchVornGroup(const Group& group, const VornConnParams& params, const RequestContext& ctx) {
  return createOrUpdateVornEntity(kPatch, json::Encode(group), entityPath(kGroupsPath, group.Id), params, ctx);
}

std::string marshallUserJson(const User& user) { return json::Encode(user); }

VornReply postVornUser(const User& user, const VornConnParams& params, const RequestContext& ctx) {
  return createOrUpdateVornEntity(kPost, marshallUserJson(user), kUsersPath, params, ctx);
}

VornReply patchVornUser(const User& user, const VornConnParams& params, const RequestContext& ctx) {
  return createOrUpdateVornEntity(kPatch, marshallUserJson(user), entityPath(kUsersPath, user.Id), params, ctx);
}

VornReply deleteVornEntity(const std::string& path, const VornConnParams& params, const RequestContext& ctx) {
  VornReply r = DoVornHttpReq(kDelete, path, std::nullopt, kJson, params, ctx);
  r.Body.clear();
  if (r.StatusCode == 204 && r.Outcome) return r;
  LogId(kError, ctx.RunId,
        Sprintf("Vorn DELETE %s Error: %d %s", path.c_str(), r.StatusCode,
                r.Outcome ? "" : r.Outcome.error().Text().c_str()),
        Echo::kFileOnly);
  return r;
}

VornReply deleteVornGroup(const Group& group, const VornConnParams& params, const RequestContext& ctx) {
  return deleteVornEntity(entityPath(kGroupsPath, group.Id), params, ctx);
}

VornReply deleteVornUser(const User& user, const VornConnParams& params, const RequestContext& ctx) {
  return deleteVornEntity(entityPath(kUsersPath, user.Id), params, ctx);
}

VornReply putUserGroups(const User& user, const VornConnParams& params, const RequestContext& ctx) {
  std::string path = Sprintf("%s%lld/groups/", kUsersPath, static_cast<long long>(user.Id));
  VornUserGroup body;
  if (user.Groups) {
    for (const Group& g : *user.Groups) body.GroupIds.push_back(g.Id);
  }
  VornReply r = DoVornHttpReq(kPut, path, json::Encode(body), kJson, params, ctx);
  if (!r.Outcome) {
    LogId(kError, ctx.RunId, Sprintf("Vorn %s %s Error: %s", "PUT", path.c_str(), r.Outcome.error().Text().c_str()),
          Echo::kFileOnly);
  }
  return r;
}

CurrentUserReply GetCurrentUser(const VornConnParams& params, const RequestContext& ctx) {
  VornReply r = DoVornHttpReq(kGet, kCurrentUserPath, std::nullopt, kJson, params, ctx);
  VornUser u;
  if (auto st = json::Decode(r.Body, u); !st) return {"", r.StatusCode, std::move(st)};
  return {u.User.Email, r.StatusCode, Ok()};
}

}  // namespace vl
