// Soak benchmark: the real service under a steady mixed load for a long
// time, printing its resident memory at every interval and, at the end, how
// much it grew after the warm-up.
//
// The load: `clients` signed-in clients, each on one keep-alive connection,
// asking for pages and JSON routes one after the other as fast as they are
// answered; `streams` open progress streams read by one reader; and `runs`
// sync runs of a directory of `users` users spread over the duration, each
// after `changed` percent of the users got a new mobile number (ldapmodify).
// The service keeps at most 100 admin sessions, so the clients share
// `sessions` sign-ins; a client whose session went re-signs in (counted).
//
// The vornlink binary and the stand-in cloud run as child processes with a
// private slapd, like in the integration tests; the service has its metrics
// route on (for the counts of sessions and streams and the ends of runs).
//
//   soak_bench [seconds=600] [clients=200] [streams=100] [users=3000] [runs=34]
//              [interval=60] [warmup=120] [sessions=50] [changed=5] [latencyMs=0]
//
// Per interval it prints: elapsed time, resident memory (VmRSS) and its
// anonymous part, the threads of the service, requests answered (and not
// 200) in the interval, streams open, progress events read, runs ended and
// those failed, sessions held. At the end: the runs by status,
// resident memory when the warm-up ended, at the end, the highest after the
// warm-up, and the growth of each against the first.
//
// SOAK_VORNLINK=<path> in the environment runs another vornlink binary
// (an older build, say) under the same load.
//
// Run it niced on a shared machine; it never runs in CI.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/service_data.h"
#include "data/app_config.h"
#include "store/store.h"
#include "data/sync_config.h"
#include "directory/objects.h"
#include "support/process.h"
#include "support/slapd.h"
#include "support/standin.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "Soak-Admin-Passw0rd";
// Connection numbers (see connectTo): clients count from 0, the streams
// from kStreamSources, and the bench's own requests use kOwnSource.
constexpr int kStreamSources = 1 << 16;
constexpr int kOwnSource = 1 << 17;

// The service takes at most 64 connections per client address, as from one
// browser; so the load comes from many loopback addresses, 16 connections
// each, as from many browsers. `source` numbers the connection.
int connectTo(int port, int source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int host = source / 16;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (static_cast<uint32_t>(host / 250) << 8) |
                               static_cast<uint32_t>(host % 250 + 1));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

struct Answer {
  int status = 0;  // 0: the connection failed
  std::string head;
  std::string body;
};

std::string headerValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string key = "\r\n" + name + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  while (at < head.size() && head[at] == ' ') ++at;
  return head.substr(at, head.find("\r\n", at) - at);
}

// One keep-alive HTTP/1.1 connection to the service, reconnecting when the
// service closed it.
class Conn {
 public:
  Conn(int port, int source) : port_(port), source_(source) {}
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Answer Exchange(const std::string& method, const std::string& path, const std::string& cookie,
                  const std::string& form = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: soak\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    if (method == "POST") {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
             "\r\n";
    }
    req += "\r\n" + form;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = connectTo(port_, source_);
      if (fd_ < 0) return {};
      if (sendAll(fd_, req)) {
        Answer a = read();
        if (a.status != 0) {
          if (a.head.find("\r\nConnection: close") != std::string::npos) close();
          return a;
        }
      }
      close();  // closed by the service between requests: once more on a new one
    }
    return {};
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  Answer read() {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (a.head.size() > 12) a.status = std::atoi(a.head.c_str() + 9);
    if (const std::string len = headerValue(a.head, "content-length"); !len.empty()) {
      const size_t n = static_cast<size_t>(std::atoll(len.c_str()));
      while (buf_.size() < n) {
        if (!fill()) return {};
      }
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (headerValue(a.head, "transfer-encoding").find("chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return {};
        }
        const size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2) {
          if (!fill()) return {};
        }
        a.body.append(buf_, eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    }
    return a;
  }

  int port_;
  int source_;
  int fd_ = -1;
  std::string buf_;
};

std::string signIn(int port) {
  Conn c(port, kOwnSource);
  const Answer a = c.Exchange("POST", "/auth", "", std::string("username=admin&password=") + kAdminPassword);
  const std::string cookie = headerValue(a.head, "set-cookie");
  if (a.status != 303 || !cookie.starts_with("session=")) return "";
  return cookie.substr(0, cookie.find(';'));
}

// The sessions the clients share; one that the service dropped is replaced.
class SessionPool {
 public:
  SessionPool(int port, int n) : port_(port), cookies_(static_cast<size_t>(std::max(1, n))) {}
  std::string Get(size_t client) {
    std::lock_guard lock(mu_);
    std::string& c = cookies_[client % cookies_.size()];
    if (c.empty()) c = signIn(port_);
    return c;
  }
  // The session `cookie` no longer signs in: a new one takes its place.
  void Lost(size_t client, const std::string& cookie) {
    std::lock_guard lock(mu_);
    std::string& c = cookies_[client % cookies_.size()];
    if (c == cookie) {
      c = signIn(port_);
      ++relogins_;
    }
  }
  int64_t Relogins() {
    std::lock_guard lock(mu_);
    return relogins_;
  }

