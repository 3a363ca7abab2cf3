// A bare HTTP/1.1 client over a loopback socket, for tests that need to
// send malformed requests, hold connections open or read a stream as it
// arrives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vl::testing {

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Close();
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `needle` is in what was read (true), EOF or the time-out.
  bool ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got_.find(needle) == std::string::npos) {
      if (!readSome(deadline)) return got_.find(needle) != std::string::npos;
    }
    return true;
  }
  // Reads until the peer closes (true) or the time-out.
  bool ReadToEOF(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      if (!readSome(deadline)) break;
    }
    return eof_;
  }
  const std::string& Got() const { return got_; }
  bool Eof() const { return eof_; }
  int Status() const {
    if (got_.size() < 12 || got_.compare(0, 5, "HTTP/") != 0) return 0;
    return std::stoi(got_.substr(9, 3));
  }
  std::string Body() const {
    size_t p = got_.find("\r\n\r\n");
    return p == std::string::npos ? "" : got_.substr(p + 4);
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string got_;
  bool eof_ = false;
};

// One request with "Connection: close", answered in full.
inline RawConn& Roundtrip(RawConn& c, const std::string& request,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  c.Send(request);
  c.ReadToEOF(timeout);
  return c;
}

}  // namespace vl::testing
