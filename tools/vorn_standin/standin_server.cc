#include "vorn_standin/standin_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/strings.h"
#include "codec/json.h"
#include "server/conn_io.h"
#include "server/conn_stream.h"
#include "server/listen_socket.h"

namespace vl::standin {
namespace {

// When the log is full the oldest entry is dropped, so the log keeps the most recent 200000
// requests.
constexpr size_t kMaxLogEntries = 200000;
// Only the first 4096 bytes of a request body are logged.
constexpr size_t kMaxLoggedBody = 4096;

void answerJson(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

// An empty body, as for a 204, sends the status alone with no content.
void answer(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  if (!a.body.empty()) res.set_content(a.body, "application/json");
}

// The id captured by a route's last group; -1 when it does not fit.
int64_t idFrom(const httplib::Request& req, size_t group) {
  // Digits that do not fit an int64 fail to parse and give -1 instead of failing the route.
  auto n = ParseInt(req.matches[group].str());
  return n ? *n : -1;
}

// Route regexes only capture "Users" or "Groups", so anything other than "Users" is a group.
Kind kindFrom(const httplib::Request& req) { return req.matches[1].str() == "Users" ? Kind::kUser : Kind::kGroup; }

bool isJsonBody(const httplib::Request& req) {
  return req.get_header_value("Content-Type").starts_with("application/json");
}

// The keys of a URL-encoded form in the order they were sent.
std::string formKeys(std::string_view body) {
  // Example: "grant_type=password&username=u" gives "grant_type,username". A pair without '=' is
  // taken whole, and "a&&b" gives "a,,b". Values are never copied.
  std::string keys;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    if (!keys.empty()) keys += ',';
    keys += pair.substr(0, pair.find('='));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return keys;
}

// The refresh token is the access token with "r-" in front.
std::string tokenAnswer(const std::string& token, int64_t lifetime) {
  return Sprintf("{\"access_token\":\"%s\",\"expires_in\":%lld,\"token_type\":\"Bearer\","
                 "\"scope\":\"read write scim\",\"refresh_token\":\"r-%s\",\"id_token_hint\":null}",
                 token.c_str(), static_cast<long long>(lifetime), token.c_str());
}

// A connection's reads come through the buffered reader of server/conn_io;
// its writes are held until the answer is complete and then leave in one
// write. The library writes an answer's head and body apart, and with
// TCP_NODELAY each would be a packet of its own: the client would wake
// twice per answer and the server make twice the calls.
class BufferedStream : public http::ConnStream {
 public:
  using ConnStream::ConnStream;
  // Once a write has failed, the stream refuses all further writes.
  bool is_writable() const override { return !failed_; }
  // Bytes are only appended here. They leave at Flush, or early once 64 KiB are held.
  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    out_.append(ptr, size);
    // A large answer (a listing page, the state dump) goes out in parts.
    if (out_.size() >= kFlushAt && !Flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  // Sends what is held; false when the connection failed.
  bool Flush() {
    // Partial writes are retried from where they stopped, and a zero or negative result marks the
    // connection failed. The buffer is cleared either way, so held bytes are dropped after a
    // failure.
    size_t at = 0;
    while (!failed_ && at < out_.size()) {
      const ssize_t n = io_.Write(out_.data() + at, out_.size() - at);
      if (n <= 0) failed_ = true;
      else at += static_cast<size_t>(n);
    }
    out_.clear();
    return !failed_;
  }

 private:
  static constexpr size_t kFlushAt = 64 * 1024;
  std::string out_;
  bool failed_ = false;
};

// This is the idle wait between requests on a keep-alive connection.
constexpr auto kKeepAlive = std::chrono::seconds(5);  // an idle connection is closed after this
// These are the read and write limits handed to ConnIO; the handshake deadline uses the read
// limit.
constexpr http::ConnLimits kConnLimits{std::chrono::seconds(5), std::chrono::seconds(5)};

// The library's server (plain or TLS) with the connection loop above: the
// library still accepts, parses, routes and answers.
template <class Base>
class BufferedServer : public Base {
 public:
  template <class... Args>
  explicit BufferedServer(int stopFd, Args&&... args) : Base(std::forward<Args>(args)...), stopFd_(stopFd) {}

 private:
  // Turns Nagle's algorithm off, because BufferedStream already joins each answer into one write.
  // After the handshake the loop serves requests while the server runs and a new request arrives
  // within kKeepAlive. It stops when processing fails, the flush fails, or the library asks to
  // close.
  bool process_and_close_socket(socket_t sock) override {
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_CTX* tls = nullptr;
    // Only the TLS base has a context; the plain server passes null.
    if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) tls = this->ssl_context();
    http::ConnIO io(sock, stopFd_, tls, kConnLimits);  // closes the socket
    if (!io.Handshake(http::ConnIO::Clock::now() + kConnLimits.read)) return false;
    BufferedStream strm(io);
    bool ok = true;
    while (ok && this->is_running() && io.WaitRequest(kKeepAlive)) {
      bool closed = false;
      // The request is processed into the buffer first; the Flush on the next line sends the
      // answer.
      ok = this->process_request(strm, false, closed, nullptr);
      ok = strm.Flush() && ok && !closed;
    }
    return ok;
  }

  const int stopFd_;  // readable once Stop ran: ends every wait of a connection
};

}  // namespace

// The eventfd is non-blocking and close-on-exec. The random generator is seeded from
// Listener::Seed so failure fractions repeat between runs.
StandinServer::StandinServer(Listener listener, Behaviour behaviour)
    : listener_(std::move(listener)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), rng_(listener_.Seed) {
  if (listener_.CertFile.empty()) {
    server_ = std::make_unique<BufferedServer<httplib::Server>>(stopFd_);
  } else {
    server_ = std::make_unique<BufferedServer<httplib::SSLServer>>(stopFd_, listener_.CertFile.c_str(),
                                                                   listener_.KeyFile.c_str());
  }
  // One worker per open keep-alive connection: enough for the sync's 20
  // parallel batches plus tests and benchmarks talking at the same time.
  int threads = std::max(listener_.Threads, 4);
  // Records the listening socket into listenFd_, which Bind later uses to raise the backlog.
  http::NoteListenSocket(*server_, listenFd_);
  // The pool has at least 4 workers, and each open connection occupies one.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  // A behaviour that fails validation is replaced by the defaults, so active_ is never null after
  // construction.
  if (!setBehaviour(std::move(behaviour))) setBehaviour(Behaviour{});
  routes();
}

// Stop runs first so that hung requests and connection waits end. The eventfd is closed only after
// the server, whose connections poll it, is gone.
StandinServer::~StandinServer() {
  Stop();
  server_.reset();
  if (stopFd_ >= 0) ::close(stopFd_);
}

// Port 0 binds any free port and returns the chosen one. is_valid is false when the TLS
// certificate or key could not be loaded.
Result<int> StandinServer::Bind() {
  if (!server_->is_valid()) return Fail("cannot load the TLS certificate or key");
  int port = listener_.Port;
  if (port == 0) {
    port = server_->bind_to_any_port(listener_.Host);
    if (port < 0) return Fail("cannot bind " + listener_.Host);
  } else if (!server_->bind_to_port(listener_.Host, port)) {
    return Fail(Sprintf("cannot bind %s:%d", listener_.Host.c_str(), port));
  }
  http::RaiseBacklog(listenFd_);
  return port;
}

void StandinServer::Serve() { server_->listen_after_bind(); }

// stopping_ is set under stopMu_ so a waiter cannot miss it between its check and its wait. The
// eventfd write ends every connection's wait, and server_->stop ends the accept loop.
void StandinServer::Stop() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  const uint64_t one = 1;
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  server_->stop();
}

// Regexes are compiled one at a time. A std::regex_error from a bad pattern reaches the caller.
std::regex StandinServer::compile(const std::string& pattern) {
  std::lock_guard lock(compileMu_);
  return std::regex(pattern);
}

// Hands out a shared copy of the pointer, so a request keeps its settings alive even if they are
// replaced while it runs.
std::shared_ptr<const StandinServer::Active> StandinServer::behaviour() const {
  std::lock_guard lock(behaviourMu_);
  return active_;
}

// Every check runs before anything changes, so a rejected behaviour leaves the old one and its
// gate in place. The new Active carries a fresh gate.
Status StandinServer::setBehaviour(Behaviour b) {
  auto a = std::make_shared<Active>();
  try {
    if (!b.FailPath.empty()) a->failPath.emplace(compile(b.FailPath));
  } catch (const std::regex_error& e) {
    return Fail(std::string("bad failPath: ") + e.what(), ErrorKind::kInvalidArgument);
  }
  try {
    if (!b.GatherPath.empty()) a->gatherPath.emplace(compile(b.GatherPath));
  } catch (const std::regex_error& e) {
    return Fail(std::string("bad gatherPath: ") + e.what(), ErrorKind::kInvalidArgument);
  }
  if (b.GatherCount < 0) return Fail("gatherCount must not be negative", ErrorKind::kInvalidArgument);
  if (b.FailRate < 0 || b.FailRate > 1) return Fail("failRate must be within 0..1", ErrorKind::kInvalidArgument);
  if (b.RateLimitEvery < 0) return Fail("rateLimitEvery must not be negative", ErrorKind::kInvalidArgument);
  state_.SetEchoGroups(b.EchoGroups);
  a->b = std::move(b);
  std::shared_ptr<const Active> replaced;
  {
    std::lock_guard lock(behaviourMu_);
    replaced = std::exchange(active_, std::move(a));
  }
  if (replaced) {  // requests held at the replaced gate go on
    {
      std::lock_guard lock(stopMu_);
      // Opened under stopMu_ because gather reads the gate under that mutex.
      replaced->gate->open = true;
    }
    stopCv_.notify_all();
  }
  return Ok();
}

// A value of 0 returns at once. 1 to 99 ms is a plain sleep that Stop cannot cut short; 100 ms or
// more waits on stopCv_ and ends early at Stop; a negative value waits until Stop. Latency counts
// from `from`: with LatencyMs 50 after 20 ms at the gate, the sleep lasts about 30 ms.
void StandinServer::pause(int64_t ms, std::chrono::steady_clock::time_point from) {
  if (ms == 0) return;
  if (ms > 0 && ms < 100) {  // latency: a plain sleep keeps the hot path off the shared mutex
    // The default timer slack (50 us) would add itself to every answer.
    thread_local const bool precise = ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0) == 0;
    (void)precise;
    std::this_thread::sleep_until(from + std::chrono::milliseconds(ms));
    return;
  }
  std::unique_lock lock(stopMu_);
  if (ms < 0) {
    stopCv_.wait(lock, [&] { return stopping_; });
  } else {
    stopCv_.wait_until(lock, from + std::chrono::milliseconds(ms), [&] { return stopping_; });
  }
}

