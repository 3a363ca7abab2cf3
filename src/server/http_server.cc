#include "server/http_server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "log/log.h"
#include "server/conn_io.h"
#include "server/conn_stream.h"
#include "server/listen_socket.h"
#include "server/worker_pool.h"

namespace vl::http {

namespace {

// The library's task queue on our pool.
class PoolQueue : public httplib::TaskQueue {
 public:
  PoolQueue(size_t minThreads, size_t maxThreads, std::atomic<size_t>& busy, std::chrono::milliseconds linger)
      : pool_(minThreads, maxThreads, busy, linger) {}
  void enqueue(std::function<void()> fn) override { pool_.Enqueue(std::move(fn)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  WorkerPool pool_;
};

Status checkReadable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Error::FromErrno(errno, "open " + path));
  return Ok();
}

// The connection the calling worker serves, for streamed answers that ask
// whether their client is still there. Set for the life of the connection.
thread_local ConnIO* tConn = nullptr;

class SinkWriter : public StreamWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink), conn_(tConn) {}
  bool Write(std::string_view data) override {
    if (gone_) return false;
    pending_.append(data);
    return true;
  }
  bool Flush() override {
    if (gone_) return false;
    if (pending_.empty()) return true;
    if (!sink_.write(pending_.data(), pending_.size())) gone_ = true;
    pending_.clear();
    return !gone_;
  }
  // A client that closed its end is seen at once, before a write fails.
  bool ClientGone() const override { return gone_ || (conn_ != nullptr && conn_->PeerGone()); }

 private:
  httplib::DataSink& sink_;
  ConnIO* conn_;
  std::string pending_;
  bool gone_ = false;
};

// Runs a streamed body's producer. One that throws has already sent the
// status, so the answer is cut off (false) and the failure logged.
bool runProducer(const Producer& producer, StreamWriter& out) {
  try {
    producer(out);
    return true;
  } catch (const std::exception& e) {
    Log(kError, Sprintf("streamed answer failed: %s", e.what()), Echo::kConsole);
  } catch (...) {
    Log(kError, "streamed answer failed", Echo::kConsole);
  }
  return false;
}

// Range requests are answered by our handlers (see responses.h); the
// library would otherwise cut every 200 body to the requested range as well.
void forgetRanges(const httplib::Request& in) { const_cast<httplib::Request&>(in).ranges.clear(); }

Request toRequest(const httplib::Request& in, bool tls) {
  Request r;
  r.Method = in.method;
  r.Path = in.path;
  size_t q = in.target.find('?');
  if (q != std::string::npos) r.RawQuery = in.target.substr(q + 1);
  r.Body = in.body;
  r.Headers.assign(in.headers.begin(), in.headers.end());
  r.RemoteAddr = in.remote_addr + ":" + std::to_string(in.remote_port);
  r.TLS = tls;
  return r;
}

// Copies our answer into the library's. Connection management and framing
// (Connection, Content-Length, Transfer-Encoding) stay with the library.
void toResponse(Response& ours, httplib::Response& out) {
  out.status = ours.Status();
  std::string contentType;
  for (const auto& [k, v] : ours.Headers()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    if (EqualFold(k, "Content-Type")) {
      contentType = v;
      continue;
    }
    out.headers.emplace(k, v);
  }
  if (auto producer = ours.StreamProducer()) {
    if (auto length = ours.StreamLength()) {
      // The producer runs once and writes the whole body; the library asks
      // again only when it wrote less, and then the answer is cut off.
      auto ran = std::make_shared<bool>(false);
      out.set_content_provider(static_cast<size_t>(*length), contentType,
                               [producer, ran](size_t, size_t, httplib::DataSink& sink) {
                                 if (*ran) return false;
                                 *ran = true;
                                 SinkWriter sw(sink);
                                 return runProducer(producer, sw) && sw.Flush();
                               });
      return;
    }
    out.set_chunked_content_provider(contentType, [producer](size_t, httplib::DataSink& sink) {
      SinkWriter sw(sink);
      if (!runProducer(producer, sw)) return false;
      sw.Flush();
      sink.done();
      return true;
    });
    return;
  }
  if (!contentType.empty()) {
    out.set_content(ours.Body(), contentType);
  } else {
    out.body = ours.Body();
  }
}

