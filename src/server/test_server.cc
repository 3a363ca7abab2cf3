#include "server/test_server.h"

namespace vl {

void testRoutes(const RouteGroup&) {}

void handleDevTemplate(http::Response& w, http::Request&) { http::Error(w, "501 not implemented", 501); }

}  // namespace vl
