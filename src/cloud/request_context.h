// What a cloud request carries beside its connection parameters: what the
// caller is doing, for the tags of the request's log lines. The cloud layer
// only passes it on; it knows nothing of sync runs.
#pragma once

#include <string>

namespace vl {

struct RequestContext {
  // The id that tags the request's log lines: the sync run the request
  // serves, "" for a request made outside a run (setup page, health probe).
  std::string RunId;
};

}  // namespace vl
