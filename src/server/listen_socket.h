// The listening socket of a server built on the HTTP library.
//
// The library listens with a backlog of 5, so a burst of connections (the
// sync's twenty workers, a browser opening several) loses SYNs and waits a
// second for each retry. NoteListenSocket has the library report its
// listening socket into `fd`; RaiseBacklog raises the backlog once bound.
//
// SO_REUSEADDR lets a restarted process bind at once while connections of
// the previous one linger in the kernel (TIME_WAIT, FIN_WAIT after a kill).
// The library's default would set SO_REUSEPORT instead, which does not cover
// those and would let two processes share the port.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

namespace vl::http {

// `fd` must outlive the server's binding.
inline void NoteListenSocket(httplib::Server& server, int& fd) {
  server.set_socket_options([&fd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fd = sock;
  });
}

inline void RaiseBacklog(int fd) {
  if (fd >= 0) ::listen(fd, SOMAXCONN);
}

}  // namespace vl::http
