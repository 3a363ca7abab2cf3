// Web server load: wrk against the 404 reply and against a gated page with a
// valid session, while 50 progress streams stay open and a publisher pushes a
// run record every 300 ms. Prints requests per second and latency
// percentiles for each. Needs `wrk` on the PATH.
//
//   web_bench [seconds=10] [connections=32] [streams=50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "data/service_data.h"
#include "data/app_config.h"
#include "store/store.h"
#include "log/log.h"
#include "server/web_app.h"
#include "server/sessions.h"
#include "support/process.h"
#include "sync/run_state.h"

namespace {

// Opens a loopback connection and sends one GET of /sync/status with the session cookie. The reply
// is never read, so the connection stays open as a progress stream. Answers -1 when connect fails.
int openStream(int port, const std::string& session) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET /sync/status HTTP/1.1\r\nHost: bench\r\nCookie: session=" + session + "\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

std::string runWrk(const std::string& args) {
  // Stderr is merged into stdout so wrk's errors land in the text that report parses. `args` is
  // pasted into a shell command, so anything with spaces must be quoted by the caller.
  std::string cmd = "wrk " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // An unopenable pipe gives an empty text, and every figure then reports "?".
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string grab(const std::string& text, const char* pattern) {
  std::smatch m;
  // Answers the first capture group of the first match; a figure missing from wrk's output shows
  // as "?" instead of failing.
  if (std::regex_search(text, m, std::regex(pattern))) return m[1];
  return "?";
}

void report(const char* name, const std::string& out) {
  // Requests per second, the 50, 90 and 99 percent rows of the --latency table, and the
  // non-2xx/3xx count, which reads "?" when that line is absent.
  std::printf("%-34s req/s %10s   p50 %9s   p90 %9s   p99 %9s   non-2xx/3xx: %s\n", name,
              grab(out, R"(Requests/sec:\s+([\d.]+))").c_str(), grab(out, R"(\n\s+50%\s+(\S+))").c_str(),
              grab(out, R"(\n\s+90%\s+(\S+))").c_str(), grab(out, R"(\n\s+99%\s+(\S+))").c_str(),
              grab(out, R"(Non-2xx or 3xx responses:\s+(\d+))").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // std::atoi turns a non-number into 0.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  const int streams = argc > 3 ? std::atoi(argv[3]) : 50;

  vl::testing::TempDir dir;
  vl::ServiceData data;
  auto db = vl::DataStore::Open(dir.File("bench.data"));
  if (!db) {
    std::fprintf(stderr, "data file: %s\n", db.error().Text().c_str());
    return 1;
  }
  data.store.Set(*db);
  (void)vl::InitLogger(dir.File("bench.log"), 10, 30);
  vl::AppConfig cfg;
  cfg.LocalAdminName = "admin";
  cfg.LocalAdminPassword = "bench-password";
  cfg.AesKey = "0123456789abcdef0123456789abcdef";
  data.config.Set(cfg);
  auto app = std::make_unique<vl::WebApp>(vl::WebApp::Options{.data = &data});
  const std::string session = app->sessions().AddSession().value();
  // Port 0 lets the system pick a free port, read back with Port().
  if (auto st = app->Listen("127.0.0.1:0", {}); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().Text().c_str());
    return 1;
  }
  const int port = app->Port();
  // Serve runs on its own thread; emptying the jthread at the end joins it.
  std::jthread serving([&] { (void)app->Serve(); });

  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) fds.push_back(openStream(port, session));
  // Waits up to 500 × 10 ms = 5 s for every stream to register, then goes on regardless; the
  // printed count shows how many did.
  for (int i = 0; i < 500 && app->events().ClientCount() < static_cast<size_t>(streams); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("open progress streams: %zu, wrk: %d connections, %d s each\n", app->events().ClientCount(),
              connections, seconds);

  // The notifier's cadence, with a run record of realistic size.
  std::jthread publisher([status = app->status()](std::stop_token stop) {
    const std::string record = "{\"id\":\"bench\",\"status\":\"Running\",\"progress\":42," +
                               std::string("\"pad\":\"") + std::string(600, 'x') + "\"}";
    while (!stop.stop_requested()) {
      (void)status->SendFor(record, std::chrono::seconds(1), stop);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Two wrk threads; --latency adds the percentile table that report reads.
  const std::string common = "-t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s --latency ";
  report("404 reply", runWrk(common + base + "/not/here"));
  // The cookie header is single-quoted because runWrk passes its arguments through the shell.
  report("gated /status with a session", runWrk(common + "-H 'Cookie: session=" + session + "' " + base + "/status"));
  std::printf("progress streams still open: %zu\n", app->events().ClientCount());

  // Shutdown order matters: the publisher is stopped and joined first, then the streams are
  // closed, then the server is stopped and its thread joined before `app` is destroyed, since that
  // thread uses `app`.
  publisher.request_stop();
  publisher = {};
  for (int fd : fds) ::close(fd);
  app->Stop();
  serving = {};
  app.reset();
  data.store.Set(nullptr);
  vl::CloseLogger();
  return 0;
}
