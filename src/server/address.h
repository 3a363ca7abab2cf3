// Listener addresses: "host:port" as the command line and the configuration
// give them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vl::http {

// Splits "host:port" as the listener does ("[::1]:80" for IPv6; ":" alone
// is any port on every interface). Errors name the address.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view hostPort);

// Binds and releases the address once, so a failure can be reported with
// its cause (the HTTP library only says that it failed).
Status ProbeBind(const std::string& host, int port, const std::string& hostPort);

}  // namespace vl::http
