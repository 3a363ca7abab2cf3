// The socket side of one accepted HTTP connection: buffered reads and
// writes with time limits, TLS through OpenSSL when the listener has a
// context, and a stop descriptor that ends every wait at once when the
// server stops.
//
// Why our own: a client that trickles its request head one line every few
// seconds never trips a per-read time-out, so the head as a whole gets a
// deadline here (LimitReads); a client that stops reading never makes a
// write wait past the write time-out, since the socket is non-blocking and
// every wait is a poll with an end.
//
// Thread-safety: one ConnIO belongs to the worker serving the connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace vl::http {

struct ConnLimits {
  std::chrono::milliseconds read{10000};   // one read
  std::chrono::milliseconds write{10000};  // one write
};

class ConnIO {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes `fd` (closed on destruction). `stopFd` becomes readable when the
  // server stops; `tls` null for plain HTTP.
  ConnIO(int fd, int stopFd, ssl_ctx_st* tls, ConnLimits limits);
  ~ConnIO();
  ConnIO(const ConnIO&) = delete;
  ConnIO& operator=(const ConnIO&) = delete;

  // The TLS handshake, finished by `deadline` (plain: nothing to do).
  bool Handshake(Clock::time_point deadline);
  // Waits up to `idle` for the first byte of a request. False on time-out,
  // close or stop.
  bool WaitRequest(std::chrono::milliseconds idle);
  // From now on no read waits past `deadline` (nullopt lifts the limit).
  // A read that fails at that deadline ends the connection: later writes
  // fail too, so the client gets no answer.
  void LimitReads(std::optional<Clock::time_point> deadline) { readLimit_ = deadline; }

  // Reads what is there (at least one byte), waiting at most the read
  // time-out; 0 at the end of the stream, -1 on error, time-out or stop.
  ssize_t Read(char* out, size_t n);
  // Writes some of `data`, waiting at most the write time-out for room;
  // -1 on error, time-out or stop.
  ssize_t Write(const char* data, size_t n);
  bool WaitReadable();
  bool WaitWritable();
  bool HeadExpired() const { return headExpired_; }
  // True when the client has closed or reset its end (checked without waiting).
  bool PeerGone() const;

  int Fd() const { return fd_; }
  const std::string& PeerIP() const { return peerIP_; }
  int PeerPort() const { return peerPort_; }
  const std::string& LocalIP() const { return localIP_; }
  int LocalPort() const { return localPort_; }

 private:
  // 1: ready; 0: time-out; -1: stop or error.
  int waitFor(short events, Clock::time_point deadline) const;
  Clock::time_point readDeadline() const;
  ssize_t fill();

  const int fd_;
  const int stopFd_;
  const ConnLimits limits_;
  ssl_st* ssl_ = nullptr;
  std::optional<Clock::time_point> readLimit_;
  bool headExpired_ = false;
  char buf_[4096];
  size_t bufAt_ = 0;
  size_t bufEnd_ = 0;
  std::string peerIP_;
  int peerPort_ = 0;
  std::string localIP_;
  int localPort_ = 0;
};

}  // namespace vl::http
