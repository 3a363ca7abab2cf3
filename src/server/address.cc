/*
 * Parses listener addresses and checks that one can be bound. SplitHostPort turns "host:port" text
 * into a host and a port number. ProbeBind resolves that pair and binds each resolved address in
 * turn, closing the socket of the first that succeeds; its hostPort text only names the address in
 * the error.
 */
#include "server/address.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace vl::http {

Result<std::pair<std::string, int>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    return Fail(Sprintf("listen tcp: address %.*s: %s", static_cast<int>(hp.size()), hp.data(), why),
                ErrorKind::kInvalidArgument);
  };
  std::string host;
  std::string_view portText;
  // Bracketed IPv6 form: "[::1]:80" gives host "::1", and the text after ']' must start with ':'.
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = std::string(hp.substr(1, close - 1));
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return fail("missing port in address");
    portText = hp.substr(close + 2);
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = std::string(hp.substr(0, colon));
    // Unbracketed IPv6 such as "::1:80" splits at the last colon into host "::1" and is refused
    // here.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    portText = hp.substr(colon + 1);
  }
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars reports invalid_argument on empty text, so "host:" means port 0.
  if (portText.empty() && ec == std::errc::invalid_argument) {
    port = 0;  // ":" alone: any port
  } else if (ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535) {
    return fail("unknown port");
  }
  return std::make_pair(host, port);
}

Status ProbeBind(const std::string& host, int port, const std::string& hostPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // An empty host together with AI_PASSIVE asks for the wildcard addresses.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(Sprintf("listen tcp: lookup %s: %s", host.c_str(), ::gai_strerror(rc)), ErrorKind::kNetwork);
  }
  int err = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::close(fd);
      ::freeaddrinfo(res);
      return Ok();
    }
    // err keeps only the errno of the last failed address, which the final error reports.
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail(Sprintf("listen tcp %s: bind: %s", hostPort.c_str(), std::strerror(err)), ErrorKind::kNetwork);
}

}  // namespace vl::http