const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

}  // namespace

// ---- Server ----------------------------------------------------------------

// The library's server with our connection loop in place of its own: the
// library still accepts, parses and answers; reads, writes and their time
// limits are ours (conn_io.h).
template <class Base>
class Adapted : public Base {
 public:
  template <class... Args>
  explicit Adapted(ServerImpl& impl, Args&&... args) : Base(std::forward<Args>(args)...), impl_(impl) {}

  bool processRequest(httplib::Stream& strm, bool closeConnection, bool& connectionClosed,
                      const std::function<void(httplib::Request&)>& setup) {
    return this->process_request(strm, closeConnection, connectionClosed, setup);
  }

 private:
  bool process_and_close_socket(socket_t sock) override;
  ServerImpl& impl_;
};

class ServerImpl {
 public:
  ServerImpl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~ServerImpl() {
    svr.reset();
    if (stopFd >= 0) ::close(stopFd);
  }
  Handler handler;
  ServerOptions opts;
  std::unique_ptr<httplib::Server> svr;
  bool tls = false;
  int port = 0;
  std::atomic<size_t> busy{0};
  int listenFd = -1;
  Mutex stopMu;  // guards stopped and serving
  bool stopped GUARDED_BY(stopMu) = false;
  bool serving GUARDED_BY(stopMu) = false;
  int stopFd = -1;  // readable once Stop ran: ends every connection's wait
  Mutex addrMu;  // guards perAddress
  std::unordered_map<std::string, size_t> perAddress GUARDED_BY(addrMu);  // open connections by client address

  void signalStop() {
    const uint64_t one = 1;
    if (stopFd >= 0) (void)!::write(stopFd, &one, sizeof one);
  }

  bool admit(const std::string& ip) {
    MutexLock lock(addrMu);
    size_t& n = perAddress[ip];
    if (opts.maxConnectionsPerAddress != 0 && n >= opts.maxConnectionsPerAddress) {
      if (n == 0) perAddress.erase(ip);
      return false;
    }
    ++n;
    return true;
  }
  void release(const std::string& ip) {
    MutexLock lock(addrMu);
    auto it = perAddress.find(ip);
    if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
  }
  size_t admitted() {
    MutexLock lock(addrMu);
    size_t n = 0;
    for (const auto& [ip, open] : perAddress) n += open;
    return n;
  }

  // One connection, on its worker: the TLS handshake and each request head
  // within headTimeout, up to keepAliveMaxCount requests, each awaited for
  // at most keepAliveTimeout.
  template <class Svr>
  bool serveConnection(Svr& server, socket_t sock, ssl_ctx_st* tlsCtx) {
    ConnIO io(sock, stopFd, tlsCtx, {opts.readTimeout, opts.writeTimeout});
    if (!admit(io.PeerIP())) {
      Log(kDebug, Sprintf("Refused a connection from %s: %zu open from there", io.PeerIP().c_str(),
                          opts.maxConnectionsPerAddress),
          Echo::kFileOnly);
      return false;
    }
    struct Release {
      ServerImpl& impl;
      const std::string& ip;
      ~Release() { impl.release(ip); }
    } slot{*this, io.PeerIP()};
    if (!io.Handshake(ConnIO::Clock::now() + opts.headTimeout)) return false;
    ConnStream strm(io);
    tConn = &io;
    bool ok = true;
    for (size_t left = opts.keepAliveMaxCount; left > 0 && server.is_running(); --left) {
      if (!io.WaitRequest(opts.keepAliveTimeout)) break;
      io.LimitReads(ConnIO::Clock::now() + opts.headTimeout);
      bool closed = false;
      ok = server.processRequest(strm, left == 1, closed, [&io](httplib::Request&) { io.LimitReads(std::nullopt); });
      io.LimitReads(std::nullopt);
      if (!ok || closed || io.HeadExpired()) break;
    }
    tConn = nullptr;
    return ok;
  }