// Example with GatherCount 3: the first two arrivals raise waiting to 1 and 2 and wait. The third
// makes it 3, skips the wait, opens the gate and wakes the others. Later arrivals find the gate
// open and pass. A waiter that times out after 30 s opens the gate for all.
void StandinServer::gather(const Active& a, const std::string& target) {
  if (a.b.GatherCount <= 0 || (a.gatherPath && !std::regex_search(target, *a.gatherPath))) return;
  constexpr auto kBound = std::chrono::seconds(30);
  std::unique_lock lock(stopMu_);
  Gate& gate = *a.gate;
  if (!gate.open && ++gate.waiting < a.b.GatherCount) {
    stopCv_.wait_for(lock, kBound, [&] { return gate.open || stopping_; });
  }
  if (!gate.open) {
    gate.open = true;
    stopCv_.notify_all();
  }
}

// Faults are tried in the order they were added, against the target including its query, and the
// first match wins. Times counts down and removes the fault at zero; a Times of 0 never removes
// it.
bool StandinServer::applyFault(const httplib::Request& req, httplib::Response& res, std::string& note) {
  const std::string& target = req.target.empty() ? req.path : req.target;
  std::optional<Fault> hit;
  {
    std::lock_guard lock(faultsMu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->f.Method.empty() && it->f.Method != req.method) continue;
      if (!std::regex_search(target, it->path)) continue;
      hit = it->f;
      if (it->f.Times > 0 && --it->f.Times == 0) faults_.erase(it);
      break;
    }
  }
  if (!hit) return false;
  note = "fault";
  // A HangMs of -1 holds the answer until shutdown.
  pause(hit->HangMs);
  res.status = hit->Status;
  if (hit->Truncate) {
    // Promise more than is sent and stop: the client sees the connection
    // close in the middle of the body.
    std::string body = hit->Body;
    // The declared length is 64 bytes more than the body, so the client sees the connection end in
    // the middle of the body.
    res.set_content_provider(body.size() + 64, hit->ContentType,
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0 && !body.empty()) sink.write(body.data(), body.size());
                               return false;
                             });
  } else if (!hit->Body.empty()) {
    res.set_content(hit->Body, hit->ContentType);
  }
  return true;
}