 private:
  int port_;
  std::mutex mu_;
  std::vector<std::string> cookies_;
  int64_t relogins_ = 0;
};

struct Counters {
  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> not200{0};
  std::atomic<int64_t> failed{0};  // no answer at all
  std::atomic<int64_t> events{0};  // progress events read
  std::atomic<int> streamsOpen{0};
};

// What a signed-in browser asks for, in turn.
const std::vector<std::string> kPaths = {"/status", "/sync/next", "/sync/list", "/status", "/setup/app", "/logs"};

void client(std::stop_token stop, int port, size_t index, SessionPool& sessions, Counters& n) {
  Conn c(port, static_cast<int>(index));
  for (size_t i = index; !stop.stop_requested(); ++i) {
    const std::string cookie = sessions.Get(index);
    const Answer a = c.Exchange("GET", kPaths[i % kPaths.size()], cookie);
    ++n.requests;
    if (a.status == 0) {
      ++n.failed;
      std::this_thread::sleep_for(100ms);
    } else if (a.status != 200) {
      ++n.not200;
      if (a.status == 303 && headerValue(a.head, "location").starts_with("/login")) sessions.Lost(index, cookie);
    }
  }
}

// Opens the streams and reads them all on this one thread. A stream that
// ends is counted closed and not opened again.
void streamReader(std::stop_token stop, int port, int streams, SessionPool& sessions, Counters& n) {
  std::vector<pollfd> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = connectTo(port, kStreamSources + i);
    if (fd < 0) continue;
    const std::string req = "GET /sync/status HTTP/1.1\r\nHost: soak\r\nCookie: " +
                            sessions.Get(static_cast<size_t>(i)) + "\r\n\r\n";
    if (!sendAll(fd, req)) {
      ::close(fd);
      continue;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  n.streamsOpen = static_cast<int>(fds.size());
  char buf[65536];
  while (!stop.stop_requested() && !fds.empty()) {
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t got = ::recv(p.fd, buf, sizeof(buf), 0);
      if (got <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --n.streamsOpen;
        continue;
      }
      const std::string_view text(buf, static_cast<size_t>(got));
      for (size_t at = text.find("data: "); at != std::string_view::npos; at = text.find("data: ", at + 6)) {
        ++n.events;
      }
    }
    std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
  }
  for (auto& p : fds) ::close(p.fd);
}

// A sample of the metrics route: value of the first series whose line
// starts with `prefix`, or the sum of every such series when `sum`.
double metric(const std::string& text, const std::string& prefix, bool sum = false) {
  double total = 0;
  size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      const size_t eol = text.find('\n', at);
      const std::string line = text.substr(at, eol - at);
      total += std::atof(line.c_str() + line.rfind(' ') + 1);
      if (!sum) return total;
    }
    at += prefix.size();
  }
  return total;
}

