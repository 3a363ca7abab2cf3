/*
 * Wraps one accepted socket for the HTTP server. The constructor makes the socket non-blocking,
 * records both endpoint addresses and, when given a TLS context, creates an OpenSSL session on the
 * descriptor. Every blocking step is a loop: a non-blocking attempt, then waitFor, which polls the
 * socket and the stop descriptor until a deadline. Reads go through a 4096-byte buffer refilled by
 * fill. Its deadline is the read time-out, capped by the head limit set with LimitReads. A read
 * that runs into that limit marks the head expired, after which Write and WaitWritable fail.
 */
#include "server/conn_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vl::http {

namespace {

void addressOf(const sockaddr_storage& sa, std::string& ip, int& port) {
  // An unknown address family leaves the port unchanged and the ip empty, because the text starts
  // zeroed.
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else if (sa.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    port = ntohs(in4->sin_port);
  }
  ip = text;
}

}  // namespace

ConnIO::ConnIO(int fd, int stopFd, ssl_ctx_st* tls, ConnLimits limits)
    : fd_(fd), stopFd_(stopFd), limits_(limits) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressOf(sa, peerIP_, peerPort_);
  // The length is reset because getpeername may have shortened it.
  len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addressOf(sa, localIP_, localPort_);
  if (tls != nullptr) {
    ssl_ = SSL_new(tls);
    if (ssl_ != nullptr) {
      SSL_set_fd(ssl_, fd_);
      // Writes may return after part of the data, like send() does.
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
  }
}

ConnIO::~ConnIO() {
  if (ssl_ != nullptr) {
    // One close_notify without waiting for the peer's.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

int ConnIO::waitFor(short events, Clock::time_point deadline) const {
  for (;;) {
    // The time left is rounded up, so 0.4 ms left is waited as 1 ms rather than treated as a
    // time-out. The poll timeout is capped at 2^30 ms so it fits an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    const int n = ::poll(p, stopFd_ >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // poll can return slightly before the deadline, so the loop works out the time left again
    // instead of reporting a time-out at once.
    if (n == 0) continue;  // re-check the deadline
    // Stop wins: a readable stop descriptor returns -1 even when the socket is ready as well.
    if (stopFd_ >= 0 && p[1].revents != 0) return -1;
    return 1;
  }
}

ConnIO::Clock::time_point ConnIO::readDeadline() const {
  const auto d = Clock::now() + limits_.read;
  // With a 10 s read time-out and a head limit 3 s away, the deadline is 3 s away.
  return readLimit_ ? std::min(d, *readLimit_) : d;
}

bool ConnIO::Handshake(Clock::time_point deadline) {
  if (ssl_ == nullptr) return true;
  for (;;) {
    const int rc = SSL_accept(ssl_);
    if (rc == 1) return true;
    const int err = SSL_get_error(ssl_, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    // Any SSL error other than WANT_READ or WANT_WRITE, a time-out or a stop ends the handshake
    // with false.
    if (events == 0 || waitFor(events, deadline) != 1) return false;
  }
}

ssize_t ConnIO::fill() {
  // One deadline covers the whole fill, so retries after EAGAIN or WANT_READ share it instead of
  // each getting a full read time-out.
  const auto deadline = readDeadline();
  for (;;) {
    ssize_t n = 0;
    short events = POLLIN;
    if (ssl_ != nullptr) {
      const int rc = SSL_read(ssl_, buf_, sizeof buf_);
      if (rc > 0) {
        n = rc;
      } else {
        const int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        // SSL_read may need the socket to be writable before it can go on, so this case waits for
        // POLLOUT.
        if (err == SSL_ERROR_WANT_WRITE) {
          events = POLLOUT;
        } else if (err != SSL_ERROR_WANT_READ) {
          return -1;
        }
        n = -1;
      }
    } else {
      n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n == 0) return 0;
      // EAGAIN, EWOULDBLOCK and EINTR fall through to the wait and a retry.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
    if (n > 0) {
      // Read calls fill only when the buffer is empty, so replacing the buffer here loses no
      // unread bytes.
      bufAt_ = 0;
      bufEnd_ = static_cast<size_t>(n);
      return n;
    }
    if (const int w = waitFor(events, deadline); w != 1) {
      // A head that missed its deadline gets no answer: the connection ends.
      if (w == 0 && readLimit_ && Clock::now() >= *readLimit_) headExpired_ = true;
      return -1;
    }
  }
}

ssize_t ConnIO::Read(char* out, size_t n) {
  if (bufAt_ == bufEnd_) {
    const ssize_t got = fill();
    if (got <= 0) return got;
  }
  // Returns no more than is buffered. With 100 bytes buffered and n = 4096 it returns 100, and the
  // caller reads again for more.
  const size_t take = std::min(n, bufEnd_ - bufAt_);
  std::memcpy(out, buf_ + bufAt_, take);
  bufAt_ += take;
  return static_cast<ssize_t>(take);
}

ssize_t ConnIO::Write(const char* data, size_t n) {
  if (headExpired_) return -1;
  // Each Write call gets a fresh write time-out.
  const auto deadline = Clock::now() + limits_.write;
  for (;;) {
    short events = POLLOUT;
    if (ssl_ != nullptr) {
      // SSL_write takes an int length, so n is capped at 2^30. Because partial writes are enabled,
      // rc may be less than n.
      const int rc = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (rc > 0) return rc;
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        return -1;
      }
    } else {
      // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the failure comes back as
      // -1 instead.
      const ssize_t rc = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (rc >= 0) return rc;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
    if (waitFor(events, deadline) != 1) return -1;
  }
}

bool ConnIO::WaitRequest(std::chrono::milliseconds idle) {
  // Bytes already in the buffer, or already decrypted inside OpenSSL, would never wake poll, so
  // they count as a request that is waiting.
  if (bufAt_ < bufEnd_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) return true;
  return waitFor(POLLIN, Clock::now() + idle) == 1;
}

bool ConnIO::WaitReadable() {
  if (bufAt_ < bufEnd_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0)) return true;
  return waitFor(POLLIN, readDeadline()) == 1;
}

// A peer that has hung up also makes this false, so the library stops writing to it.
bool ConnIO::WaitWritable() { return !headExpired_ && waitFor(POLLOUT, Clock::now() + limits_.write) == 1 && !PeerGone(); }

bool ConnIO::PeerGone() const {
  pollfd p{fd_, POLLRDHUP, 0};
  // A zero timeout makes this a check that never waits. POLLRDHUP reports that the peer has shut
  // down its sending side.
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace vl::http
