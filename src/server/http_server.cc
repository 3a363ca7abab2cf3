#include "server/http_server.h"

#include <httplib.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace vl::http {

// ---- Request ---------------------------------------------------------------

namespace {

std::string firstHeader(const HeaderList& list, std::string_view name) {
  for (const auto& [k, v] : list) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> allHeaders(const HeaderList& list, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : list) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(std::string_view contentType) {
  std::string_view mt = contentType.substr(0, contentType.find(';'));
  mt = TrimSpace(mt);
  std::string out(mt);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string Request::Header(std::string_view name) const { return firstHeader(Headers, name); }
std::vector<std::string> Request::HeaderValues(std::string_view name) const { return allHeaders(Headers, name); }

std::string Request::PathParam(std::string_view name) const {
  auto it = PathParams.find(std::string(name));
  return it == PathParams.end() ? std::string() : it->second;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      int hi = i + 1 < s.size() ? unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return Fail("invalid URL escape \"" + bad + "\"", ErrorKind::kParse);
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Status ParseQuery(std::string_view text, Values& out) {
  Status first = Ok();
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (first) first = Fail("invalid semicolon separator in query", ErrorKind::kParse);
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawVal = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(rawKey);
    if (!key) {
      if (first) first = Fail(key.error());
      continue;
    }
    auto val = QueryUnescape(rawVal);
    if (!val) {
      if (first) first = Fail(val.error());
      continue;
    }
    out[*key].push_back(std::move(*val));
  }
  return first;
}

Status Request::ParseForm() {
  if (formStatus_) return *formStatus_;
  Status st = Ok();
  if (Method == "POST" || Method == "PUT" || Method == "PATCH") {
    if (mediaType(Header("Content-Type")) == "application/x-www-form-urlencoded") {
      st = ParseQuery(Body, postForm_);
    }
  }
  form_ = postForm_;
  Values query;
  Status qst = ParseQuery(RawQuery, query);
  if (st && !qst) st = qst;
  for (auto& [k, vs] : query) {
    auto& dst = form_[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  formStatus_ = st;
  return st;
}

std::string Request::FormValue(std::string_view name) {
  (void)ParseForm();
  auto it = form_.find(std::string(name));
  return it == form_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string Request::PostFormValue(std::string_view name) {
  (void)ParseForm();
  auto it = postForm_.find(std::string(name));
  return it == postForm_.end() || it->second.empty() ? std::string() : it->second.front();
}

const Values& Request::Form() {
  (void)ParseForm();
  return form_;
}

// ---- Response --------------------------------------------------------------

void Response::SetHeader(std::string_view name, std::string value) {
  if (committed_) return;
  DelHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::AddHeader(std::string_view name, std::string value) {
  if (committed_) return;
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::DelHeader(std::string_view name) {
  if (committed_) return;
  std::erase_if(headers_, [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string Response::Header(std::string_view name) const { return firstHeader(headers_, name); }
std::vector<std::string> Response::HeaderValues(std::string_view name) const { return allHeaders(headers_, name); }

void Response::WriteHeader(int status) {
  if (committed_) return;
  committed_ = true;
  status_ = status;
}

void Response::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

void Response::Stream(std::function<void(StreamWriter&)> producer) {
  WriteHeader(200);
  producer_ = std::move(producer);
}

void Error(Response& w, std::string_view text, int status) {
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void Redirect(Response& w, const Request& r, std::string_view location, int status) {
  w.SetHeader("Location", std::string(location));
  const bool withBody = r.Method == "GET" || r.Method == "HEAD";
  if (withBody) w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (withBody && r.Method == "GET") {
    // A short hint for clients that do not follow redirects.
    std::string href;
    for (char c : location) {
      switch (c) {
        case '<': href += "&lt;"; break;
        case '>': href += "&gt;"; break;
        case '&': href += "&amp;"; break;
        case '"': href += "&#34;"; break;
        case '\'': href += "&#39;"; break;
        default: href.push_back(c);
      }
    }
    w.Write("<a href=\"" + href + "\">See Other</a>.\n\n");
  }
}

void NotFound(Response& w, Request&) { Error(w, "404 page not found", 404); }

// ---- Address ---------------------------------------------------------------

Result<std::pair<std::string, int>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) {
    return Fail(Sprintf("listen tcp: address %.*s: %s", static_cast<int>(hp.size()), hp.data(), why),
                ErrorKind::kInvalidArgument);
  };
  std::string host;
  std::string_view portText;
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
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    portText = hp.substr(colon + 1);
  }
  int port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() && ec == std::errc::invalid_argument) port = 0;  // ":" alone: any port
  else if (ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535) {
    return fail("unknown port");
  }
  return std::make_pair(host, port);
}

namespace {

// Tries to bind the address itself, so a failure can be reported with its
// cause (the HTTP library only says that it failed).
Status probeBind(const std::string& host, int port, const std::string& hostPort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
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
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail(Sprintf("listen tcp %s: bind: %s", hostPort.c_str(), std::strerror(err)), ErrorKind::kNetwork);
}

Status checkReadable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(Error::FromErrno(errno, "open " + path));
  return Ok();
}

}  // namespace

// ---- Worker pool -----------------------------------------------------------

namespace {

// A pool that adds a thread whenever every thread is busy (up to maxThreads)
// and lets surplus threads go after a minute without work, so open streams
// never hold up page requests.
class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool(size_t minThreads, size_t maxThreads, std::atomic<size_t>& busy)
      : min_(std::max<size_t>(1, minThreads)), max_(std::max(maxThreads, min_)), busy_(busy) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < min_; ++i) spawnLocked();
  }
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    reapLocked();
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && live_ < max_) spawnLocked();
    cv_.notify_one();
  }

  void shutdown() override {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      cv_.notify_all();
    }
    // Threads are only added under the lock while not stopping, so the list
    // is final now; join outside the lock because workers take it to exit.
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void spawnLocked() {  // REQUIRES: mu_ held
    ++live_;
    threads_.emplace_back();
    auto it = std::prev(threads_.end());
    *it = std::thread([this, it] { work(it); });
  }

  void reapLocked() {  // REQUIRES: mu_ held
    for (auto& it : finished_) {
      if (it->joinable()) it->join();
      threads_.erase(it);
    }
    finished_.clear();
  }

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      bool gotWork = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) {
        if (stopping_) break;
        if (!gotWork && live_ > min_) {
          finished_.push_back(self);
          break;
        }
        continue;
      }
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      ++busy_;
      fn();
      --busy_;
      lock.lock();
    }
    --live_;
  }