// A FailPath match always fails, whatever FailRate is. The generator is shared by all workers,
// hence rngMu_.
bool StandinServer::injectFailure(const Active& a, const std::string& target) {
  if (a.failPath && std::regex_search(target, *a.failPath)) return true;
  if (a.b.FailRate <= 0) return false;
  std::lock_guard lock(rngMu_);
  return std::uniform_real_distribution<double>(0, 1)(rng_) < a.b.FailRate;
}

bool StandinServer::rateLimit(const Behaviour& b, httplib::Response& res) {
  if (b.RateLimitEvery <= 0) return false;
  // Example with RateLimitEvery 3: cloud requests 3, 6, 9 and so on are answered 429.
  if (++rateCount_ % b.RateLimitEvery != 0) return false;
  if (b.RetryAfter >= 0) res.set_header("Retry-After", std::to_string(b.RetryAfter));
  answerJson(res, 429, ErrorJson("rate_limited", "Request was throttled."));
  return true;
}

// The log is bounded, so it never grows past kMaxLogEntries.
void StandinServer::record(RequestRecord r) {
  std::lock_guard lock(logMu_);
  if (log_.size() >= kMaxLogEntries) log_.pop_front();
  log_.push_back(std::move(r));
}

StandinServer::Handler StandinServer::cloud(Handler inner, bool needsToken) {
  return [this, inner = std::move(inner), needsToken](const httplib::Request& req, httplib::Response& res) {
    auto start = std::chrono::steady_clock::now();
    int64_t now = ++inFlight_;
    int64_t seen = maxConcurrent_.load();
    // Raises the peak only when this request's count is higher. A failed exchange reloads `seen`
    // and the loop tries again.
    while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {
    }
    RequestRecord r;
    r.Seq = ++requestCount_;
    r.Method = req.method;
    r.Target = req.target.empty() ? req.path : req.target;
    r.ContentType = req.get_header_value("Content-Type");
    r.HasAuthorization = req.has_header("Authorization");
    r.RemotePort = req.remote_port;
    r.StartUs = std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    // The behaviour is fetched once, so the whole request sees one set of settings.
    auto active = behaviour();
    gather(*active, r.Target);
    pause(active->b.LatencyMs, start);

    std::string note;
    // Rate limiting comes first, so a throttled request is never given a fault, an injected
    // failure or a token check.
    if (rateLimit(active->b, res)) {
      note = "rate-limited";
    } else if (applyFault(req, res, note)) {
    } else if (injectFailure(*active, r.Target)) {
      note = "injected";
      answerJson(res, 500, ErrorJson("server_error", "injected failure"));
    } else if (needsToken) {
      std::string auth = req.get_header_value("Authorization");
      // "Bearer " is 7 characters. A missing or non-Bearer header counts as an unknown token; the
      // detail text tells a missing header apart from an expired or invalid token.
      auto check = auth.starts_with("Bearer ") ? state_.CheckToken(std::string_view(auth).substr(7))
                                               : CloudState::TokenCheck::kUnknown;
      if (check == CloudState::TokenCheck::kValid) {
        inner(req, res);
      } else {
        res.set_header("WWW-Authenticate", "Bearer realm=\"api\"");
        const char* why = auth.empty() ? "Authentication credentials were not provided."
                          : check == CloudState::TokenCheck::kExpired ? "Token has expired."
                                                                      : "Invalid token.";
        answerJson(res, 401, Sprintf("{\"detail\":\"%s\"}", why));
      }
    } else {
      inner(req, res);
    }

    // On the token route only the form keys are logged, never the body, so the password stays out
    // of the log.
    if (r.Target.starts_with("/oauth/token/")) {
      note += (note.empty() ? "" : " ") + std::string("formKeys=") + formKeys(req.body);
    } else if (active->b.LogBodies) {
      r.Body = req.body.substr(0, kMaxLoggedBody);
    }
    r.Note = std::move(note);
    r.Status = res.status;
    r.DurationUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    record(std::move(r));
    --inFlight_;
  };
}

