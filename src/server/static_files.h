// The embedded static files under "/static/" (not gated).
#pragma once

#include "server/http_server.h"

namespace vl {

// The request path without its leading "/static/" names a file of the
// "static" group. Found: 200 with the file and its content type (no
// caching headers). Not found: 500 with the lookup error, not logged.
void handleStatic(http::Response& w, http::Request& r);

}  // namespace vl
