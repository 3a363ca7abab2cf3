/*
 * Checks whether a host's TCP port accepts connections by resolving the name, trying each resolved
 * address with a non-blocking connect under one shared deadline, and closing the socket at once.
 * ConnectOne handles a single address and answers a cause text plus a DialFailure kind. DialTCP
 * walks the resolved list, keeps the first address's failure as its answer, and stops early once
 * the deadline has passed. ProbeTCPHost and ReachableTCPHost wrap DialTCP with a one-second limit
 * and an ERROR log line.
 */
#include "directory/tcp_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "log/log.h"

namespace vl {
namespace {

// strerror in the lower-case form network errors are usually shown in
// ("connection refused").
std::string ErrText(int err) {
  // Only the first character is lowered, so "Connection refused" becomes "connection refused".
  std::string t = std::strerror(err);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

std::string AddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  // IPv6 addresses are bracketed so the port's colon stands apart from the address's own, as in
  // "[::1]:389"; other families are formatted as IPv4.
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return Sprintf("[%s]:%d", ip, ntohs(in6->sin6_port));
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, ip, sizeof ip);
  return Sprintf("%s:%d", ip, ntohs(in4->sin_port));
}

// Only ECONNREFUSED and ETIMEDOUT get their own kinds; every other errno is kOther.
DialFailure failureOf(int err) {
  return err == ECONNREFUSED ? DialFailure::kConnectionRefused
         : err == ETIMEDOUT  ? DialFailure::kTimedOut
                             : DialFailure::kOther;
}

// One non-blocking connect, waited for until `deadline`. Answers "" or the
// cause ("connect: connection refused", "i/o timeout"), classified in `kind`.
std::string ConnectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline, DialFailure& kind) {
  // Defaulting to kOther classifies socket and poll failures, which set no kind of their own.
  kind = DialFailure::kOther;
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return Sprintf("socket: %s", ErrText(errno).c_str());
  std::string cause;
  // A non-blocking connect normally reports EINPROGRESS; any other error failed at once and is
  // classified from errno.
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      kind = failureOf(errno);
      cause = Sprintf("connect: %s", ErrText(errno).c_str());
    } else {
      for (;;) {
        // The time left is recomputed on each pass because the deadline is shared by all
        // addresses: with a 1000 ms timeout and 400 ms spent on the first address, the next gets
        // 600 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          kind = DialFailure::kTimedOut;
          cause = "i/o timeout";
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          cause = Sprintf("poll: %s", ErrText(errno).c_str());
          break;
        }
        // A poll timeout loops back so the deadline check reports "i/o timeout".
        if (n == 0) continue;  // re-check the deadline
        int err = 0;
        socklen_t len = sizeof err;
        // A writable socket does not mean a successful connect; SO_ERROR holds the outcome, and
        // zero leaves the cause empty.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          kind = failureOf(err);
          cause = Sprintf("connect: %s", ErrText(err).c_str());
        }
        break;
      }
    }
  }
  // The socket is closed even on success, since only reachability is being tested.
  close(fd);
  return cause;
}

}  // namespace

Status DialTCP(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
               DialFailure* failure) {
  DialFailure unused = DialFailure::kNone;
  // When the caller passes null, the kind is written into a local and dropped.
  DialFailure& why = failure != nullptr ? *failure : unused;
  why = DialFailure::kNone;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // A port that is no service name fails here too; it is not the host's fault.
    why = rc == EAI_SERVICE ? DialFailure::kOther : DialFailure::kHostNotFound;
    return Fail(Sprintf("dial tcp: lookup %s:%s: %s", host.c_str(), port.c_str(), gai_strerror(rc)),
                ErrorKind::kNetwork);
  }
  // The deadline starts after name resolution, so lookup time is not counted against the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string first;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    DialFailure kind = DialFailure::kOther;
    std::string cause = ConnectOne(ai, deadline, kind);
    if (cause.empty()) {
      freeaddrinfo(list);
      why = DialFailure::kNone;
      return Ok();
    }
    // Later addresses never overwrite the first failure's message or kind.
    if (first.empty()) {
      first = "dial tcp " + AddrText(ai->ai_addr) + ": " + cause;
      why = kind;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  freeaddrinfo(list);
  // Reached when no address produced a cause, so there is nothing more specific to report.
  if (first.empty()) {
    first = Sprintf("dial tcp %s:%s: no address", host.c_str(), port.c_str());
    why = DialFailure::kHostNotFound;
  }
  return Fail(first, ErrorKind::kNetwork);
}

Status ProbeTCPHost(const std::string& host, const std::string& port, DialFailure* failure) {
  std::string address = host + ":" + port;
  Status st = DialTCP(host, port, std::chrono::seconds(1), failure);
  if (!st) Log(kError, Sprintf("Host '%s' unreachable, %s", address.c_str(), st.error().Text().c_str()), Echo::kConsole);
  return st;
}

bool ReachableTCPHost(const std::string& host, const std::string& port) { return ProbeTCPHost(host, port).has_value(); }

}  // namespace vl