double runsEnded(int port) {
  Conn c(port, kOwnSource);
  return metric(c.Exchange("GET", "/metrics", "").body, "vornlink_sync_runs_total{", true);
}

struct ProcMemory {
  double rssMiB = 0, anonMiB = 0;
  int threads = 0;
};

ProcMemory procMemory(pid_t pid) {
  ProcMemory m;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) m.rssMiB = std::atof(line.c_str() + 6) / 1024.0;
    if (line.starts_with("RssAnon:")) m.anonMiB = std::atof(line.c_str() + 8) / 1024.0;
    if (line.starts_with("Threads:")) m.threads = std::atoi(line.c_str() + 8);
  }
  return m;
}

// The LDIF that gives `count` users, starting at `from`, a new mobile number.
std::string mobileChanges(const vl::testing::DirectoryModel& model, size_t from, size_t count, int round) {
  std::string ldif;
  size_t done = 0;
  for (size_t k = 0; k < model.users.size() && done < count; ++k) {
    const auto& u = model.users[(from + k) % model.users.size()];
    if (!u.inBase) continue;
    ldif += "dn: " + u.dn + "\nchangetype: modify\nreplace: mobile\nmobile: +44 7700 " +
            std::to_string(100000 + round) + "\n\n";
    ++done;
  }
  return ldif;
}

// The binary under test: the build's own, or another one named by
// SOAK_VORNLINK (to compare two builds under the same load).
std::string serviceBinary() {
  const char* other = std::getenv("SOAK_VORNLINK");
  return other != nullptr && *other != '\0' ? other : VORNLINK_BINARY;
}

std::vector<std::string> serviceArgs(const vl::testing::TempDir& dir, int port, int standinPort) {
  return {serviceBinary(), "-hostname", "127.0.0.1", "-port", ":" + std::to_string(port), "-conf-path",
          dir.File("vl.config"), "-data-path", dir.File("vl.data"), "-log-path", dir.File("logs/vl.log"),
          "-vorn-host", "127.0.0.1", "-vorn-port", std::to_string(standinPort), "-metrics", "true",
          "vorn-use-tls=false"};
}

// The first start writes the configuration file (with its key); then, with
// the service stopped, the admin password and a sync configuration with
// every group selected are stored the way the setup pages store them.
bool prepare(const vl::testing::TempDir& dir, const vl::testing::Slapd& slapd, const vl::testing::Standin& standin) {
  const int port = vl::testing::FreePort();
  {
    vl::testing::Child first(serviceArgs(dir, port, standin.port()), dir.path());
    if (!vl::testing::WaitForPort(port, 30s)) {
      std::fprintf(stderr, "vornlink did not start: %s%s\n", first.Out().c_str(), first.Err().c_str());
      return false;
    }
    first.Stop();
  }
  vl::ServiceData data;
  if (!data.config.Init(dir.File("vl.config")) || !data.config.Load()) return false;
  auto db = vl::DataStore::Open(dir.File("vl.data"));
  if (!db) {
    std::fprintf(stderr, "data file: %s\n", db.error().Text().c_str());
    return false;
  }
  data.store.Set(*db);
  vl::AppConfig cfg = data.config.Get();
  cfg.LocalAdminPassword = kAdminPassword;
  if (!data.config.Save(cfg)) return false;

  vl::SyncConfig c = vl::LoadSyncConfig(data.config);
  c.VornConnParams.VornUseTLS = false;
  c.VornConnParams.Username = standin.options().username;
  c.VornConnParams.Password = standin.options().password;
  slapd.FillConnParams(c.ADConnParams);
  c.GroupOptions = vl::GetGroupOptionList(c);
  for (auto& opt : c.GroupOptions) opt.Selected = true;
  const bool saved = !c.GroupOptions.empty() && c.Save(data.config).has_value();
  data.store.Set(nullptr);
  db->reset();
  return saved;
}

// SIGINT or SIGTERM: the soak ends at the next sample, with its summary.
volatile std::sig_atomic_t gInterrupted = 0;
void interrupt(int) { gInterrupted = 1; }