// Checks the content type, grant type, client id and credentials, in that order, and answers the
// first failure. With ClientId "", any non-empty client_id passes.
void StandinServer::handleToken(const httplib::Request& req, httplib::Response& res, std::string&) {
  auto active = behaviour();
  const Behaviour& b = active->b;
  if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    answerJson(res, 400, "{\"error\":\"invalid_request\",\"error_description\":\"form body expected\"}");
    return;
  }
  if (req.get_param_value("grant_type") != "password") {
    answerJson(res, 400, "{\"error\":\"unsupported_grant_type\"}");
    return;
  }
  std::string clientId = req.get_param_value("client_id");
  if (clientId.empty() || (!b.ClientId.empty() && clientId != b.ClientId)) {
    answerJson(res, 401, "{\"error\":\"invalid_client\"}");
    return;
  }
  if (req.get_param_value("username") != b.Username || req.get_param_value("password") != b.Password) {
    answerJson(res, 401, "{\"error\":\"invalid_grant\",\"error_description\":\"Invalid credentials given.\"}");
    return;
  }
  std::string token = state_.IssueToken(std::chrono::seconds(b.TokenLifetime));
  answerJson(res, 200, tokenAnswer(token, b.TokenLifetime));
}

void StandinServer::handleControl(const std::string& what, const httplib::Request& req, httplib::Response& res) {
  auto bad = [&](const std::string& detail) { answerJson(res, 400, ErrorJson("bad_control", detail)); };
  if (what == "config") {
    // Starts from the current behaviour, so only the members given in the body change. A rejected
    // result leaves the old behaviour, and the password is blanked in the answer.
    Behaviour b = behaviour()->b;
    if (auto st = json::Decode(req.body, b); !st) return bad(st.error().Text());
    if (auto st = setBehaviour(b); !st) return bad(st.error().Text());
    b.Password.clear();
    return answerJson(res, 200, json::Encode(b));
  }
  if (what == "faults") {
    Fault f;
    if (auto st = json::Decode(req.body, f); !st) return bad(st.error().Text());
    try {
      // An empty path compiles to a regex that matches every target.
      ActiveFault af{f, compile(f.Path)};
      std::lock_guard lock(faultsMu_);
      faults_.push_back(std::move(af));
    } catch (const std::regex_error& e) {
      return bad(std::string("bad path: ") + e.what());
    }
    return answerJson(res, 200, "{}");
  }
  if (what == "seed") {
    SeedRequest s;
    if (auto st = json::Decode(req.body, s); !st) return bad(st.error().Text());
    state_.Seed(s.Groups, s.Users, s.UsersWithoutExternalId);
    return answerJson(res, 200, "{}");
  }
  if (what == "expire-tokens") {
    state_.ExpireAllTokens();
    return answerJson(res, 200, "{}");
  }
  // reset also clears the cloud state and the faults. Both commands clear the log and the
  // counters. The peak restarts at the current in-flight count, so requests still running stay
  // counted.
  if (what == "reset" || what == "clear-log") {
    if (what == "reset") {
      state_.Reset();
      std::lock_guard lock(faultsMu_);
      faults_.clear();
    }
    {
      std::lock_guard lock(logMu_);
      log_.clear();
    }
    requestCount_ = 0;
    rateCount_ = 0;
    maxConcurrent_ = inFlight_.load();
    return answerJson(res, 200, "{}");
  }
  answerJson(res, 404, ErrorJson("not_found", what));
}

