// The Vorn cloud's users and groups as the sync sees them: listing all of
// them, creating, updating and deleting one, replacing a user's memberships
// and reading the account the system logs in as. Every call is one request
// through DoVornHttpReq (cloud/request.h), which supplies the token, the
// headers and the logging; nothing is retried here. Every call takes the
// caller's RequestContext, which tags its log lines ("" outside a sync run).
//
// Thread-safe: each call is independent (the sync batches call the create,
// update, delete and membership operations in parallel).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/sync_config.h"
#include "data/users.h"
#include "cloud/request.h"

namespace vl {

// The body that replaces a user's memberships: {"group_ids": [...]}.
struct VornUserGroup {
  std::vector<int64_t> GroupIds;  // [] when the user is in no group, never null

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("GroupIds", "group_ids", self.GroupIds);
  }
};

struct UserDetails {
  int64_t Id = 0;
  std::string Uuid;
  int64_t OrganizationId = 0;
  std::string Email;
  std::string FirstName;
  std::string LastName;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", "id", self.Id);
    v("Uuid", "uuid", self.Uuid);
    v("OrganizationId", "organization_id", self.OrganizationId);
    v("Email", "email", self.Email);
    v("FirstName", "first_name", self.FirstName);
    v("LastName", "last_name", self.LastName);
  }
};

// The answer of the current-user resource.
struct VornUser {
  UserDetails User;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("User", "user", self.User);
  }
};

// A listing: the entities gathered, keyed by external id, and its outcome:
// Ok for a complete listing, else the error that ended it early (Items then
// holds what came before).
template <class T>
struct VornListing {
  std::map<std::string, T> Items;
  Status Outcome;  // true when the listing is complete
};

// All groups / users of the cloud, page by page (100 per page) until the
// service answers 404. Page 1 is read alone, then up to eight pages are in
// flight at once (at most seven past the end); pages are merged in page
// order, so the result is that of reading one page after another. Entities without an external id are dropped; a later
// one with the same external id replaces an earlier one. Stops at the first
// failing page with the request's error, or "Could not unmarshal JSON from
// Vorn to []Group: <cause>" (logged at ERROR, echoed) for a page whose
// "Resources" do not decode. Timed into vornPerf() in test mode.
VornListing<Group> GetVornGroups(const VornConnParams& params, const RequestContext& ctx = {});
VornListing<User> GetVornUsers(const VornConnParams& params, const RequestContext& ctx = {});

// Create / update: the reply of the cloud (the stored entity as body). A 409
// counts as success (no error). Other failures are logged at ERROR as
// "Vorn <method> <path> Error: <text>".
VornReply postVornGroup(const Group& group, const VornConnParams& params, const RequestContext& ctx = {});
VornReply patchVornGroup(const Group& group, const VornConnParams& params, const RequestContext& ctx = {});
VornReply postVornUser(const User& user, const VornConnParams& params, const RequestContext& ctx = {});
VornReply patchVornUser(const User& user, const VornConnParams& params, const RequestContext& ctx = {});

// Delete by Id: success is 204 only. Any other answer is logged at ERROR as
// "Vorn DELETE <path> Error: <code> <text>" and answered with its status and
// error (none for another status below 400). Body is always "".
VornReply deleteVornGroup(const Group& group, const VornConnParams& params, const RequestContext& ctx = {});
VornReply deleteVornUser(const User& user, const VornConnParams& params, const RequestContext& ctx = {});

// Replaces the user's memberships with the Ids of user.Groups, in order
// ("group_ids": [] when it has none). Body of the reply is not used.
VornReply putUserGroups(const User& user, const VornConnParams& params, const RequestContext& ctx = {});

// The e-mail address of the account the parameters log in as.
struct CurrentUserReply {
  std::string Email;
  int StatusCode = 0;
  Status Outcome;  // true when Email was read
};
// The request's own error is not looked at: a body that does not decode as
// VornUser (also the empty body of a failed request) answers the decoder's
// error beside the status code.
CurrentUserReply GetCurrentUser(const VornConnParams& params, const RequestContext& ctx = {});

// Shared steps.
VornReply createOrUpdateVornEntity(Method method, const std::string& body, const std::string& path,
                                   const VornConnParams& params, const RequestContext& ctx = {});
VornReply deleteVornEntity(const std::string& path, const VornConnParams& params, const RequestContext& ctx = {});
// The user's JSON; "" (logged at ERROR) if it cannot be encoded.
std::string marshallUserJson(const User& user);

}  // namespace vl