  void dispatch(const httplib::Request& in, httplib::Response& out) {
    forgetRanges(in);
    Request r = toRequest(in, tls);
    Response w;
    handler(w, r);
    toResponse(w, out);
  }

  // Bodies are read by us, under our own size limit, for every method that
  // carries one (the library's own form reader caps forms at 8 KiB).
  void dispatchWithBody(const httplib::Request& in, httplib::Response& out, const httplib::ContentReader& reader) {
    // A request without Content-Length or Transfer-Encoding has no body
    // (the library would read until the client closes).
    if (!in.has_header("Content-Length") && !in.has_header("Transfer-Encoding")) {
      dispatch(in, out);
      return;
    }
    std::string body;
    bool tooLarge = false;
    bool ok = reader([&](const char* data, size_t n) {
      if (body.size() + n > opts.maxBodyBytes) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (tooLarge || !ok) {
      // The library sets 413 itself for a declared length over the limit.
      tooLarge = tooLarge || out.status == 413;
      Response w;
      Error(w, tooLarge ? "413 request body too large" : "400 could not read request body", tooLarge ? 413 : 400);
      toResponse(w, out);
      return;
    }
    forgetRanges(in);
    Request r = toRequest(in, tls);
    r.Body = std::move(body);
    Response w;
    handler(w, r);
    toResponse(w, out);
  }

  void install() {
    NoteListenSocket(*svr, listenFd);
    svr->new_task_queue = [this] {
      return new PoolQueue(opts.minWorkers, opts.maxWorkers, busy, opts.idleWorkerLinger);
    };
    svr->set_read_timeout(opts.readTimeout);
    svr->set_write_timeout(opts.writeTimeout);
    // The library counts whole seconds; the connection loop applies the
    // exact time-out (WaitRequest) before it.
    svr->set_keep_alive_timeout(std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(opts.keepAliveTimeout).count()));
    svr->set_keep_alive_max_count(opts.keepAliveMaxCount);
    svr->set_payload_max_length(opts.maxBodyBytes);
    svr->set_tcp_nodelay(true);

    auto plain = [this](const httplib::Request& in, httplib::Response& out) { dispatch(in, out); };
    auto withBody = [this](const httplib::Request& in, httplib::Response& out, const httplib::ContentReader& rd) {
      dispatchWithBody(in, out, rd);
    };
    // The library picks a content-reader handler when the request has a
    // body and a plain one otherwise; both lead to our single handler.
    const std::string all = ".*";
    svr->Get(all, plain);  // GET and HEAD; the router tells them apart
    svr->Options(all, plain);
    svr->Post(all, plain);
    svr->Put(all, plain);
    svr->Patch(all, plain);
    svr->Delete(all, plain);
    svr->Post(all, httplib::Server::HandlerWithContentReader(withBody));
    svr->Put(all, httplib::Server::HandlerWithContentReader(withBody));
    svr->Patch(all, httplib::Server::HandlerWithContentReader(withBody));
    svr->Delete(all, httplib::Server::HandlerWithContentReader(withBody));

    // A declared body over the limit is refused before anything is read
    // (the library would read and discard it all), and the connection closed.
    svr->set_pre_routing_handler([this](const httplib::Request& in, httplib::Response& out) {
      if (!in.has_header("Content-Length")) return httplib::Server::HandlerResponse::Unhandled;
      const std::string text = in.get_header_value("Content-Length");
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      const bool valid = ec == std::errc() && p == text.data() + text.size() && !text.empty();
      if (valid && n <= opts.maxBodyBytes) return httplib::Server::HandlerResponse::Unhandled;
      out.status = valid ? 413 : 400;
      out.set_content(valid ? "413 request body too large\n" : "400 invalid Content-Length\n", "text/plain; charset=utf-8");
      out.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    });

    // Answers the library makes itself (malformed requests, size limits)
    // get a short plain-text body; ours already have one.
    svr->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty() || res.is_chunked_content_provider_) return httplib::Server::HandlerResponse::Unhandled;
      res.set_content(Sprintf("%d %s\n", res.status, statusText(res.status)), "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }));
    svr->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
    });
  }
};