void StandinServer::routes() {
  auto& s = *server_;
  s.Post("/oauth/token/", cloud([this](const auto& req, auto& res) {
           std::string note;
           handleToken(req, res, note);
         }, /*needsToken=*/false));

  s.Get(R"(/api/scim/(Users|Groups)/)", cloud([this](const httplib::Request& req, httplib::Response& res) {
          // Page defaults to 1 and per_page to 100. A value that is not an integer gets a 400
          // here, before CloudState sees it.
          auto page = req.has_param("page") ? ParseInt(req.get_param_value("page")) : Result<int64_t>(1);
          auto per = req.has_param("per_page") ? ParseInt(req.get_param_value("per_page")) : Result<int64_t>(100);
          if (!page || !per) return answerJson(res, 400, ErrorJson("invalid_paging", "page and per_page are integers"));
          answer(res, state_.List(kindFrom(req), *page, *per));
        }, true));
  s.Post(R"(/api/scim/(Users|Groups)/)", cloud([this](const httplib::Request& req, httplib::Response& res) {
           if (!isJsonBody(req)) return answerJson(res, 415, ErrorJson("unsupported_media_type", "JSON expected"));
           answer(res, state_.Create(kindFrom(req), req.body));
         }, true));
  s.Get(R"(/api/scim/(Users|Groups)/(\d+)/)", cloud([this](const httplib::Request& req, httplib::Response& res) {
          answer(res, state_.Get(kindFrom(req), idFrom(req, 2)));
        }, true));
  s.Patch(R"(/api/scim/(Users|Groups)/(\d+)/)", cloud([this](const httplib::Request& req, httplib::Response& res) {
            if (!isJsonBody(req)) return answerJson(res, 415, ErrorJson("unsupported_media_type", "JSON expected"));
            answer(res, state_.Patch(kindFrom(req), idFrom(req, 2), req.body));
          }, true));
  s.Delete(R"(/api/scim/(Users|Groups)/(\d+)/)", cloud([this](const httplib::Request& req, httplib::Response& res) {
             answer(res, state_.Delete(kindFrom(req), idFrom(req, 2)));
           }, true));
  s.Put(R"(/api/scim/Users/(\d+)/groups/)", cloud([this](const httplib::Request& req, httplib::Response& res) {
          if (!isJsonBody(req)) return answerJson(res, 415, ErrorJson("unsupported_media_type", "JSON expected"));
          answer(res, state_.PutMemberships(idFrom(req, 1), req.body));
        }, true));
  s.Get("/api/v4/accounts/users/me/", cloud([this](const httplib::Request&, httplib::Response& res) {
          // The current user is looked up by the configured Username.
          answer(res, state_.CurrentUser(Account{behaviour()->b.Username}));
        }, true));

  // The password is blanked in the dump, and ?requests=0 leaves the request log out.
  s.Get("/_standin/state", [this](const httplib::Request& req, httplib::Response& res) {
    auto snap = state_.Dump();
    StateDump d;
    d.Users = std::move(snap.users);
    d.Groups = std::move(snap.groups);
    d.Memberships = std::move(snap.memberships);
    d.Grants = snap.grants;
    d.ActiveTokens = snap.activeTokens;
    d.RequestCount = requestCount_.load();
    d.InFlight = inFlight_.load();
    d.MaxConcurrent = maxConcurrent_.load();
    d.Config = behaviour()->b;
    d.Config.Password.clear();
    if (req.get_param_value("requests") != "0") {
      std::lock_guard lock(logMu_);
      d.Requests.assign(log_.begin(), log_.end());
    }
    answerJson(res, 200, json::Encode(d));
  });
  // Control routes are not wrapped by `cloud`: they get no latency, faults or token check, and
  // they are not logged.
  s.Post(R"(/_standin/([a-z-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    handleControl(req.matches[1].str(), req, res);
  });
  // Removes every canned fault at once, including those with Times left.
  s.Delete("/_standin/faults", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(faultsMu_);
    faults_.clear();
    answerJson(res, 200, "{}");
  });
}

}  // namespace vl::standin