int argOr(int argc, char** argv, int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argOr(argc, argv, 1, 600);
  const int clients = argOr(argc, argv, 2, 200);
  const int streams = argOr(argc, argv, 3, 100);
  const int users = argOr(argc, argv, 4, 3000);
  const int runs = argOr(argc, argv, 5, 34);
  const int interval = std::max(1, argOr(argc, argv, 6, 60));
  const int warmup = argOr(argc, argv, 7, 120);
  const int sessionCount = argOr(argc, argv, 8, 50);
  const int changed = argOr(argc, argv, 9, 5);
  const int latencyMs = argOr(argc, argv, 10, 0);

  vl::testing::TempDir dir;
  std::filesystem::create_directories(dir.File("slapd"));
  vl::testing::Slapd::Options so;
  so.seed.users = users;
  so.seed.groups = std::max(1, users / 100);
  so.seed.specialCases = false;
  vl::testing::Slapd slapd(dir.File("slapd"), so);
  if (std::string err = slapd.Start(); !err.empty()) {
    std::fprintf(stderr, "slapd: %s\n", err.c_str());
    return 1;
  }
  vl::testing::StandinOptions o;
  o.latencyMs = latencyMs;
  o.logBodies = false;
  vl::testing::Standin standin(o);
  if (!prepare(dir, slapd, standin)) {
    std::fprintf(stderr, "could not prepare the service's files\n");
    return 1;
  }

  const int port = vl::testing::FreePort();
  vl::testing::Child service(serviceArgs(dir, port, standin.port()), dir.path());
  if (!vl::testing::WaitForPort(port, 30s)) {
    std::fprintf(stderr, "vornlink did not start: %s%s\n", service.Out().c_str(), service.Err().c_str());
    return 1;
  }
  const pid_t pid = service.pid();
  std::printf("soak: %d s, %d clients (%d sessions), %d streams, %d runs of %d users (%d%% changed each), "
              "cloud latency %d ms; service %s, pid %d\n",
              seconds, clients, std::min(sessionCount, clients), streams, runs, users, changed, latencyMs,
              serviceBinary().c_str(), static_cast<int>(pid));
  std::printf("start: RSS %.1f MiB\n", procMemory(pid).rssMiB);

  SessionPool sessions(port, std::min(sessionCount, clients));
  if (sessions.Get(0).empty()) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }
  Counters n;
  std::vector<std::jthread> load;
  load.emplace_back([&](std::stop_token st) { streamReader(st, port, streams, sessions, n); });
  for (int i = 0; i < clients; ++i) {
    load.emplace_back([&, i](std::stop_token st) { client(st, port, static_cast<size_t>(i), sessions, n); });
  }

  // The runs: one every seconds/runs, each after its changes; a run still
  // going when the next is due delays it.
  std::atomic<int> runsStarted{0};
  std::atomic<int> runsMissed{0};
  const auto t0 = Clock::now();
  std::jthread runner([&](std::stop_token st) {
    Conn c(port, kOwnSource);
    const auto every = std::chrono::milliseconds(static_cast<int64_t>(seconds) * 1000 / std::max(1, runs));
    const size_t perRun = static_cast<size_t>(users) * static_cast<size_t>(changed) / 100;
    for (int r = 0; r < runs && !st.stop_requested(); ++r) {
      while (!st.stop_requested() && Clock::now() < t0 + every * r) std::this_thread::sleep_for(100ms);
      if (st.stop_requested()) break;
      if (r > 0 && perRun > 0) {
        if (std::string err = slapd.Modify(mobileChanges(slapd.Model(), perRun * static_cast<size_t>(r), perRun, r));
            !err.empty()) {
          std::fprintf(stderr, "changes: %s\n", err.c_str());
        }
      }
      const double before = runsEnded(port);
      const Answer a = c.Exchange("POST", "/sync/users", sessions.Get(0));
      if (a.status != 200) {
        ++runsMissed;
        continue;
      }
      ++runsStarted;
      while (!st.stop_requested() && runsEnded(port) <= before) std::this_thread::sleep_for(250ms);
    }
  });

  std::printf("%8s %9s %9s %8s %10s %8s %8s %8s %8s %8s %9s\n", "time", "RSS MiB", "anon MiB", "threads", "requests",
              "not 200", "streams", "events", "runs", "failed", "sessions");
  struct Sample {
    double at;
    double rss;
  };
  std::vector<Sample> samples;
  int64_t lastRequests = 0, lastNot200 = 0;
  Conn metricsConn(port, kOwnSource);
  std::signal(SIGINT, interrupt);
  std::signal(SIGTERM, interrupt);
  for (int tick = 1; tick * interval <= seconds && !gInterrupted; ++tick) {
    while (!gInterrupted && Clock::now() < t0 + std::chrono::seconds(tick * interval)) {
      std::this_thread::sleep_for(200ms);
    }
    const ProcMemory m = procMemory(pid);
    const std::string metrics = metricsConn.Exchange("GET", "/metrics", "").body;
    const int64_t req = n.requests.load(), bad = n.not200.load() + n.failed.load();
    std::printf("%7ds %9.1f %9.1f %8d %10lld %8lld %8d %8lld %8.0f %8.0f %9.0f\n", tick * interval, m.rssMiB,
                m.anonMiB, m.threads, static_cast<long long>(req - lastRequests),
                static_cast<long long>(bad - lastNot200), n.streamsOpen.load(), static_cast<long long>(n.events.load()),
                metric(metrics, "vornlink_sync_runs_total{", true),
                metric(metrics, "vornlink_sync_runs_total{status=\"Failed\"}"),
                metric(metrics, "vornlink_admin_sessions"));
    std::fflush(stdout);
    lastRequests = req;
    lastNot200 = bad;
    samples.push_back({static_cast<double>(tick * interval), m.rssMiB});
  }
  for (auto& t : load) t.request_stop();
  runner.request_stop();
  load.clear();
  runner = {};

  {
    Conn c(port, kOwnSource);
    const std::string metrics = c.Exchange("GET", "/metrics", "").body;
    std::printf("runs ended: %.0f complete, %.0f with failures, %.0f failed\n",
                metric(metrics, "vornlink_sync_runs_total{status=\"Complete\"}"),
                metric(metrics, "vornlink_sync_runs_total{status=\"Failures\"}"),
                metric(metrics, "vornlink_sync_runs_total{status=\"Failed\"}"));
  }
  std::printf("requests %lld (not 200: %lld, no answer: %lld), re-sign-ins %lld, streams open at the end %d of %d, "
              "runs started %d (refused %d)\n",
              static_cast<long long>(n.requests.load()), static_cast<long long>(n.not200.load()),
              static_cast<long long>(n.failed.load()), static_cast<long long>(sessions.Relogins()),
              n.streamsOpen.load(), streams, runsStarted.load(), runsMissed.load());
  const auto warm = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.at >= warmup; });
  if (warm == samples.end() || warm->rss <= 0) {
    std::printf("no sample after the warm-up of %d s\n", warmup);
  } else {
    double highest = warm->rss;
    for (auto it = warm; it != samples.end(); ++it) highest = std::max(highest, it->rss);
    const double last = samples.back().rss;
    std::printf("after the warm-up (%.0f s): RSS %.1f MiB; at the end %.1f MiB (%+.1f%%); highest %.1f MiB (%+.1f%%)\n",
                warm->at, warm->rss, last, 100.0 * (last - warm->rss) / warm->rss, highest,
                100.0 * (highest - warm->rss) / warm->rss);
  }
  std::error_code ec;
  int64_t logBytes = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir.File("logs"), ec)) {
    logBytes += static_cast<int64_t>(f.file_size(ec));
  }
  std::printf("data file %.1f MiB, log files %.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(dir.File("vl.data"), ec)) / 1048576.0,
              static_cast<double>(logBytes) / 1048576.0);
  if (const int code = service.Stop(); code != 0) {
    std::fprintf(stderr, "vornlink exited with %d: %s\n", code, service.Err().c_str());
  }
  return 0;
}
