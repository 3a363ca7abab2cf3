// A loopback TCP relay between a client under test and a real server (slapd,
// the stand-in cloud) that can hold requests on their way, so a test can
// keep a directory read or a cloud call in flight while it does something
// else, and then let it go: interleavings without timing luck.
//
// Hold(prefix, passFirst): from now on, each chunk the client sends whose
// bytes begin with `prefix` ("" matches every chunk) is forwarded only after
// the first `passFirst` such chunks, and otherwise waits for Release().
// Plain TCP only. One thread per direction and connection; all joined by
// Stop(). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace vl::testing {

class TcpRelay {
 public:
  TcpRelay(std::string targetHost, int targetPort);
  ~TcpRelay();  // Stop()
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Listens on 127.0.0.1 (a free port). Answers "" or what failed.
  std::string Start();
  void Stop();
  int Port() const { return port_; }

  void Hold(std::string prefix, int passFirst = 0);
  // Forwards every held chunk and holds nothing more.
  void Release();
  // Waits until at least `n` chunks are being held; false at the time-out.
  bool WaitHeld(int n, std::chrono::milliseconds timeout);

 private:
  void acceptLoop();
  void pump(int from, int to, bool fromClient);

  const std::string host_;
  const int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  bool holding_ = false;
  std::string prefix_;
  int passLeft_ = 0;
  int held_ = 0;
  std::list<int> fds_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vl::testing
