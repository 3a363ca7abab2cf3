#include "cloud/objects.h"

#include <vector>

#include "base/strings.h"
#include "data/json.h"
#include "log/log.h"
#include "status/perf.h"

namespace vl {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kGroupsPath = "/api/scim/Groups/";
constexpr const char* kUsersPath = "/api/scim/Users/";
constexpr const char* kCurrentUserPath = "/api/v4/accounts/users/me/";

std::string entityPath(const char* base, int64_t id) {
  return Sprintf("%s%lld/", base, static_cast<long long>(id));
}

// Reads pages from 1 on until the service answers 404 (or, defensively, a
// page with no entities, so a service that never says 404 cannot keep the
// listing going forever).
template <class T>
VornListing<T> listAll(const char* path, const char* entity, const VornConnParams& params) {
  VornListing<T> out{{}, Ok()};
  for (int page = 1;; ++page) {
    VornReply r = DoVornHttpReq(kGet, std::string(path) + "?" + pageParams(page), std::nullopt, kJson, params);
    if (r.StatusCode == 404) return out;
    auto resources = validResourceResp(r.StatusCode, r.Outcome, r.Body, entity);
    if (!resources) {
      out.Outcome = std::move(r.Outcome);
      return out;
    }
    // A page that does not decode contributes nothing.
    std::vector<T> items;
    if (auto st = json::Decode(*resources, items); !st) {
      LogId(kError, currentRunId(),
            Sprintf("Could not unmarshal JSON from Vorn to []%s: %s", entity, st.error().Text().c_str()), true);
      out.Outcome = std::move(st);
      return out;
    }
    if (items.empty()) return out;
    for (auto& item : items) {
      if (item.ExternalId.empty()) continue;
      std::string key = item.ExternalId;
      out.Items.insert_or_assign(std::move(key), std::move(item));
    }
  }
}

}  // namespace

VornListing<Group> GetVornGroups(const VornConnParams& params) {
  PerfTimer timer([](const PerfDataEntry& e) { vornPerf().Update([&](auto& p) { p.GetGroups = e; }); },
                  "vl::GetVornGroups");
  return listAll<Group>(kGroupsPath, "Group", params);
}

VornListing<User> GetVornUsers(const VornConnParams& params) {
  PerfTimer timer([](const PerfDataEntry& e) { vornPerf().Update([&](auto& p) { p.GetUsers = e; }); },
                  "vl::GetVornUsers");
  return listAll<User>(kUsersPath, "User", params);
}

VornReply createOrUpdateVornEntity(Method method, const std::string& body, const std::string& path,
                                   const VornConnParams& params) {
  VornReply r = DoVornHttpReq(method, path, body, kJson, params);
  if (r.Outcome || r.StatusCode == 409) {
    r.Outcome = Ok();
    return r;
  }
  LogId(kError, currentRunId(),
        Sprintf("Vorn %s %s Error: %s", std::string(method).c_str(), path.c_str(), r.Outcome.error().Text().c_str()),
        false);
  return r;
}

// Our encoder cannot fail, so the marshal-error branches of the cloud
// operations have nothing to catch.
VornReply postVornGroup(const Group& group, const VornConnParams& params) {
  return createOrUpdateVornEntity(kPost, json::Encode(group), kGroupsPath, params);
}

VornReply patchVornGroup(const Group& group, const VornConnParams& params) {
  return createOrUpdateVornEntity(kPatch, json::Encode(group), entityPath(kGroupsPath, group.Id), params);
}

std::string marshallUserJson(const User& user) { return json::Encode(user); }

VornReply postVornUser(const User& user, const VornConnParams& params) {
  return createOrUpdateVornEntity(kPost, marshallUserJson(user), kUsersPath, params);
}

VornReply patchVornUser(const User& user, const VornConnParams& params) {
  return createOrUpdateVornEntity(kPatch, marshallUserJson(user), entityPath(kUsersPath, user.Id), params);
}

VornReply deleteVornEntity(const std::string& path, const VornConnParams& params) {
  VornReply r = DoVornHttpReq(kDelete, path, std::nullopt, kJson, params);
  r.Body.clear();
  if (r.StatusCode == 204 && r.Outcome) return r;
  LogId(kError, currentRunId(),
        Sprintf("Vorn DELETE %s Error: %d %s", path.c_str(), r.StatusCode,
                r.Outcome ? "" : r.Outcome.error().Text().c_str()),
        false);
  return r;
}

VornReply deleteVornGroup(const Group& group, const VornConnParams& params) {
  return deleteVornEntity(entityPath(kGroupsPath, group.Id), params);
}

VornReply deleteVornUser(const User& user, const VornConnParams& params) {
  return deleteVornEntity(entityPath(kUsersPath, user.Id), params);
}

VornReply putUserGroups(const User& user, const VornConnParams& params) {
  std::string path = Sprintf("%s%lld/groups/", kUsersPath, static_cast<long long>(user.Id));
  VornUserGroup body;
  if (user.Groups) {
    for (const Group& g : *user.Groups) body.GroupIds.push_back(g.Id);
  }
  VornReply r = DoVornHttpReq(kPut, path, json::Encode(body), kJson, params);
  if (!r.Outcome) {
    LogId(kError, currentRunId(), Sprintf("Vorn %s %s Error: %s", "PUT", path.c_str(), r.Outcome.error().Text().c_str()),
          false);
  }
  return r;
}

CurrentUserReply GetCurrentUser(const VornConnParams& params) {
  VornReply r = DoVornHttpReq(kGet, kCurrentUserPath, std::nullopt, kJson, params);
  VornUser u;
  if (auto st = json::Decode(r.Body, u); !st) return {"", r.StatusCode, std::move(st)};
  return {u.User.Email, r.StatusCode, Ok()};
}

}  // namespace vl
