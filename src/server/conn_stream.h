// The HTTP library's view of one of our connections (server/conn_io): the
// library parses and answers through it while the waits, time limits and
// TLS stay ours. Servers that hold back writes override write().
#pragma once

#include <httplib.h>

#include <string>

#include "server/conn_io.h"

namespace vl::http {

class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(ConnIO& io) : io_(io) {}
  bool is_readable() const override { return io_.WaitReadable(); }
  bool is_writable() const override { return io_.WaitWritable(); }
  ssize_t read(char* ptr, size_t size) override { return io_.Read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return io_.Write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = io_.PeerIP();
    port = io_.PeerPort();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = io_.LocalIP();
    port = io_.LocalPort();
  }
  socket_t socket() const override { return io_.Fd(); }

 protected:
  ConnIO& io_;
};

}  // namespace vl::http