  const size_t min_;
  const size_t max_;
  std::atomic<size_t>& busy_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_;  // exited, not yet joined
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class SinkWriter : public StreamWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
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
  bool ClientGone() const override { return gone_; }

 private:
  httplib::DataSink& sink_;
  std::string pending_;
  bool gone_ = false;
};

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
  if (auto producer = ours.Producer()) {
    out.set_chunked_content_provider(contentType, [producer](size_t, httplib::DataSink& sink) {
      SinkWriter sw(sink);
      producer(sw);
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

class ServerImpl {
 public:
  ServerImpl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {}
  Handler handler;
  ServerOptions opts;
  std::unique_ptr<httplib::Server> svr;
  bool tls = false;
  int port = 0;
  std::atomic<size_t> busy{0};
  int listenFd = -1;
  std::mutex stopMu;  // guards stopped and serving
  bool stopped = false;
  bool serving = false;

  void raiseBacklog() {
    if (listenFd >= 0) ::listen(listenFd, SOMAXCONN);
  }

  void dispatch(const httplib::Request& in, httplib::Response& out) {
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
    Request r = toRequest(in, tls);
    r.Body = std::move(body);
    Response w;
    handler(w, r);
    toResponse(w, out);
  }

  void install() {
    // The library listens with a backlog of 5, so a burst of connections
    // waits for SYN retries; the socket is noted here and its backlog
    // raised once bound.
    svr->set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      listenFd = sock;
    });
    svr->new_task_queue = [this] { return new GrowingPool(opts.minWorkers, opts.maxWorkers, busy); };
    svr->set_read_timeout(opts.readTimeout);
    svr->set_write_timeout(opts.writeTimeout);
    svr->set_keep_alive_timeout(opts.keepAliveTimeout.count());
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

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<ServerImpl>(std::move(handler), opts)) {}

Server::~Server() { Stop(); }

Status Server::Listen(const std::string& hostPort, const TLSFiles& tls) {
  auto hp = SplitHostPort(hostPort);
  if (!hp) return Fail(hp.error());
  auto [host, port] = *hp;
  if (tls.enabled) {
    if (auto st = checkReadable(tls.certPath); !st) return st;
    if (auto st = checkReadable(tls.keyPath); !st) return st;
    auto s = std::make_unique<httplib::SSLServer>(tls.certPath.c_str(), tls.keyPath.c_str());
    if (!s->is_valid() || SSL_CTX_check_private_key(s->ssl_context()) != 1) {
      return Fail("tls: could not load the certificate chain " + tls.certPath + " with the private key " +
                      tls.keyPath,
                  ErrorKind::kInvalidArgument);
    }
    impl_->svr = std::move(s);
    impl_->tls = true;
  } else {
    impl_->svr = std::make_unique<httplib::Server>();
  }
  impl_->install();
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  if (port == 0) {
    int p = impl_->svr->bind_to_any_port(bindHost);
    if (p < 0) return Fail("listen tcp " + hostPort + ": could not bind", ErrorKind::kNetwork);
    impl_->port = p;
    impl_->raiseBacklog();
    return Ok();
  }
  if (auto st = probeBind(host.empty() ? "" : host, port, hostPort); !st) return st;
  if (!impl_->svr->bind_to_port(bindHost, port)) {
    return Fail("listen tcp " + hostPort + ": could not bind", ErrorKind::kNetwork);
  }
  impl_->port = port;
  impl_->raiseBacklog();
  return Ok();
}

int Server::Port() const { return impl_->port; }

Status Server::Serve() {
  if (!impl_->svr) return Fail("server: Serve before Listen");
  {
    std::lock_guard lock(impl_->stopMu);
    if (impl_->stopped) return Ok();
    impl_->serving = true;
  }
  if (!impl_->svr->listen_after_bind()) {
    std::lock_guard lock(impl_->stopMu);
    if (impl_->stopped) return Ok();
    return Fail("accept tcp: the listener failed", ErrorKind::kNetwork);
  }
  std::lock_guard lock(impl_->stopMu);
  if (impl_->stopped) return Ok();
  return Fail("http: Server closed", ErrorKind::kNetwork);
}

void Server::Stop() {
  std::lock_guard lock(impl_->stopMu);
  if (impl_->stopped || !impl_->svr) return;
  impl_->stopped = true;
  if (!impl_->serving) return;
  // Serve may not have entered its accept loop yet; the library's stop only
  // acts on a running server.
  for (int i = 0; i < 2000 && !impl_->svr->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->svr->stop();
}

size_t Server::Workers() const { return impl_->busy.load(); }

Status ListenAndServe(const std::string& hostPort, const TLSFiles& tls, Handler handler, ServerOptions opts) {
  Server s(std::move(handler), opts);
  if (auto st = s.Listen(hostPort, tls); !st) return st;
  return s.Serve();
}

}  // namespace vl::http
