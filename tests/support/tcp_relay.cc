/*
 * Relays loopback TCP connections to a fixed target and can hold client-to-server chunks on the
 * way. Start binds a kernel-chosen loopback port and starts the accept thread; each accepted
 * client gets its own outbound connection and two pump threads, one per direction. Hold, Release
 * and WaitHeld share mu_ and cv_ with the pumps: a client-side pump blocks on cv_ while holding_
 * lasts, and every change wakes all waiters. Stop sets stopping_ and shuts every socket so blocked
 * calls return, then joins the threads and closes the descriptors.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vl::testing {

TcpRelay::TcpRelay(std::string targetHost, int targetPort) : host_(std::move(targetHost)), targetPort_(targetPort) {}

TcpRelay::~TcpRelay() { Stop(); }

std::string TcpRelay::Start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 from the zero-initialised address, so bind picks a free port. getsockname
  // then writes the chosen port back into a.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::string("listen: ") + std::strerror(errno);
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return "";
}

void TcpRelay::Stop() {
  {
    std::lock_guard lk(mu_);
    // A second call returns at once, so the destructor after an explicit Stop does nothing more.
    if (stopping_) return;
    stopping_ = true;
    // Sockets are only shut down here, not closed: the pumps keep using these descriptors until
    // they are joined.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  // threads_ is swapped out under the lock and joined outside it, because each pump takes mu_ and
  // would block a join made while holding it.
  std::list<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Descriptors are closed only after every pump that used them has been joined.
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void TcpRelay::Hold(std::string prefix, int passFirst) {
  std::lock_guard lk(mu_);
  holding_ = true;
  prefix_ = std::move(prefix);
  passLeft_ = passFirst;
}

void TcpRelay::Release() {
  {
    std::lock_guard lk(mu_);
    holding_ = false;
  }
  cv_.notify_all();
}

bool TcpRelay::WaitHeld(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return held_ >= n; });
}

void TcpRelay::acceptLoop() {
  for (;;) {
    // Once Stop shuts listenFd_, accept fails and the loop ends; only EINTR retries.
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(targetPort_));
    ::inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(), &a.sin_addr);
    // A failed connect drops this client alone, and the loop goes on accepting.
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lk(mu_);
    // stopping_ is checked under the lock, so no pump is added after Stop has swapped threads_
    // out.
    if (stopping_) {
      ::close(server);
      ::close(client);
      return;
    }
    fds_.push_back(client);
    fds_.push_back(server);
    threads_.emplace_back([this, client, server] { pump(client, server, true); });
    threads_.emplace_back([this, client, server] { pump(server, client, false); });
  }
}

void TcpRelay::pump(int from, int to, bool fromClient) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only client-to-server chunks are inspected, and matching is done per recv chunk.
    if (fromClient) {
      std::unique_lock lk(mu_);
      const std::string_view chunk(buf, static_cast<size_t>(n));
      if (holding_ && chunk.starts_with(prefix_)) {
        // Example: Hold("GET", 2) lets the first two matching chunks pass and holds the third and
        // every later one.
        if (passLeft_ > 0) {
          --passLeft_;
        } else {
          ++held_;
          cv_.notify_all();
          // The wait releases mu_ while blocked, so Release, Stop and other pumps can proceed.
          // held_ rises before the wait and falls after it, which is what WaitHeld counts.
          cv_.wait(lk, [&] { return !holding_ || stopping_; });
          --held_;
        }
      }
      if (stopping_) break;
    }
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A failed send sets off to the maximum size_t, which marks the failure so the outer loop
        // ends as well.
        off = static_cast<size_t>(-1);
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (off == static_cast<size_t>(-1)) break;
  }
  // One side ended: end the other direction too.
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

}  // namespace vl::testing
