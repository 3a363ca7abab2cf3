// What a cloud request carries beside its connection parameters: what the
// caller is doing, for the tags of the request's log lines, and where its
// token renewals are shared. The cloud layer only passes it on; it knows
// nothing of sync runs.
#pragma once

#include <string>

namespace vl {

class TokenRenewals;

struct RequestContext {
  // The id that tags the request's log lines: the sync run the request
  // serves, "" for a request made outside a run (setup page, health probe).
  std::string RunId;
  // The service's renewals (cloud/tokens.h), which concurrent requests
  // share; none: a request whose token is missing or expired renews alone.
  TokenRenewals* Renewals = nullptr;
};

}  // namespace vl
