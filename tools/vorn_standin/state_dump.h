// The JSON answered by GET /_standin/state: the stored entities, the
// counters and the request log. Shared with the test fixture
// (tests/support/standin.h), which decodes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data/users.h"
#include "options.h"  // relative: the test fixture includes this header too

namespace vl::standin {

// One request as the stand-in saw it.
struct RequestRecord {
  int64_t Seq = 0;
  std::string Method;
  std::string Target;       // path with query
  int Status = 0;
  std::string Body;         // request body (cut at 4 KiB; never for the token route)
  std::string Note;         // token route: the form keys in the order sent
  std::string ContentType;  // of the request
  bool HasAuthorization = false;
  int64_t DurationUs = 0;
  int64_t StartUs = 0;      // monotonic clock at the handler's start, so gaps between requests show
  int RemotePort = 0;       // the client's port: one per connection, so reuse shows

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Seq", "seq", self.Seq);
    v("Method", "method", self.Method);
    v("Target", "target", self.Target);
    v("Status", "status", self.Status);
    v("Body", "body", self.Body);
    v("Note", "note", self.Note);
    v("ContentType", "contentType", self.ContentType);
    v("HasAuthorization", "hasAuthorization", self.HasAuthorization);
    v("DurationUs", "durationUs", self.DurationUs);
    v("StartUs", "startUs", self.StartUs);
    v("RemotePort", "remotePort", self.RemotePort);
  }
};

struct StateDump {
  std::vector<User> Users;
  std::vector<Group> Groups;
  std::map<std::string, std::vector<int64_t>> Memberships;  // user id -> group ids
  int64_t Grants = 0;          // password grants answered 200
  int64_t ActiveTokens = 0;
  int64_t RequestCount = 0;    // cloud requests (control routes not counted)
  int64_t InFlight = 0;
  int64_t MaxConcurrent = 0;   // highest number of cloud requests in progress at once
  Behaviour Config;            // password blanked
  std::vector<RequestRecord> Requests;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Users", "users", self.Users);
    v("Groups", "groups", self.Groups);
    v("Memberships", "memberships", self.Memberships);
    v("Grants", "grants", self.Grants);
    v("ActiveTokens", "activeTokens", self.ActiveTokens);
    v("RequestCount", "requestCount", self.RequestCount);
    v("InFlight", "inFlight", self.InFlight);
    v("MaxConcurrent", "maxConcurrent", self.MaxConcurrent);
    v("Config", "config", self.Config);
    v("Requests", "requests", self.Requests);
  }
};

// Body of POST /_standin/seed.
struct SeedRequest {
  int Groups = 0;
  int Users = 0;
  int UsersWithoutExternalId = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Groups", "groups", self.Groups);
    v("Users", "users", self.Users);
    v("UsersWithoutExternalId", "usersWithoutExternalId", self.UsersWithoutExternalId);
  }
};

}  // namespace vl::standin
