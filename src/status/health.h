// Health probes of the directory and the cloud, for the status page and the
// unauthenticated health endpoint.
#pragma once

#include "status/status.h"

namespace vl {

// Loads the stored sync configuration and runs, one after the other on the
// calling thread: the cloud's current-user request (its HTTP status), a TCP
// probe of the cloud host and port, a TCP probe of the directory host and
// port, and a connect-and-bind with the configured account. A failing check
// does not skip the others.
HealthStats LoadHealthStats();

}  // namespace vl