template <class Base>
bool Adapted<Base>::process_and_close_socket(socket_t sock) {
  ssl_ctx_st* tlsCtx = nullptr;
  if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) tlsCtx = this->ssl_context();
  return impl_.serveConnection(*this, sock, tlsCtx);
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<ServerImpl>(std::move(handler), opts)) {}

Server::~Server() { Stop(); }

Status Server::Listen(const std::string& hostPort, const TLSFiles& tls) {
  auto hp = SplitHostPort(hostPort);
  if (!hp) return Fail(hp.error());
  auto [host, port] = *hp;
  if (tls.enabled) {
    if (auto st = checkReadable(tls.certPath); !st) return st;
    if (auto st = checkReadable(tls.keyPath); !st) return st;
    auto s = std::make_unique<Adapted<httplib::SSLServer>>(*impl_, tls.certPath.c_str(), tls.keyPath.c_str());
    if (!s->is_valid() || SSL_CTX_check_private_key(s->ssl_context()) != 1) {
      return Fail("tls: could not load the certificate chain " + tls.certPath + " with the private key " +
                      tls.keyPath,
                  ErrorKind::kInvalidArgument);
    }
    impl_->svr = std::move(s);
    impl_->tls = true;
  } else {
    impl_->svr = std::make_unique<Adapted<httplib::Server>>(*impl_);
  }
  impl_->install();
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  if (port == 0) {
    int p = impl_->svr->bind_to_any_port(bindHost);
    if (p < 0) return Fail("listen tcp " + hostPort + ": could not bind", ErrorKind::kNetwork);
    impl_->port = p;
    RaiseBacklog(impl_->listenFd);
    return Ok();
  }
  if (auto st = ProbeBind(host.empty() ? "" : host, port, hostPort); !st) return st;
  if (!impl_->svr->bind_to_port(bindHost, port)) {
    return Fail("listen tcp " + hostPort + ": could not bind", ErrorKind::kNetwork);
  }
  impl_->port = port;
  RaiseBacklog(impl_->listenFd);
  return Ok();
}

int Server::Port() const { return impl_->port; }

Status Server::Serve() {
  if (!impl_->svr) return Fail("server: Serve before Listen");
  {
    MutexLock lock(impl_->stopMu);
    if (impl_->stopped) return Ok();
    impl_->serving = true;
  }
  if (!impl_->svr->listen_after_bind()) {
    MutexLock lock(impl_->stopMu);
    if (impl_->stopped) return Ok();
    return Fail("accept tcp: the listener failed", ErrorKind::kNetwork);
  }
  MutexLock lock(impl_->stopMu);
  if (impl_->stopped) return Ok();
  return Fail("http: Server closed", ErrorKind::kNetwork);
}

void Server::Stop() {
  MutexLock lock(impl_->stopMu);
  if (impl_->stopped || !impl_->svr) return;
  impl_->stopped = true;
  impl_->signalStop();
  if (!impl_->serving) return;
  // Serve may not have entered its accept loop yet; the library's stop only
  // acts on a running server.
  for (int i = 0; i < 2000 && !impl_->svr->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->svr->stop();
}

size_t Server::Workers() const { return impl_->busy.load(); }

size_t Server::Connections() const { return impl_->admitted(); }

}  // namespace vl::http
